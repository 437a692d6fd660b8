// Helpers for the unit tests of pluginHost and what works on it: a clock the
// test moves by hand, short ways to build snapshots, a shell-script plugin,
// and requests to the two APIs built in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/plugin_host.h"
#include "server/http.h"
#include "tests/support/scratch_folder.h"

namespace tolmar::testkit {

// Monotonic and wall time that move only when the test says so. Shared by
// pointer with the host's timing functions, which may run on any thread.
class manualClock {
 public:
  steadyTime steady() const { return steadyTime(std::chrono::nanoseconds(offset_.load())); }
  wallTime wall() const {
    return wallTime(std::chrono::duration_cast<wallTime::duration>(
        std::chrono::nanoseconds(wallBase_ + offset_.load())));
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<std::int64_t> offset_{1'000'000'000'000};  // an arbitrary start
  // 2026-01-01T00:00:00.123456789Z less the start offset, so the wall clock
  // carries a fraction of a millisecond.
  const std::int64_t wallBase_ = 1'767'225'600'123'456'789 - 1'000'000'000'000;
};

// Timings driven by `clock`, with a selection expiry short enough for tests
// that wait for it on the real clock.
inline hostTimings manualTimings(const std::shared_ptr<manualClock>& clock,
                                 std::chrono::milliseconds expiry = std::chrono::milliseconds(8'000)) {
  hostTimings t;
  t.steadyNow = [clock] { return clock->steady(); };
  t.wallNow = [clock] { return clock->wall(); };
  t.selectionExpiry = expiry;
  return t;
}

inline snapshot tab(std::string page, std::string document, std::vector<std::int64_t> ids = {}) {
  snapshot s;
  s.Page = std::move(page);
  s.Document = std::move(document);
  s.IDs = std::move(ids);
  return s;
}

inline snapshot ack(snapshot s, std::string actionID, std::string error = {}) {
  s.Ack = std::move(actionID);
  s.Error = std::move(error);
  return s;
}

inline constexpr const char* testInstance = "0123456789abcdef0123456789abcdef";

// Installs, by hand, plugin `id` with one command "go" that runs the shell
// `script` from the registry folder `registry`.
inline void installShellPlugin(const fs::path& registry, std::string_view id, std::string_view script) {
  fs::path folder = registry / std::string(id);
  writeFile(folder / "tolmar.plugin.json",
            std::string(R"({"api_version":1,"id":")") + std::string(id) +
                R"(","name":"Demo","version":"1","commands":[{"id":"go","title":"T","executable":"tool"}]})");
  writeScript(folder / "tool", "#!/bin/sh\n" + std::string(script));
}

using headerList = std::vector<std::pair<std::string, std::string>>;

// A request as the editor handler hands it to an API.
inline server::Request apiMessage(std::string_view method, const std::string& path, const headerList& headers,
                                  std::string body = {}) {
  server::Request req;
  req.method_string(boost::beast::string_view(method.data(), method.size()));
  req.target(path);
  req.version(11);
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = std::move(body);
  return req;
}

// What an API made of a request: whether it claimed it, and the answer.
struct apiAnswer {
  bool claimed = false;
  server::Response res;
  int status() const { return static_cast<int>(res.result_int()); }
  std::string header(server::http::field f) const {
    auto it = res.find(f);
    return it == res.end() ? std::string("<none>") : std::string(it->value());
  }
};

}  // namespace tolmar::testkit
