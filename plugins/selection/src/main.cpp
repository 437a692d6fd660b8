// tolmar_selection: the sample plugin's command "summarize". Prints one line
// about the editor's current selection, or one line of failure.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "summary.h"

namespace {

bool writeLine(std::FILE* stream, const std::string& text) {
  const std::string line = text + "\n";
  return std::fwrite(line.data(), 1, line.size(), stream) == line.size() && std::fflush(stream) == 0;
}

}  // namespace

int main() {
  // A write to a connection the editor has closed must be an error to
  // report, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto line = tolmar::selection::summarizeSelection();
  if (!line) {
    writeLine(stderr, line.error().message());
    return 1;
  }
  if (!writeLine(stdout, *line)) {
    // The host would otherwise take an empty output for success.
    writeLine(stderr, std::string("write to standard output failed: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}
