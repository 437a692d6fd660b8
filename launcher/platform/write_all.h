// Writing whole texts to descriptors. Any thread; each call touches only its
// own descriptor. (A reader that went away is kept from ending the process
// by sigpipeBlocked, common/base/sigpipe.h.)
#pragma once

#include <string_view>

#include "common/base/result.h"

namespace tolmar::platform {

// Writes all of `data` to `fd`, again after a signal or a partial write, and
// after waiting for room when the descriptor is non-blocking. The system's
// error names `name` ("write /x/a: no space left on device").
Result<void> writeAll(int fd, std::string_view data, std::string_view name);

}  // namespace tolmar::platform
