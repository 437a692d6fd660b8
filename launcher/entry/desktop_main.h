// desktopMain: what the process entry does once the command-line dispatch has
// declined the arguments: parse the options, run the desktop role, and on
// failure show the alert (not with serve-only) and write the log line.
// Returns the exit status. Main thread only.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tolmar::entry {

int desktopMain(std::string_view program, const std::vector<std::string>& args);

// "2006/01/02 15:04:05 message\n" in local time.
std::string logLine(std::time_t when, std::string_view message);

// Shows `message` in the system's alert and waits for it; failures ignored.
void showAlert(std::string_view message);

}  // namespace tolmar::entry
