// The native path chooser behind the "install" and "create" actions of the
// editor plugin API.
//
// pickPath keeps no state and takes no lock; it blocks its calling thread for
// as long as the chooser is open, at most the given limit. The caller keeps a
// second chooser from opening meanwhile (the `dialogs` lock of pluginHost).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "platform/platform.h"

namespace tolmar {

namespace platform {
class runningChildren;
}  // namespace platform

// Shows the system's chooser for a folder (`folder` true) or a plugin
// manifest file and returns the chosen absolute path. Fails, so that the page
// can tell the person what to do, with "Выбор отменён." when the person
// cancelled; "Системный диалог выбора недоступен." when the system has no
// chooser (Linux without zenity); "Системный диалог выбора не открылся." when
// there is no display (told before anything starts), or the chooser cannot be
// started, cannot show a window or fails otherwise; "Диалог выбора
// закрыт: он был открыт дольше трёх минут." when it is still open at `limit`
// (it is then killed); and "Нужен абсолютный путь." when its answer is empty
// or does not begin with "/". With `children`, the chooser belongs to that
// set while it is open.
Result<std::string> pickPath(bool folder,
                             std::chrono::milliseconds limit = std::chrono::seconds(180),
                             platform::runningChildren* children = nullptr);

// pickPath with the chooser given (none: no chooser on this system) and
// whether the system has a display for it.
Result<std::string> pickPathWith(const std::optional<platform::toolCommand>& chooser, bool windowSystem,
                                 std::chrono::milliseconds limit, platform::runningChildren* children = nullptr);

// The chooser's answer as a path: one final line feed removed, then one final
// carriage return; nothing else is trimmed.
std::string_view chooserAnswer(std::string_view output);

}  // namespace tolmar
