// The fixture of the editor bridge's process tests: a serve-only launcher
// with a throw-away HOME (so its plugin registry is throw-away too), a folder
// of fake system tools first on its PATH, and the editor page's side of the
// API: gated POSTs of actions and snapshot pushes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/harness.h"
#include "support/process_probe.h"

namespace tolmar::testkit {

class bridgeTest : public ::testing::Test {
 protected:
  scratchFolder home{"tolmar-bridge-home"};
  scratchFolder tools{"tolmar-bridge-tools"};
  std::unique_ptr<launcherProcess> launcher;
  std::vector<std::string> extraEnvironment;  // entries added to the launcher's environment

  fs::path registry() const { return home.path() / ".config" / "TOLMAR" / "Plugins"; }

  void SetUp() override { startLauncher(); }

  void startLauncher() {
    launcherProcess::options o;
    const char* path = std::getenv("PATH");
    o.environment = baseEnvironment(home.path(), tools.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    for (const std::string& entry : extraEnvironment) o.environment = with(std::move(o.environment), entry);
    launcher = std::make_unique<launcherProcess>(TOLMAR_LAUNCHER_BIN, o);
    ASSERT_TRUE(launcher->ok()) << launcher->error();
  }

  std::vector<httpHeader> gate() const {
    return {{"Origin", "http://" + launcher->host()}, {"X-TOLMAR-UI", launcher->token()}};
  }

  // A POST of `action` as the editor page sends it.
  httpResponse action(std::string_view name, std::string_view body = {},
                      std::chrono::milliseconds timeout = 60s) {
    return httpRequest(launcher->port(), "POST", "/__tolmar_plugins/" + std::string(name), gate(), body,
                       timeout);
  }

  // A POST to "/mcp" as a plugin sends it.
  httpResponse mcp(std::string_view instance, std::string_view body) {
    return httpRequest(launcher->port(), "POST", "/mcp", {{"X-TOLMAR-Instance", std::string(instance)}},
                       body);
  }

  // Installs a plugin straight into the registry: manifest with command
  // `command` running the executable `tool` with `text` as its content.
  void plugin(std::string_view id, std::string_view command, std::string_view text) {
    fs::path folder = registry() / std::string(id);
    writeFile(folder / "tolmar.plugin.json",
              std::string(R"({"api_version":1,"id":")") + std::string(id) +
                  R"(","name":"Test plugin","version":"1.0","commands":[{"id":")" + std::string(command) +
                  R"(","title":"Test","executable":"tool"}]})");
    writeScript(folder / "tool", text);
  }

  static std::string runBody(std::string_view pluginID, std::string_view commandID,
                             std::string_view snapshotJSON = R"({"page":"tab-1","document":"doc","ids":[1]})") {
    return R"({"plugin_id":")" + std::string(pluginID) + R"(","command_id":")" + std::string(commandID) +
           R"(","snapshot":)" + std::string(snapshotJSON) + "}";
  }

  // Descriptors and threads of the launcher, to check that nothing is left
  // behind; -1 where they cannot be counted, which the tests refuse.
  int launcherFds() const { return descriptorCount(launcher->pid()); }
  int launcherThreads() const { return threadCount(launcher->pid()); }
  std::string launcherChildren() const { return childrenOf(launcher->pid()); }
};

// A tiny MCP client in Python for test plugins: `call(name, args)` posts
// "tools/call" to the launcher with the instance token and returns the
// decoded reply.
inline constexpr std::string_view pythonClient = R"PY(#!/usr/bin/env python3
import json, os, sys, urllib.request

def call(name, args=None):
    params = {"name": name}
    if args is not None:
        params["arguments"] = args
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": params}).encode()
    req = urllib.request.Request(os.environ["TOLMAR_MCP_URL"], data=body,
                                 headers={"X-TOLMAR-Instance": os.environ["TOLMAR_MCP_INSTANCE"],
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())

def text(reply):
    return reply["result"]["content"][0]["text"]
)PY";

}  // namespace tolmar::testkit
