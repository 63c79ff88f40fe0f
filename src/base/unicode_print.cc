/*
 * Decides printability by range checks alone, without tables or state.
 */
#include "base/unicode_print.h"

namespace base {

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  // Line separator, paragraph separator and byte order mark.
  if (r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  return r <= 0x10ffff;
}

}  // namespace base
