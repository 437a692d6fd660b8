/*
 * Checks the command ID, calls the selection tool through the editor, and formats its result as
 * one line, passing on the first failure unchanged.
 */
#include "summary.h"

#include <cstdlib>

#include "editor.h"

namespace tolmar::selection {

Result<std::string> summaryLine(const json::Value& selection) {
  const json::Value* ids = exactMember(selection, "ids");
  // Absent or non-array "ids" is an error, while an empty array succeeds with a notice.
  if (ids == nullptr || !ids->isArray()) return Error(std::string(kMissingIds));
  const json::Array& items = ids->items();
  if (items.empty()) return std::string(kEmptySelection);

  std::string line = "Выбрано элементов: " + std::to_string(items.size()) + ". ID: ";
  const json::WriteOptions compact{.escapeHtml = false};
  for (std::size_t i = 0; i < items.size() && i < kListedIds; ++i) {
    if (i > 0) line += ", ";
    json::appendValue(line, items[i], compact);
  }
  // 20 IDs are listed without the ellipsis, 21 with it.
  if (items.size() > kListedIds) line += ", …";
  return line;
}

Result<std::string> summarizeSelection(const Timeouts& timeouts) {
  const char* command = std::getenv("TOLMAR_COMMAND_ID");
  // The null test must come first: a string_view cannot be built from a null pointer.
  if (command == nullptr || std::string_view(command) != kCommandId) {
    return Error(std::string(kWrongCommand));
  }
  auto editor = Editor::from_environment();
  if (!editor) return editor.error();
  auto selection = editor->call_tool(kSelectionTool, json::Value::map(), timeouts);
  if (!selection) return selection.error();
  return summaryLine(*selection);
}

}  // namespace tolmar::selection
