// The MCP endpoint's handleMessage on any bytes as one message, twice per
// input: on the host of the standard-stream loop (empty instance, only the
// catalog) and on a host whose plugin command is running (its instance token, a stored
// snapshot with a summary, a registry and an SDK folder to describe).
//
// The live host runs on a clock that never moves, so its snapshot stays fresh
// for the selection tool, and a selection request expires at once instead of
// waiting eight seconds for a page that is not there.
//
// Checked beyond the sanitizers: a notification-free reply is always one
// object of exactly three members that writes and reads back; the live host
// keeps its command running and has no selection request left waiting.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "host/plugin_host.h"
#include "mcp/endpoint.h"
#include "mcp/rpc.h"

namespace {

using namespace tolmar;
namespace fs = std::filesystem;

constexpr std::string_view liveInstance = "0123456789abcdef0123456789abcdef";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rpc_fuzz: %s\n", what);
    std::abort();
  }
}

struct fixture {
  fuzz::scratchFolder dir{"tolmar-rpc-fuzz"};
  std::unique_ptr<pluginHost> stdio;
  std::unique_ptr<pluginHost> live;

  fixture() {
    fuzz::hideSystemTools();
    const fs::path sdk = dir.path() / "PluginSDK";
    fuzz::writeFile(sdk / "README.md", "# Guide\n<b>&</b>\n");
    fuzz::writeFile(sdk / "AGENTS.md", "# Agents\n");
    fuzz::writeFile(sdk / "plugin.schema.json", R"({"type":"object","required":["id"]})");
    fuzz::writePlugin(sdk / "rust", "starter");
    const fs::path registry = dir.path() / "Plugins";
    fuzz::writePlugin(registry / "alpha", "alpha");
    fuzz::writePlugin(registry / "beta", "other");  // listed as an error
    catalogStore store{sdk.string(), registry.string()};

    stdio = std::make_unique<pluginHost>(store);

    hostTimings timings;
    const steadyTime frozen = std::chrono::steady_clock::now();
    const wallTime frozenWall = std::chrono::system_clock::now();
    timings.steadyNow = [frozen] { return frozen; };
    timings.wallNow = [frozenWall] { return frozenWall; };
    timings.selectionExpiry = std::chrono::milliseconds(0);
    live = std::make_unique<pluginHost>(store, "127.0.0.1:49261", std::string(64, 'a'), timings);

    snapshot s;
    s.Page = "tab-1";
    s.Document = "model.tlm";
    s.Name = "Model";
    s.IDs = std::vector<std::int64_t>{3, 1, -9223372036854775807 - 1};
    Result<json::Value> summary = json::parse(R"({"name":null,"selection_count":99,"x":1.50,"<":"&"})");
    check(summary.ok(), "summary does not parse");
    s.Summary = *summary;
    check(live->beginCommand(s, std::string(liveInstance)).ok(), "command does not begin");
  }
};

fixture& world() {
  static fixture f;
  return f;
}

void checkReply(const std::optional<json::Value>& reply) {
  if (!reply) return;
  check(reply->isObject(), "reply is not an object");
  check(reply->members().size() == 3, "reply has not exactly three members");
  const std::string written = json::write(*reply);
  check(json::parse(written).ok(), "reply does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  fixture& f = world();

  checkReply(mcp::handleMessage(*f.stdio, message, ""));
  checkReply(mcp::handleMessage(*f.live, message, liveInstance));

  check(f.live->instanceMatches(liveInstance), "the live command ended");
  check(!f.live->pendingRequest().has_value(), "a selection request was left waiting");
  return 0;
}
