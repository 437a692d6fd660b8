/*
 * Runs the desktop role and turns its outcome into an exit status: 0 for help or a run that ended
 * well, 2 for options that do not parse, 1 for a failed run. A failed run is reported through
 * showAlert, unless serve-only is set, and then through logLine on standard error.
 */
#include "entry/desktop_main.h"

#include <unistd.h>

#include <cstdio>

#include "common/base/terminal_text.h"
#include "entry/options.h"
#include "entry/run.h"
#include "platform/platform.h"
#include "platform/subprocess.h"
#include "platform/write_all.h"

namespace tolmar::entry {
namespace {

// Nowhere left to report a failure of the report itself.
void writeStderr(const std::string& text) { (void)platform::writeAll(STDERR_FILENO, text, "standard error"); }

}  // namespace

std::string logLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char stamp[80];
  // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 print as 2023/11.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  return line;
}

void showAlert(std::string_view message) {
  auto tool = platform::alertCommand(message);
  if (!tool) return;
  platform::spawnOptions options;
  options.program = tool->program;
  // By convention argv[0] is the program itself; the tool's own arguments follow it.
  options.argv = {tool->program};
  options.argv.insert(options.argv.end(), tool->args.begin(), tool->args.end());
  auto child = platform::spawnProcess(options);
  if (child.ok()) (void)child->wait();
}

int desktopMain(std::string_view program, const std::vector<std::string>& args) {
  auto options = parseOptions(program, args);
  switch (options.result) {
    case parsedOptions::outcome::help:
      writeStderr(options.message);
      return 0;
    case parsedOptions::outcome::failed:
      writeStderr(options.message);
      return 2;
    case parsedOptions::outcome::run:
      break;
  }
  auto result = run(options.serveOnly);
  if (result.ok()) return 0;
  // showAlert waits for its child process, so the log line appears only after the alert has ended.
  if (!options.serveOnly) showAlert(result.error().message());
  writeStderr(logLine(std::time(nullptr), terminalText(result.error().message())));
  return 1;
}

}  // namespace tolmar::entry
