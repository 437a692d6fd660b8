// The command "summarize": asks the editor window that started the plugin for
// its selection and turns the answer into one line in Russian.
//
// `summarizeSelection` is the whole behaviour of the program apart from the
// process setup and the printing, which `main` does: it returns the line for
// standard output (the empty-selection notice included), or the one-line
// message for standard error. It reads TOLMAR_COMMAND_ID first and, unless
// that is exactly "summarize", reads nothing else and contacts nothing. One
// call per process; no state.
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/json/json.h"
#include "http_client.h"

namespace tolmar::selection {

inline constexpr std::string_view kCommandId = "summarize";
inline constexpr std::string_view kSelectionTool = "tolmar_get_selection";
// At most this many IDs are listed; the count always covers all of them.
inline constexpr std::size_t kListedIds = 20;

inline constexpr std::string_view kWrongCommand =
    "Запустите команду «Сводка выделения» из вкладки «Плагины» TOLMAR.";
inline constexpr std::string_view kEmptySelection =
    "Выделите элементы в модели и запустите команду ещё раз.";
inline constexpr std::string_view kMissingIds = "Missing selection IDs";

// The output line for the structured result of the selection tool.
Result<std::string> summaryLine(const json::Value& selection);

// The command from start to output line.
Result<std::string> summarizeSelection(const Timeouts& timeouts = {});

}  // namespace tolmar::selection
