// The discovery record of the window's AI-agent access: the file
// <config dir>/TOLMAR/agent.json that tells a `--mcp` process on the same
// account which running window it may reach, with which token, and how to
// know that the answer came from that window.
//
// The record is {"pid": n, "port": n, "proof": "<32 hex digits>", "started":
// n, "token": "<32 hex digits>"}: the window's process, named by its id and
// its start (an id alone can pass to another process once the window has
// ended), its loopback port, the token an agent's call presents, and the
// proof the window sends back with every answer to such a call. Whatever
// listens on the port without having read the record cannot send the proof.
// It exists only while the person allows agents in the window. The folder is made with
// mode 0700 and the file with 0600; the file is written whole under a
// temporary name in the same folder and renamed into place, so a reader never
// sees half a record.
//
// A reader takes the record only when it is a regular file (not a link) owned
// by the reading user with exactly mode 0600: anything else may have been
// planted or widened by someone else. Pure file operations, no state, no
// locks: callers serialise the writes of one window (pluginHost does).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_store.h"
#include "common/base/result.h"

namespace tolmar {

struct agentRecord {
  std::int64_t pid = 0;
  std::uint64_t started = 0;  // platform::processStartTime(pid) of the window
  std::uint16_t port = 0;
  std::string token;
  std::string proof;
};

// Where the record lies for a catalog: beside the plugin registry, in the
// parent of `root` (<config dir>/TOLMAR/agent.json).
std::string agentRecordPath(const catalogStore& store);

// Which file a write put in place, so that only that file is removed later.
struct agentRecordFile {
  dev_t device = 0;
  ino_t inode = 0;
};

// Writes `record` at `path`: the folder made (0700) when missing, the text
// written to a fresh temporary file (0600) beside it and renamed over any
// earlier record. On failure nothing new is left behind.
Result<agentRecordFile> writeAgentRecord(const std::string& path, const agentRecord& record);

// Removes the record at `path` when it is still the file `written` put in
// place; another window's later record stays.
void removeAgentRecord(const std::string& path, const agentRecordFile& written);

// Reads the record at `path`; nothing when it is missing, not a regular file
// owned by this user with mode 0600, larger than a record can be, or not a
// record (a pid above 0, a start of 0 or more, a port from 1 to 65535, a token
// and a proof of 32 lowercase hex digits each).
std::optional<agentRecord> readAgentRecord(const std::string& path);

// Whether the window `record` names still runs: the process with its pid
// started when the record says.
bool windowAlive(const agentRecord& record);

// Removes the record at `path` when it names a window that is gone, as one
// left behind by a window that was killed or lost its power. A record that
// cannot be read is left alone, as is a live window's.
void removeStaleAgentRecord(const std::string& path);

}  // namespace tolmar
