// pluginHost: the one piece of shared mutable state of the launcher.
//
// It holds what the editor page last reported about its tab, which plugin
// command started from the window is running, and the selection request that
// waits for the page. The web server makes one for the editor window; the MCP
// stream loop makes another with only `store` set.
//
// Threads: every API request has a thread to itself, so record, launch,
// selectElements, api and the MCP endpoint all run at once. `mu`
// (reader-writer) guards the active tab, the instance token, the last
// snapshot and its time, the selection counter, the pending request and the
// running command's plugin. No code holds `mu` while it waits for anything
// else; the one system call made under it is the rename that updates or
// uninstalls a plugin. `dialogs` is only ever tried, never waited for, and is
// never held together with `mu`. Each request's reply slot has a lock of its
// own, taken last. Clang checks these rules (-Werror=thread-safety).
// `store`, `host` and `uiToken` never change after construction and are read
// without a lock. The child processes that the host's requests start (plugin
// commands, choosers) belong to its `runningChildren` set (platform/supervise.h),
// whose own lock is never held together with `mu`.
//
// AI agents: while the person allows them in the window, a caller of "/mcp"
// that presents the agent token is served like the running command, from the
// snapshots of the tab the page shows (the running command's tab while one
// runs). `agentMu_` serialises turning access on and off with the discovery
// record it writes and removes; it is taken before `mu_`, never after.
//
// The page learns of a request at once: it keeps one "wait" open, which the
// host answers as soon as something waits for the page. A wait blocks its
// own thread on `wakeMu_`, a lock of its own that is never held with `mu_`,
// so the state is free meanwhile.
//
// The class is the state and its changes: record and the state changes of a
// command in plugin_host.cpp, selectElements and findElements in
// selection.cpp (the selection's JSON shape and limit in selection.h, a
// search's in find.h), the page's wait in page_wait.cpp, the AI agents'
// access in agent_access.cpp. What works on a host is
// beside it, each in a file of its own: the editor plugin API (`api`,
// editor_api.h), a plugin command (`launch`, launch.h), the path chooser
// (chooser.h); the MCP endpoint sits a layer above, in mcp/, and reads the
// host only through the reads below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_store.h"
#include "common/base/result.h"
#include "common/base/thread_annotations.h"
#include "common/json/json.h"
#include "host/agent_record.h"
#include "host/find.h"
#include "platform/supervise.h"

namespace tolmar {

using steadyTime = std::chrono::steady_clock::time_point;
using wallTime = std::chrono::system_clock::time_point;

// The editor page's description of its tab.
struct snapshot {
  std::string Page;                                // "page"
  std::optional<std::vector<std::int64_t>> IDs;    // "ids"; absent or null: none
  std::string Name;                                // "name"
  std::optional<json::Value> Summary;              // "summary": an object
  std::string Document;                            // "document"
  std::string Ack;                                 // "ack"
  std::string Error;                               // "error"
  std::optional<json::Value> Found;                // "found": the page's answer to a search

  // Reads a snapshot with the JSON binding rules: absent members stay empty,
  // unknown ones are ignored, names match exactly first and then without
  // regard to letter case; an "ids" entry that is not a signed 64-bit integer
  // fails the whole snapshot.
  static Result<snapshot> fromJSON(const json::Value& value);
  // Reads JSON text as json::parse followed by fromJSON would, with the same
  // errors, but puts a long "ids" list straight into IDs.
  static Result<snapshot> fromText(std::string_view text);
};

// The outcome of a selection request.
struct selectionReply {
  std::optional<json::Value> value;  // {"ids": [...], "count": n} on success
  std::optional<Error> err;
};

// One outstanding request for the page: a selection to make, or, with
// `find`, a search of the model. Its reply slot has room for one reply, so
// whoever completes the request never waits.
//
// `id`, `document`, `ids`, `find`, `expires` and `expiresWall` never change
// after the request is made; `delivered` is read and written only under `mu`
// of the pluginHost that holds the request as `pending`.
struct selectionChange {
  std::string id;
  std::string document;
  std::vector<std::int64_t> ids;
  std::optional<findQuery> find;
  steadyTime expires;    // on the host's clock (hostTimings::steadyNow)
  wallTime expiresWall;  // the same moment on the wall clock, for "expires_ms"
  bool byAgent = false;  // asked by an AI agent rather than the running command
  bool delivered = false;

  // The `done` queue. complete() never blocks: the slot takes the first reply
  // and drops any later one. waitUntil() waits until a reply is there or the
  // real monotonic clock reaches `until`, and takes the reply if there is one.
  void complete(selectionReply reply);
  std::optional<selectionReply> waitUntil(std::chrono::steady_clock::time_point until);

 private:
  Mutex slotMu_;
  CondVar slotReady_;
  std::optional<selectionReply> slot_ TOLMAR_GUARDED_BY(slotMu_);
};

// Clocks and time limits of the host; tests shorten or drive them.
struct hostTimings {
  std::function<steadyTime()> steadyNow = [] { return std::chrono::steady_clock::now(); };
  std::function<wallTime()> wallNow = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds selectionFreshness{5'000};   // snapshot age for a request
  std::chrono::milliseconds selectionExpiry{8'000};      // a request's life
  std::chrono::milliseconds snapshotRecent{120'000};     // age the status tools accept
  std::chrono::milliseconds pageWait{25'000};            // longest answer to the page's "wait"
  std::chrono::milliseconds chooserLimit{180'000};       // native chooser time limit
  runLimits commandLimits{};
  // From SIGTERM to SIGKILL when a running command or chooser is stopped: on
  // a cancel, and at the host's end.
  std::chrono::milliseconds stopGrace{2'000};
};

// A plugin command started from the window, as the page's "status" action
// reports it: a page that was reloaded, or lost its connection, learns from
// it whether its command still runs and how it ended.
struct commandRun {
  std::string plugin;
  std::string command;
  std::string ticket;  // the page's own mark of its run, echoed unchanged
  wallTime started;
};

struct commandEnd {
  commandRun run;
  wallTime ended;
  bool ok = false;
  std::string text;  // the output when ok, else the error's message
};

class pluginHost {
 public:
  // `sessionUsed` runs once, on the thread of the first request that passes
  // the UI-token gate.
  explicit pluginHost(catalogStore store, std::string host = {}, std::string uiToken = {},
                      hostTimings timings = {}, std::function<void()> sessionUsed = {});
  pluginHost(const pluginHost&) = delete;
  pluginHost& operator=(const pluginHost&) = delete;

  const catalogStore store;
  const std::string host;     // "127.0.0.1:<port>"
  const std::string uiToken;  // 64 lowercase hex digits
  const hostTimings timings;

  // Stores a pushed snapshot of the active tab and answers it, handing out or
  // completing the pending selection request. Never fails.
  json::Value record(snapshot s) TOLMAR_EXCLUDES(mu_);

  // Asks the page to select `ids` and waits (without `mu`) for its answer.
  Result<json::Value> selectElements(std::optional<std::vector<std::int64_t>> ids,
                                     std::string_view instance) TOLMAR_EXCLUDES(mu_);
  // Asks the page to search its model, under the same rules as a selection
  // request (one request at a time, the command's document, an expiry), and
  // waits (without `mu`) for the elements it finds.
  Result<json::Value> findElements(findQuery query, std::string_view instance) TOLMAR_EXCLUDES(mu_);

  // --- The page's wait (page_wait.cpp) -------------------------------------

  // What the page's "wait" learns: the count of events it pushes at once
  // for (a request made for it, a command begun, cancelled or ended, the
  // agents' access turned on or off); and whether this wait was answered
  // early because the same window waits anew, or because too many wait.
  struct pageWake {
    std::uint64_t count = 0;
    bool replaced = false;
    bool busy = false;
  };
  // Answers at once when the count differs from `after` (or `after` is
  // absent: the page has not learnt it yet); otherwise waits, holding no
  // lock of the host state, until the count moves, `window` waits again,
  // the host ends, or `timings.pageWait` passes. At most `maxPageWaits`
  // wait at once; a further one is answered at once as busy. With `stop`
  // (the page no longer pushes) it only lets the window's wait go, also
  // one that arrives after it with the same count, and answers at once.
  pageWake waitForPage(std::optional<std::uint64_t> after, std::string window, bool stop = false)
      TOLMAR_EXCLUDES(wakeMu_, mu_);
  // The host's end: every wait is answered now and later ones at once, so
  // that no request of the page holds the server's end back.
  void endPageWaits() TOLMAR_EXCLUDES(wakeMu_);
  static constexpr std::size_t maxPageWaits = 16;
  // How many of the page's waits are held now. For diagnostics and tests.
  std::size_t pageWaits() TOLMAR_EXCLUDES(wakeMu_);

  // --- State changes of a command (plugin_host.cpp) ------------------------

  // Makes the tab of `s` active with the fresh `instanceToken` for a command
  // of plugin `pluginID`, or fails with "Дождитесь завершения команды
  // плагина." while another command runs. `cancel` is the command's stop flag
  // until endCommand.
  // `commandID` and `ticket` are only reported by commandState.
  Result<void> beginCommand(const snapshot& s, const std::string& instanceToken,
                            std::string_view pluginID = {},
                            std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                            std::string_view commandID = {}, std::string_view ticket = {})
      TOLMAR_EXCLUDES(mu_);
  // Returns the host to idle; a pending selection request fails with
  // "The plugin command finished.". With `outcome`, the command's result
  // becomes the last end that commandState reports (a command whose stop was
  // asked for ends as commandCancelled, as launch reports it).
  void endCommand(const Result<std::string>* outcome = nullptr) TOLMAR_EXCLUDES(mu_);

  // The running command, if any, and the last one that ended, copied under
  // the read lock.
  struct commandStatus {
    std::optional<commandRun> running;
    std::optional<commandEnd> last;
  };
  commandStatus commandState() const TOLMAR_EXCLUDES(mu_);
  // Raises the running command's stop flag; false when no command runs.
  // Never waits: the command's own thread stops its process group through
  // the children's set, as the host's end does.
  bool cancelCommand() TOLMAR_EXCLUDES(mu_);

  // Runs `change` (one rename of plugin `pluginID`'s folder) under the read
  // lock, unless a command of that plugin runs: then fails with "plugin
  // command is running: <id>" without calling it. A command cannot begin
  // while the rename is under way, so the answer stays true until the change
  // is made.
  Result<void> unlessCommandRuns(std::string_view pluginID, const std::function<Result<void>()>& change)
      TOLMAR_EXCLUDES(mu_);

  // --- Reads for the MCP gate and tools -------------------------------------

  // True when `presented` equals the running command's non-empty instance
  // token (constant-time comparison, under the read lock).
  bool instanceMatches(std::string_view presented) const TOLMAR_EXCLUDES(mu_);

  // What the status and selection tools see, copied under the read lock.
  struct editorView {
    snapshot latest;
    std::optional<steadyTime> seen;
    bool instanceMatches = false;  // the caller's token equals `instance`, or
                                   // is the agent token while agents are allowed
    bool documentMatches = false;  // only computed when instanceMatches
    bool agent = false;            // the caller is an AI agent
  };
  editorView viewFor(std::string_view instance) const TOLMAR_EXCLUDES(mu_);

  // The id of the pending selection request, if any (read lock). For
  // diagnostics and tests; the protocol itself never needs it.
  std::optional<std::string> pendingRequest() const TOLMAR_EXCLUDES(mu_);

  // --- AI agents (agent_access.cpp) -----------------------------------------

  // The "agents" action: turning access on makes a fresh agent token and
  // writes the discovery record; turning it off clears the token, fails a
  // selection request an agent is waiting for, and removes the record.
  // Returns whether access is on now. Fails, leaving access off, when the
  // record cannot be written or the host has ended.
  // `window` names the page that turned access on: one window at a time
  // holds it, and the others learn from agentsHolder that it went elsewhere.
  Result<bool> allowAgents(bool on, std::string_view window = {}) TOLMAR_EXCLUDES(agentMu_, mu_);
  // Whether access is on, and the window that holds it (read lock).
  struct agentsState {
    bool enabled = false;
    std::string window;
  };
  agentsState agentsHolder() const TOLMAR_EXCLUDES(mu_);
  // True when `presented` equals the agent token while access is on
  // (constant-time comparison, under the read lock).
  bool agentMatches(std::string_view presented) const TOLMAR_EXCLUDES(mu_);
  // The proof of this window that answers to an agent's call carry, while
  // `presented` is the agent token; empty otherwise.
  std::string agentProof(std::string_view presented) const TOLMAR_EXCLUDES(mu_);
  // Notes a read of an agent (the tool's name) for the page's log: the next
  // answer to a snapshot push carries it.
  void noteAgentCall(std::string_view tool) TOLMAR_EXCLUDES(mu_);
  // The host's end: access off for good and the record removed. Every later
  // allowAgents(true) fails.
  void endAgents() TOLMAR_EXCLUDES(agentMu_, mu_);
  // Where this host writes its discovery record.
  const std::string& agentRecordLocation() const { return agentRecordPath_; }

  // Tries `dialogs` without waiting; the guard releases it.
  std::unique_lock<Mutex> tryDialogs() { return std::unique_lock<Mutex>(dialogs_, std::try_to_lock); }

  // The host's end: stops every plugin command and chooser it runs (see
  // runningChildren::endAll), so the requests waiting on them return.
  void endChildren() { children_.endAll(); }

  // The set that the host's plugin commands and choosers join while they run.
  platform::runningChildren& children() { return children_; }

  // The editor plugin API's gate let a request of the editor page through:
  // runs `sessionUsed` the first time. Any thread.
  void sessionPassed();

 private:
  // Access off under `mu_`: the token cleared, the reads not yet shown
  // dropped, an agent's pending request taken out (to be failed by the
  // caller after `mu_` is released).
  std::shared_ptr<selectionChange> agentsOffLocked() TOLMAR_REQUIRES(mu_);
  // Access off, then the agent's pending request failed and the discovery
  // record removed, outside `mu_`.
  void withdrawAgents() TOLMAR_REQUIRES(agentMu_) TOLMAR_EXCLUDES(mu_);
  // Parks `req` as the pending request when the caller may ask the page now,
  // wakes the page's wait and waits for the reply, or for `req`'s expiry.
  Result<json::Value> askPage(std::shared_ptr<selectionChange> req, std::string_view instance,
                              std::string_view unavailable, std::string_view late) TOLMAR_EXCLUDES(mu_);
  // Something the page should push for at once happened: the page's waits
  // are answered. Called without `mu_`.
  void wakePage() TOLMAR_EXCLUDES(wakeMu_);

  std::function<void()> sessionUsed_;
  std::atomic<bool> sessionSeen_{false};
  platform::runningChildren children_;
  mutable SharedMutex mu_;
  std::string activePage_ TOLMAR_GUARDED_BY(mu_);
  std::string activeDocument_ TOLMAR_GUARDED_BY(mu_);
  std::string instance_ TOLMAR_GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> cancel_ TOLMAR_GUARDED_BY(mu_);
  std::string activePlugin_ TOLMAR_GUARDED_BY(mu_);
  std::optional<commandRun> run_ TOLMAR_GUARDED_BY(mu_);
  std::optional<commandEnd> lastEnd_ TOLMAR_GUARDED_BY(mu_);
  snapshot latest_ TOLMAR_GUARDED_BY(mu_);
  std::optional<steadyTime> seen_ TOLMAR_GUARDED_BY(mu_);
  Mutex dialogs_;
  std::uint64_t seq_ TOLMAR_GUARDED_BY(mu_) = 0;
  std::shared_ptr<selectionChange> pending_ TOLMAR_GUARDED_BY(mu_);

  const std::string agentRecordPath_;
  Mutex agentMu_ TOLMAR_ACQUIRED_BEFORE(mu_);
  bool agentsEnded_ TOLMAR_GUARDED_BY(agentMu_) = false;
  std::optional<agentRecordFile> agentWritten_ TOLMAR_GUARDED_BY(agentMu_);
  std::string agentToken_ TOLMAR_GUARDED_BY(mu_);       // empty while access is off
  std::string agentProof_ TOLMAR_GUARDED_BY(mu_);       // as agentToken_
  std::string agentWindow_ TOLMAR_GUARDED_BY(mu_);      // the page that turned it on
  std::vector<std::string> agentCalls_ TOLMAR_GUARDED_BY(mu_);  // reads not yet shown

  // The page's waits. `wakeMu_` is taken last: nothing else is locked while
  // it is held.
  struct parkedWait {
    std::string window;
    bool ended = false;     // let go by a later call of its window
    bool replaced = false;  // ... that was a wait, not a stop
  };
  Mutex wakeMu_;
  CondVar wakeMoved_;
  std::uint64_t wakes_ TOLMAR_GUARDED_BY(wakeMu_) = 0;
  bool wakesEnded_ TOLMAR_GUARDED_BY(wakeMu_) = false;
  std::vector<parkedWait*> parked_ TOLMAR_GUARDED_BY(wakeMu_);
  std::map<std::string, std::uint64_t> stopped_ TOLMAR_GUARDED_BY(wakeMu_);  // window: count at its stop
};

// Equal lengths, then every byte examined whatever the earlier ones gave.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tolmar
