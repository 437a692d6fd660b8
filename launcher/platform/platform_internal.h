// Pieces shared by the two halves of the platform layer; not for use outside
// launcher/platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace tolmar::platform::detail {

// Lowercase hexadecimal, two digits per byte, high half first.
std::string hexEncode(const unsigned char* bytes, std::size_t count);

// The working directory as it was when the process started (captured during
// static initialisation, before any code could change it), or its error.
const Result<std::string>& startDirectory();

// `reported` made absolute against the start directory ("./" dropped).
Result<std::string> absoluteFromStart(std::string reported);

// renameNoReplace for systems without a no-replace rename call.
int renameNoReplaceByParts(const std::string& from, const std::string& to);

// renameNoReplace by `attempt`, the system's one-step call (0 or an errno
// value), and by parts where the file system or the kernel answers that it
// cannot refuse a taken name in one step: ENOTSUP (macOS, a volume other
// than APFS or HFS+), EINVAL (Linux, a file system without the flag),
// ENOSYS (an old kernel).
int renameNoReplaceVia(int (*attempt)(const std::string& from, const std::string& to), const std::string& from,
                       const std::string& to);

// exchangePaths in three plain renames through the free name `aside` (b to
// aside, a to b, aside to a), for systems without a one-step exchange:
// between the first and the second rename `b` is missing. A failed second
// rename puts `b` back. `aside` must not exist.
Result<void> exchangeByRenames(const std::string& a, const std::string& b, const std::string& aside);

// The value of environment variable `name`, empty when unset.
std::string environmentValue(const char* name);

}  // namespace tolmar::platform::detail
