// Printability of Unicode code points, for deciding how text is written in the log.
#pragma once

namespace base {

// True when |r| is a printable character: a letter, mark, number, punctuation or symbol, or
// the ASCII space. Other spaces, format and control characters, private-use, surrogate and
// unassigned code points are not printable.
bool IsPrintableRune(char32_t r);

}  // namespace base
