// Text for a terminal: messages of the command line embed names taken from
// the file system and from input, and such a name may hold control
// characters that would start a forged line or drive the terminal.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolmar {

// `text` with every control character written as an escape: the C0 controls
// and DEL as errors write them into paths (\a \b \f \n \r \t \v or \xHH),
// the C1 controls (U+0080 to U+009F) as \u00HH, and a byte that begins no
// valid UTF-8 sequence as \xHH (a lone byte from 0x80 to 0x9F is a C1 control
// to an 8-bit terminal). Everything else, backslashes and valid UTF-8
// included, is kept as it is, so the result is one line that reads like the
// message.
std::string terminalText(std::string_view text);

}  // namespace tolmar
