// Reading and setting the options of an open SANE device by name.
#pragma once

#include <sane/sane.h>

#include <string>

namespace saneoption {

// Number of options (option 0 included): the value of option 0 when it has a
// descriptor, else 0. *status is the status of that read (good without one).
SANE_Int count(SANE_Handle handle, SANE_Status *status);

// The first option 1..count-1 whose name equals name without regard to case;
// -1 when none has it.
SANE_Int find(SANE_Handle handle, SANE_Int count, const char *name);

// A numeric constraint in whole units: fixed-point values divided by 65536 and
// truncated toward zero; a word list gives its smallest and largest value.
struct Range {
  int min = 0;
  int max = 0;
  int quant = 0;
  double maxUnits = 0;  // the maximum before truncation
};
// False when the option is not a single int or fixed value with a range or a
// word list.
bool wholeRange(const SANE_Option_Descriptor *d, Range *out);

// A decimal text as SANE fixed-point: times 65536, truncated toward zero and
// saturated to the 32-bit limits.
SANE_Word fixedFromText(const char *text);

// Sets option `name` of handle from a text converted by the option's type
// (fixed-point, bool and int from decimal text, a word list's value snapped to
// the nearest listed one, a string into a zeroed buffer of the option's size).
// No handle: good, nothing done. No such option, or an array: SANE_STATUS_INVAL
// with nothing sent. Buttons and groups: nothing sent, the count's status.
SANE_Status setByName(SANE_Handle handle, const char *name, const char *value);

// The value of string option `option` (empty when it is no string option or
// the read fails).
std::string stringValue(SANE_Handle handle, SANE_Int option);

}  // namespace saneoption
