// Many threads on one pluginHost at once, through both APIs over it: commands
// run, the page pushes snapshots and acknowledges selection requests, plugins
// call the MCP tools.
// Built with -fsanitize=thread this is the race check of the host state; in
// every build it checks that each answer is one of the specified ones and
// that the host ends idle.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "catalog/runner.h"
#include "host/editor_api.h"
#include "host/host_testing.h"
#include "host/plugin_host.h"
#include "mcp/endpoint.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using testkit::scratchFolder;
using testkit::writeFile;

const std::string uiToken(64, 'c');
constexpr const char* origin = "http://127.0.0.1:49261";

struct reply {
  int status;
  std::string body;
};

class HostStressTest : public ::testing::Test {
 protected:
  scratchFolder dir;
  std::string tokenFile = dir.str("token");
  std::unique_ptr<pluginHost> host;

  void SetUp() override {
    std::filesystem::path folder = dir.path() / "Plugins" / "demo";
    writeFile(folder / "tolmar.plugin.json",
              R"({"api_version":1,"id":"demo","name":"Demo","version":"1","commands":[{"id":"go","title":"T","executable":"tool"}]})");
    // The command publishes its token for the "plugin" threads, then lives a
    // little while.
    writeFile(folder / "tool",
              "#!/bin/sh\necho \"$TOLMAR_MCP_INSTANCE\" > '" + tokenFile + ".'$$\nmv '" + tokenFile +
                  ".'$$ '" + tokenFile + "'\nsleep 0.1\necho done\n",
              0755);
    hostTimings timings;
    timings.selectionExpiry = 150ms;
    host = std::make_unique<pluginHost>(catalogStore{dir.str("sdk"), dir.str("Plugins")},
                                        "127.0.0.1:49261", uiToken, timings);
  }

  reply call(std::string path, std::string body, testkit::headerList headers) {
    server::Request req = testkit::apiMessage("POST", path, headers, std::move(body));
    server::Response res;
    const server::ApiRequest apiReq{req, path, false};
    EXPECT_TRUE(mcp::claims(path) ? mcp::answer(*host, apiReq, res) : api(*host, apiReq, res));
    return {static_cast<int>(res.result_int()), res.body()};
  }
  reply action(std::string name, std::string body) {
    return call("/__tolmar_plugins/" + name, std::move(body), {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}});
  }
  reply mcp(const std::string& token, std::string body) {
    return call("/mcp", std::move(body), {{"X-TOLMAR-Instance", token}});
  }
  std::string currentToken() { return std::string(trimUnicodeSpace(testkit::readFile(tokenFile))); }
};

TEST_F(HostStressTest, CommandsSnapshotsAndToolsAtOnce) {
  std::atomic<bool> stop{false};
  std::atomic<int> runsOK{0}, selectionsOK{0}, acks{0};
  std::vector<std::string> unexpected;
  std::mutex unexpectedMu;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(unexpectedMu);
    if (unexpected.size() < 20) unexpected.push_back(what);
  };

  std::vector<std::thread> threads;
  // Two runners compete for the single command slot.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        reply a = action("run", R"({"plugin_id":"demo","command_id":"go","snapshot":{"page":"t","document":"doc","ids":[1,2]}})");
        if (a.status == 200 && a.body == "{\"output\":\"done\"}\n") {
          ++runsOK;
        } else if (a.body != "{\"error\":\"Дождитесь завершения команды плагина.\"}\n") {
          note("run: " + a.body);
        }
      }
    });
  }
  // The page: pushes snapshots, carries out handed-out requests, sometimes
  // switches tab or document.
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937 rng(static_cast<unsigned>(p));
      while (!stop) {
        const char* page = rng() % 8 == 0 ? "other" : "t";
        const char* doc = rng() % 16 == 0 ? "doc-2" : "doc";
        reply a = action("snapshot", std::string(R"({"page":")") + page + R"(","document":")" + doc +
                                         R"(","ids":[)" + std::to_string(rng() % 100) + "]}");
        if (a.status != 200) note("snapshot: " + a.body);
        Result<json::Value> v = json::parse(a.body);
        if (!v || v->find("action_id") == nullptr) continue;
        ++acks;
        std::string ids = json::write(*v->find("select_ids"));
        action("snapshot", std::string(R"({"page":"t","document":"doc","ids":)") + ids + R"(,"ack":)" +
                               json::write(*v->find("action_id")) + "}");
      }
    });
  }
  // Plugins: the tools, with the current token or a stale one.
  const std::set<std::string> toolFailures = {
      "Selection is unavailable: open the model and wait for the current command.",
      "The editor did not confirm the requested selection in time.", "The active document changed.",
      "The plugin command finished.", "The editor has no recent selection snapshot."};
  for (int m = 0; m < 3; ++m) {
    threads.emplace_back([&, m] {
      const char* calls[] = {
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tolmar_select_elements","arguments":{"ids":[5,6]}}})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tolmar_get_selection"}})",
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tolmar_status"}})",
          R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"};
      for (int i = m; !stop; ++i) {
        std::string token = currentToken();
        if (token.empty()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        reply a = mcp(token, calls[i % 4]);
        if (a.status == 403) {
          if (a.body != "{\"error\":\"Invalid editor instance\"}\n") note("mcp 403: " + a.body);
          continue;
        }
        Result<json::Value> v = json::parse(a.body);
        const json::Value* result = v ? v->find("result") : nullptr;
        if (a.status != 200 || result == nullptr) {
          note("mcp: " + a.body);
          continue;
        }
        const json::Value* isError = result->find("isError");
        if (isError != nullptr && isError->asBool()) {
          std::string text = result->find("content")->items()[0].find("text")->asString();
          if (!toolFailures.count(text)) note("tool: " + text);
        } else if (i % 4 == 0) {
          ++selectionsOK;
        }
      }
    });
  }
  // Bystanders: the catalog listing and the dialog lock.
  threads.emplace_back([&] {
    while (!stop) {
      if (action("list", "").status != 200) note("list failed");
      if (auto held = host->tryDialogs(); held.owns_lock()) std::this_thread::sleep_for(100us);
    }
  });

  // At least three seconds of contention, and on until every kind of work has
  // been seen to succeed: a loaded machine may need longer for that. The
  // bound is only a safety net; the checks below then say what was missing.
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 3s ||
         ((runsOK <= 3 || acks == 0 || selectionsOK == 0) && std::chrono::steady_clock::now() - began < 120s))
    std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
  EXPECT_GT(runsOK.load(), 3);
  // The full handshake happened at least once.
  EXPECT_GT(acks.load(), 0);
  EXPECT_GT(selectionsOK.load(), 0);
  // Idle at the end: no command, no request, every token refused.
  EXPECT_EQ(host->pendingRequest(), std::nullopt);
  EXPECT_EQ(host->viewFor("").latest.Page, "");
  EXPECT_FALSE(host->instanceMatches(currentToken()));
}

}  // namespace
}  // namespace tolmar
