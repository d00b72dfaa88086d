/*
 * Applies name and value pairs to an open SANE device, and renders the same pairs as scanimage
 * arguments, so that both can scan with equal settings. Options are found by walking the device's
 * descriptors, and each value's text is converted by the descriptor's type. Setting stops at the
 * first failure, leaving the earlier options set.
 */
#include "sane_options.h"

#include <cstring>

namespace scantest {

bool setOptions(SANE_Handle handle, const Options &options) {
  for (const auto &[name, value] : options) {
    SANE_Int count = 0;
    if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
      return false;
    bool set = false;
    // Option 0 holds the number of options, itself included, so named ones start at 1.
    for (SANE_Int i = 1; i < count && !set; ++i) {
      const SANE_Option_Descriptor *d = sane_get_option_descriptor(handle, i);
      if (!d || !d->name || name != d->name) continue;
      SANE_Status status;
      if (d->type == SANE_TYPE_BOOL) {
        SANE_Bool b = value == "yes";
        status = sane_control_option(handle, i, SANE_ACTION_SET_VALUE, &b, nullptr);
      } else if (d->type == SANE_TYPE_INT) {
        SANE_Int v = std::stoi(value);
        status = sane_control_option(handle, i, SANE_ACTION_SET_VALUE, &v, nullptr);
      } else if (d->type == SANE_TYPE_FIXED) {
        SANE_Fixed v = SANE_FIX(std::stod(value));
        status = sane_control_option(handle, i, SANE_ACTION_SET_VALUE, &v, nullptr);
      } else {
        // The zeroed buffer and the shortened copy keep the text terminated, even when a long
        // value is cut.
        std::vector<char> text(static_cast<size_t>(d->size) + 1, '\0');
        std::strncpy(text.data(), value.c_str(), static_cast<size_t>(d->size) - 1);
        status = sane_control_option(handle, i, SANE_ACTION_SET_VALUE, text.data(), nullptr);
      }
      if (status != SANE_STATUS_GOOD) return false;
      set = true;
    }
    if (!set) return false;
  }
  return true;
}

std::string scanimageArgs(const Options &options) {
  std::string out;
  for (const auto &[name, value] : options) {
    // scanimage names the scan area's size -x and -y.
    if (name == "br-x" || name == "br-y")
      out += std::string(" -") + name[3] + " " + value;
    else
      out += " '--" + name + "=" + value + "'";
  }
  return out;
}

}  // namespace scantest
