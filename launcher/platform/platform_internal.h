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

// The value of environment variable `name`, empty when unset.
std::string environmentValue(const char* name);

}  // namespace tolmar::platform::detail
