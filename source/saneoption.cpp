/*
 * Looks up scanner options by name and converts between text and the 32-bit words SANE works with.
 * setByName goes through count, find and the option's descriptor, turns the text into that
 * option's type and hands it to the backend. Nothing is cached, so each call asks the backend
 * again.
 */
#include "saneoption.h"

#include <strings.h>

#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace saneoption {

SANE_Int count(SANE_Handle handle, SANE_Status *status) {
  SANE_Int n = 0;
  *status = SANE_STATUS_GOOD;
  // Option 0 holds the number of options. Without its descriptor the result is 0 with a good
  // status, so only the status tells a failure from an empty list.
  if (sane_get_option_descriptor(handle, 0))
    *status = sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &n, nullptr);
  return *status == SANE_STATUS_GOOD && n > 0 ? n : 0;
}

SANE_Int find(SANE_Handle handle, SANE_Int count, const char *name) {
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(handle, i);
    if (d && d->name && strcasecmp(d->name, name) == 0) return i;
  }
  return -1;
}

namespace {

bool singleNumber(const SANE_Option_Descriptor *d) {
  return (d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED || d->type == SANE_TYPE_BOOL) &&
         d->size == static_cast<SANE_Int>(sizeof(SANE_Word));
}

double units(const SANE_Option_Descriptor *d, SANE_Word w) {
  return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : w;
}

SANE_Word saturate(double v) {
  // NaN fails both comparisons below, and converting it or an out-of-range value to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<SANE_Word>(v);  // truncates toward zero
}

// Base-10 integer from leading digits, 0 when none, saturated to 32 bits.
SANE_Word intFromText(const char *text) {
  long long v = std::strtoll(text, nullptr, 10);
  return saturate(static_cast<double>(v));
}

SANE_Word snapToList(const SANE_Word *list, SANE_Word v) {
  SANE_Word best = v;
  long long bestDistance = -1;
  for (SANE_Word i = 1; i <= list[0]; ++i) {
    // Taken in 64 bits, since two words far apart can differ by more than 32 bits hold. On a tie
    // the earlier entry stays: 250 against 200 and 300 gives 200.
    long long distance = std::llabs(static_cast<long long>(list[i]) - v);
    if (bestDistance < 0 || distance < bestDistance) {
      best = list[i];
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

bool wholeRange(const SANE_Option_Descriptor *d, Range *out) {
  if (!d || !singleNumber(d) || d->type == SANE_TYPE_BOOL) return false;
  SANE_Word lo, hi, quant;
  if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
    lo = d->constraint.range->min;
    hi = d->constraint.range->max;
    quant = d->constraint.range->quant;
  } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list &&
             d->constraint.word_list[0] > 0) {
    const SANE_Word *list = d->constraint.word_list;
    lo = hi = list[1];
    for (SANE_Word i = 2; i <= list[0]; ++i) {
      if (list[i] < lo) lo = list[i];
      if (list[i] > hi) hi = list[i];
    }
    // A list has no step of its own, so one whole unit is used, written as the option's kind of
    // word so that units() turns it back into 1.
    quant = d->type == SANE_TYPE_FIXED ? SANE_FIX(1) : 1;
  } else {
    return false;
  }
  out->min = static_cast<int>(units(d, lo));
  out->max = static_cast<int>(units(d, hi));
  out->quant = static_cast<int>(units(d, quant));
  // Keeps the fraction that the int casts drop: a fixed maximum of 215.5 gives max 215 and
  // maxUnits 215.5.
  out->maxUnits = units(d, hi);
  return true;
}

// Fixed words count in steps of 1/65536, so the text 1.5 becomes 98304.
SANE_Word fixedFromText(const char *text) { return saturate(std::strtod(text, nullptr) * 65536.0); }

SANE_Status setByName(SANE_Handle handle, const char *name, const char *value) {
  if (!handle) return SANE_STATUS_GOOD;
  SANE_Status status;
  SANE_Int n = count(handle, &status);
  if (n == 0) return status;
  SANE_Int option = find(handle, n, name);
  if (option < 0) return SANE_STATUS_INVAL;
  const SANE_Option_Descriptor *d = sane_get_option_descriptor(handle, option);
  if (d->type == SANE_TYPE_BUTTON || d->type == SANE_TYPE_GROUP) return status;
  if (d->size <= 0) return SANE_STATUS_INVAL;

  // The backend may read the option's whole size.
  std::vector<char> buffer(static_cast<size_t>(d->size), 0);
  if (d->type == SANE_TYPE_STRING) {
    // Copying one byte less than the size keeps the last one zero, so longer text is cut but still
    // terminated.
    std::strncpy(buffer.data(), value, buffer.size() - 1);
  } else {
    if (!singleNumber(d)) return SANE_STATUS_INVAL;  // arrays are not set from one text
    SANE_Word w = d->type == SANE_TYPE_FIXED ? fixedFromText(value) : intFromText(value);
    if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list &&
        d->constraint.word_list[0] > 0)
      w = snapToList(d->constraint.word_list, w);
    std::memcpy(buffer.data(), &w, sizeof w);
  }
  return sane_control_option(handle, option, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
}

std::string stringValue(SANE_Handle handle, SANE_Int option) {
  const SANE_Option_Descriptor *d = sane_get_option_descriptor(handle, option);
  if (!d || d->type != SANE_TYPE_STRING || d->size <= 0) return std::string();
  // The extra byte ends the string even if the backend fills the option's whole size.
  std::vector<char> buffer(static_cast<size_t>(d->size) + 1, '\0');
  if (sane_control_option(handle, option, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) != SANE_STATUS_GOOD)
    return std::string();
  return std::string(buffer.data());
}

}  // namespace saneoption
