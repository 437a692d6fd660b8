// Small UTF-8 text helpers for the sample plugin.
//
// The plugin reads text from two untrusted places, its environment and the
// reply of the editor's HTTP endpoint, and must tell valid UTF-8 from bytes
// that are not, split a line at white space as Unicode defines it, and show a
// value that is not valid UTF-8 in one readable line. Pure functions, no
// state; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolmar::selection {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool validUtf8(std::string_view text);

// `text` in double quotes, one line: a quotation mark and a backslash get a
// backslash, tab, line feed, carriage return and NUL their short escapes,
// other control characters \u{hex}, and every byte that is not part of a
// valid UTF-8 sequence \xNN (upper-case hex). Printable characters, non-ASCII
// ones included, stay as they are.
std::string quoteEscaped(std::string_view text);

// The fields of a valid UTF-8 line separated by runs of Unicode white space
// (the White_Space property: ASCII blanks and controls such as tab and CR, and
// also U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Leading and trailing white space yields no empty field.
std::vector<std::string_view> splitWhiteSpace(std::string_view line);

// A valid UTF-8 line without its trailing Unicode white space.
std::string_view trimEndWhiteSpace(std::string_view line);

}  // namespace tolmar::selection
