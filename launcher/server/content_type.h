// Content types of served files: from the file name's extension, or failing
// that from the file's first bytes. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmar::server {

// The type for an extension such as ".css" (letter case ignored), or none.
std::optional<std::string_view> typeByExtension(std::string_view extension);

// The type that the first bytes of a file suggest: HTML, a few image and
// WebAssembly signatures, plain UTF-8 text when no byte is binary, otherwise
// "application/octet-stream". Looks at no more than 512 bytes.
std::string sniffContentType(std::string_view head);

}  // namespace tolmar::server
