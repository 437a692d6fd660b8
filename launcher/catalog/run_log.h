// The run log of a plugin: one record per finished command run, kept in
// <logs folder>/<plugin id>.log so that what a command wrote to standard
// error stays visible after a run that succeeded.
//
// A record is one line of compact JSON: {"command", "duration_ms",
// "outcome", "stderr", "time"}. It never holds the environment or a token:
// the command's instance token is cut out of its standard error before the
// record is written. The folder is made with mode 0700 and the file with
// 0600. A file that would grow past its cap loses its oldest records, whole;
// the newest record always stays. An append that fails part way (a full
// disk) is cut back, so the file ends with its last whole record. Records are
// found from the end of the file, so a log of any size is read in the time
// its newest record takes.
//
// Writers and readers of one logs folder, in any thread or process, take a
// lock on the folder (exclusive to append, shared to read), so a reader sees
// whole records and the file is rewritten by one writer at a time. A trimmed
// file replaces the old one in one rename.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/json/json.h"

namespace tolmar {

inline constexpr std::size_t maxRunLogBytes = 1 << 20;

// One finished run of a plugin command.
struct runRecord {
  std::chrono::system_clock::time_point started;
  std::string command;
  std::chrono::milliseconds duration{0};
  std::string outcome;     // "exit status 0", "signal: killed", "context deadline exceeded", ...
  std::string standardError;  // as captured, at most what the runner keeps
};

// The record as it is written: "time" is the start in UTC, to the
// millisecond ("2026-03-01T09:30:00.250Z").
json::Value runRecordJSON(const runRecord& record);

// The first `limit` bytes of `text` with every occurrence of `secret` (when
// not empty) replaced by "[token]", at most `limit` bytes long. Positions
// count in `text` as written, and an occurrence that the limit cuts in two
// is replaced whole, so no part of a secret is kept.
std::string withoutSecret(std::string_view text, std::string_view secret, std::size_t limit);

// Appends `record` to the log of plugin `pluginID` (a valid identifier) in
// the folder `logs`, which is made with its missing parents; then trims the
// file to at most `cap` bytes. Symbolic links are not followed at the folder
// or the file.
Result<void> appendRunLog(const std::string& logs, std::string_view pluginID,
                          const runRecord& record, std::size_t cap = maxRunLogBytes);

// The newest record of plugin `pluginID`'s log as written, or null when there
// is no log yet. Creates nothing.
Result<json::Value> lastRunRecord(const std::string& logs, std::string_view pluginID);

}  // namespace tolmar
