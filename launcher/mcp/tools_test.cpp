// The tools and the resource through mcp::handleMessage, reply line by reply
// line: the catalog tools on throw-away folders, the editor tools on a host
// whose command and snapshots the test drives on a hand-moved clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin_host.h"
#include "mcp/endpoint.h"
#include "tests/support/scratch_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstance = "0123456789abcdef0123456789abcdef";
// Differs from kInstance in the last digit alone, so a comparison that stopped early would take
// one for the other and fail the selection test.
constexpr const char* kOtherInstance = "0123456789abcdef0123456789abcdee";

// Compared as text, byte for byte, so member order and escaping are part of what the tests check.
// A message that gets no reply comes back as nullopt, which equals none of the expected strings.
std::optional<std::string> replyLine(pluginHost& host, std::string_view message, std::string_view instance) {
  std::optional<json::Value> reply = mcp::handleMessage(host, message, instance);
  if (!reply) return std::nullopt;
  return json::write(*reply, {.escapeHtml = true});
}

// Both parameters are pasted in raw: the tool name must need no JSON escaping and the arguments
// must already be JSON text. Empty arguments leave the member out altogether, which is a different
// message from one with "null" or "{}". The id is 1 because the expected replies below are written
// with that id.
std::string call(std::string_view tool, std::string_view arguments = {}) {
  std::string m = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(tool) + "\"";
  if (!arguments.empty()) m += R"(,"arguments":)" + std::string(arguments);
  return m + "}}";
}

// The members stand in sorted order, as the writer puts them out. appendString adds the quotes
// around the message itself, so the text before it ends at the colon.
std::string errorReply(int code, std::string_view message) {
  std::string out = R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)";
  json::appendString(out, message, {.escapeHtml = true});
  return out + R"(},"id":1,"jsonrpc":"2.0"})";
}

// The success form of a tool result for the value written as `valueJSON`.
std::string toolValue(std::string_view valueJSON) {
  std::string out = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)";
  json::appendString(out, valueJSON, {.escapeHtml = true});
  return out + R"(,"type":"text"}],"isError":false,"structuredContent":)" + std::string(valueJSON) + "}}";
}

// A failing tool still answers with a "result", not an "error": isError is true and there is no
// structuredContent. Tests that mix the two forms up would fail on the first member.
std::string toolFailure(std::string_view message) {
  std::string out = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)";
  json::appendString(out, message, {.escapeHtml = true});
  return out + R"(,"type":"text"}],"isError":true}})";
}

// The errorReply constants are protocol errors with -32602, the JSON-RPC code for invalid params;
// the toolFailure ones are results of a tool that was found and tried. Which of the two a refusal
// takes is part of what the cases below pin down.
const std::string kNeedsWindow = errorReply(-32602, "This tool requires a running editor window.");
const std::string kUnknownTool = errorReply(-32602, "Unknown tool. Use tools/list.");
const std::string kBadIDs = errorReply(-32602, "Expected ids array");
const std::string kNoSnapshot = toolFailure("The editor has no recent selection snapshot.");
const std::string kNoList = toolFailure("Expected an array of element IDs.");
const std::string kUnavailable =
    toolFailure("Selection is unavailable: open the model and wait for the current command.");

using testkit::scratchFolder;
using testkit::writeFile;

TEST(McpTools, ListOffersTheEditorToolsOnlyWithAnInstance) {
  pluginHost host(catalogStore{});
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string empty = R"({"additionalProperties":false,"properties":{},"type":"object"})";
  // Pastes its three parts in unescaped, so a description with a quote or one of < > & in it would
  // need escaping by hand here.
  auto entry = [](std::string_view name, std::string_view description, std::string_view schema) {
    return R"({"description":")" + std::string(description) + R"(","inputSchema":)" + std::string(schema) +
           R"(,"name":")" + std::string(name) + R"("})";
  };
  // The order of the array is checked too: the two catalog tools come first in both lists, and the
  // editor tools are added after them.
  const std::string catalogTools =
      entry("tolmar_plugin_sdk", "Discover the Rust plugin SDK and package contract.", empty) + "," +
      entry("tolmar_list_plugins", "List installed TOLMAR plugin commands.", empty);
  EXPECT_EQ(replyLine(host, list, ""), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + catalogTools + "]}}");

  const std::string editorTools =
      entry("tolmar_status", "Read the open editor model summary.", empty) + "," +
      entry("tolmar_get_selection", "Read the open editor selection.", empty) + "," +
      entry("tolmar_select_elements",
            "Select existing element IDs in the open editor. An empty array clears the selection.",
            R"({"additionalProperties":false,"properties":{"ids":{"items":{"type":"integer"},"maxItems":100000,)"
            R"("type":"array"}},"required":["ids"],"type":"object"})") + "," +
      entry("tolmar_find_elements",
            "Find elements of the model open in the editor: those of a kind, whose name contains a text (any "
            "letter case) and whose ID is among ids; each filter given must hold, and none given matches every "
            "element. Gives each element's ID, kind, name, bounds and area in the model's units, in the "
            "editor's order, at most limit of them, and the total number that match.",
            R"({"additionalProperties":false,"properties":{"ids":{"items":{"type":"integer"},"maxItems":100000,)"
            R"("type":"array"},"kind":{"type":"string"},"limit":{"default":100,"maximum":1000,"minimum":1,)"
            R"("type":"integer"},"text":{"type":"string"}},"type":"object"})");
  // Only the presence of an instance counts; the gate has checked it.
  EXPECT_EQ(replyLine(host, list, kOtherInstance),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + catalogTools + "," + editorTools + "]}}");
}

TEST(McpTools, CallsOfUnknownOrUnavailableToolsAreErrorReplies) {
  // No command is begun on this host, so the replies below depend on the message and on whether
  // the instance is empty, not on any editor state. An unknown name is refused as unknown with or
  // without an instance.
  pluginHost host(catalogStore{});
  const struct {
    std::string message;
    std::string instance;
    std::string reply;
  } cases[] = {
      {call("TOLMAR_PLUGIN_SDK"), "", kUnknownTool},
      {call(""), kInstance, kUnknownTool},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", kInstance, kUnknownTool},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", "", kUnknownTool},
      {call("tolmar_plugin_sdk "), "", kUnknownTool},
      {call("tolmar_status"), "", kNeedsWindow},
      {call("tolmar_get_selection", "[]"), "", kNeedsWindow},
      // The instance is checked before the arguments are looked at.
      {call("tolmar_select_elements"), "", kNeedsWindow},
      {call("tolmar_select_elements", R"("not an object")"), "", kNeedsWindow},
      {call("tolmar_select_elements", R"({"ids":[1.5]})"), "", kNeedsWindow},
      {call("tolmar_find_elements", R"({"limit":0})"), "", kNeedsWindow},
      // "Name" is read as "name".
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"Name":"tolmar_status"}})", "", kNeedsWindow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyLine(host, c.message, c.instance), c.reply) << c.message;
  }
}

TEST(McpTools, ResourcesAreListedAndUnknownOnesRefused) {
  pluginHost host(catalogStore{});
  EXPECT_EQ(replyLine(host, R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", ""),
            R"({"id":1,"jsonrpc":"2.0","result":{"resources":[{"mimeType":"application/json",)"
            R"("name":"TOLMAR macOS Plugin SDK","uri":"tolmar://plugins/sdk"}]}})");
  EXPECT_EQ(replyLine(host, R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})", kInstance),
            R"({"id":1,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})");
  // The URI must match exactly: a trailing slash, other letter case, an empty string, a missing
  // member and null params all get this same reply, and none of them counts as malformed params.
  const std::string unknown = errorReply(-32002, "Unknown resource");
  for (std::string_view params : {R"({"uri":"tolmar://plugins/sdk/"})", R"({"uri":"TOLMAR://plugins/sdk"})",
                                  R"({"uri":""})", R"({})", "null"}) {
    std::string m = R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":)" + std::string(params) + "}";
    EXPECT_EQ(replyLine(host, m, ""), unknown) << m;
  }
}

// The SDK tool and the resource carry the same descriptor; a failing
// descriptor is a tool failure for the one and an error reply for the other.
TEST(McpTools, SDKToolAndResourceCarryTheDescriptor) {
  scratchFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path sdk = tmp.path() / "PluginSDK";
  writeFile(sdk / "README.md", "# Guide\nRun <cmd> & see.\n");
  writeFile(sdk / "plugin.schema.json", R"({"type": "object", "maxItems": 2.0})");
  writeFile(sdk / "rust" / "tolmar.plugin.json", R"({"id": "hello", "commands": []})");
  const std::string read = R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"tolmar://plugins/sdk"}})";

  pluginHost host(catalogStore{sdk.string(), (tmp.path() / "Plugins").string()});
  // The expected text is taken from the store itself, so this test checks that the endpoint
  // carries the descriptor unchanged, not what the descriptor holds. Only the escaping is looked
  // at directly.
  Result<json::Value> descriptor = host.store.descriptor();
  ASSERT_TRUE(descriptor.ok()) << descriptor.error().message();
  const std::string written = json::write(descriptor.value(), {.escapeHtml = true});
  EXPECT_NE(written.find(R"(Run \u003ccmd\u003e \u0026 see.)"), std::string::npos) << written;
  EXPECT_EQ(replyLine(host, call("tolmar_plugin_sdk", R"({"ignored":true})"), ""), toolValue(written));

  std::string contents = R"({"id":1,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"application/json","text":)";
  json::appendString(contents, written, {.escapeHtml = true});
  contents += R"(,"uri":"tolmar://plugins/sdk"}]}})";
  EXPECT_EQ(replyLine(host, read, kInstance), contents);

  // Nothing is cached: the next call sees the folder as it is now.
  fs::remove(sdk / "README.md");
  // Asking the store again gives the failure text both replies must carry. The tool wraps it as a
  // failed result, the resource as an error reply with -32603, the JSON-RPC code for an internal
  // error.
  Result<json::Value> broken = host.store.descriptor();
  ASSERT_FALSE(broken.ok());
  const std::string message = broken.error().message();
  EXPECT_NE(message.find("README.md"), std::string::npos) << message;
  EXPECT_EQ(replyLine(host, call("tolmar_plugin_sdk"), ""), toolFailure(message));
  EXPECT_EQ(replyLine(host, read, ""), errorReply(-32603, message));
}

TEST(McpTools, ListToolCarriesTheRegistryOrItsFailure) {
  scratchFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path root = tmp.path() / "Plugins";
  // Neither folder has been made. A missing plugin folder counts as an empty registry, not as a
  // failure, and the missing SDK folder does not matter to this tool.
  pluginHost missing(catalogStore{(tmp.path() / "PluginSDK").string(), root.string()});
  EXPECT_EQ(replyLine(missing, call("tolmar_list_plugins"), ""), toolValue(R"({"errors":[],"plugins":[]})"));

  // The same path now exists but is a file, which is a failure. The host is the one from before,
  // so the changed reply also shows that the earlier empty list was not kept.
  writeFile(root, "not a folder");
  EXPECT_EQ(replyLine(missing, call("tolmar_list_plugins"), kInstance),
            toolFailure("expected a plugin registry directory: " + root.string()));
}

// A monotonic clock that moves only when the test says so.
struct handClock {
  // Atomic because the select and find tests call the host from a second thread, which may read
  // the clock while the test thread is at work. The start is 1000 seconds, in nanoseconds.
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  steadyTime now() const { return steadyTime(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// The function holds its own share of the clock, so the clock lives as long as the host's timings
// do. Only the steady clock is replaced; the other timings keep their defaults.
hostTimings timingsOn(const std::shared_ptr<handClock>& clock) {
  hostTimings t;
  t.steadyNow = [clock] { return clock->now(); };
  return t;
}

// Every snapshot comes from the same page. Summary, Ack, Error and Found keep their defaults, and
// a test that needs one sets it afterwards.
snapshot tab(std::string document, std::vector<std::int64_t> ids, std::string name = {}) {
  snapshot s;
  s.Page = "tab-1";
  s.Document = std::move(document);
  s.IDs = std::move(ids);
  s.Name = std::move(name);
  return s;
}

TEST(McpTools, SelectionIsReadFromARecentSnapshotOfTheRunningCommand) {
  auto clock = std::make_shared<handClock>();
  pluginHost host(catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), timingsOn(clock));
  const std::string selection = call("tolmar_get_selection");
  const std::string threeOne = toolValue(R"({"count":2,"ids":[3,1]})");

  // No command runs: no instance matches.
  EXPECT_EQ(replyLine(host, selection, kInstance), kNoSnapshot);

  // The snapshot that begins the command already counts as a recent one, so no push is needed
  // before the first read. The IDs come back as 3,1: neither sorted nor regrouped.
  ASSERT_TRUE(host.beginCommand(tab("doc", {3, 1}), kInstance).ok());
  EXPECT_EQ(replyLine(host, selection, kInstance), threeOne);
  EXPECT_EQ(replyLine(host, selection, kOtherInstance), kNoSnapshot);

  // Exactly 120 seconds old is still recent; a moment later it is not.
  clock->advance(120s);
  EXPECT_EQ(replyLine(host, selection, kInstance), threeOne);
  clock->advance(1ns);
  EXPECT_EQ(replyLine(host, selection, kInstance), kNoSnapshot);
  // Status follows the same age limit as the selection, and fails with the same text.
  EXPECT_EQ(replyLine(host, call("tolmar_status"), kInstance), kNoSnapshot);

  // A new push makes it recent again, in the page's order.
  host.record(tab("doc", {9, -9223372036854775807 - 1, 4}));
  // The middle ID is the smallest 64-bit integer, written as a subtraction above because its
  // positive digits do not fit a signed literal. It must come back digit for digit, whereas
  // numbers in a summary go through a double and may be rounded.
  EXPECT_EQ(replyLine(host, selection, kInstance),
            toolValue(R"({"count":3,"ids":[9,-9223372036854775808,4]})"));

  // The tab now shows another document than the command started with.
  host.record(tab("other", {1}));
  // This snapshot has just been pushed, so its age cannot be the reason for the refusal: the
  // document "other" differs from the "doc" the command began with.
  EXPECT_EQ(replyLine(host, selection, kInstance), kNoSnapshot);

  // After the command its token is stale, whatever the last snapshot was.
  host.endCommand();
  EXPECT_EQ(replyLine(host, selection, kInstance), kNoSnapshot);

  // Two empty documents are equal.
  ASSERT_TRUE(host.beginCommand(tab("", {}), kOtherInstance).ok());
  // An empty selection is a proper answer with a count of 0, not a missing snapshot.
  EXPECT_EQ(replyLine(host, selection, kOtherInstance), toolValue(R"({"count":0,"ids":[]})"));
}

TEST(McpTools, StatusCopiesTheSummaryAndCountsTheSelection) {
  struct Case {
    const char* summary;  // JSON text, or nullptr for no summary
    std::string name;
    std::vector<std::int64_t> ids;
    std::string value;
  };
  // The count always comes from the snapshot's IDs: in the third case the summary says 99, but
  // three IDs give 3. The name works the other way round: one in the summary wins, even when it is
  // null, and the snapshot's name only fills a gap.
  const Case cases[] = {
      {nullptr, "", {}, R"({"name":"","selection_count":0})"},
      {nullptr, "Bridge <A&B>", {5}, R"({"name":"Bridge \u003cA\u0026B\u003e","selection_count":1})"},
      {R"({"name":null,"selection_count":99})", "Model", {1, 2, 3}, R"({"name":null,"selection_count":3})"},
      {R"({"name":"From summary"})", "Model", {}, R"({"name":"From summary","selection_count":0})"},
      // Only a member named exactly "name" keeps the snapshot's name out.
      {R"({"Name":"x"})", "Model", {}, R"({"Name":"x","name":"Model","selection_count":0})"},
      // Numbers are held as doubles and written in their shortest form;
      // nested objects come out sorted.
      {R"({"z":[1.0,2.50,1e2,-0.0,1E21,123456789012345678901],"a":{"y":"<","b":true},"levels":3})", "M", {7},
       R"({"a":{"b":true,"y":"\u003c"},"levels":3,"name":"M","selection_count":1,)"
       R"("z":[1,2.5,100,-0,1e+21,123456789012345680000]})"},
      // Of repeated members the later one counts.
      {R"({"k":1,"k":2})", "", {}, R"({"k":2,"name":"","selection_count":0})"},
  };
  // A fresh host for each case, so that no command or snapshot is left over from the case before.
  for (const Case& c : cases) {
    pluginHost host(catalogStore{});
    snapshot s = tab("doc", c.ids, c.name);
    if (c.summary != nullptr) {
      Result<json::Value> summary = json::parse(c.summary);
      ASSERT_TRUE(summary.ok()) << c.summary;
      s.Summary = std::move(summary).value();
    }
    ASSERT_TRUE(host.beginCommand(s, kInstance).ok());
    EXPECT_EQ(replyLine(host, call("tolmar_status", R"({"unused":1})"), kInstance), toolValue(c.value))
        << (c.summary ? c.summary : "no summary");
  }
}

TEST(McpTools, SelectArgumentsMustBeAnIDArray) {
  // No command runs here, so a list that is read properly ends in kUnavailable. That reply
  // therefore marks arguments that were accepted, while the other two mark those that were not.
  pluginHost host(catalogStore{});
  const std::string select = "tolmar_select_elements";
  // An ID must be written as a plain integer that fits 64 bits: 1.0 and 1e3 are refused although
  // they are whole, and 9223372036854775808 is one too large. Of repeated members the last
  // decides: [1] followed by [2.5] is unreadable, while [1.5] followed by null counts as no list
  // at all.
  const struct {
    std::string arguments;  // empty: the member is absent
    std::string reply;
  } cases[] = {
      {"", kBadIDs},
      {"[1]", kBadIDs},
      {R"("ids")", kBadIDs},
      {"1", kBadIDs},
      {"true", kBadIDs},
      {R"({"ids":[1.5]})", kBadIDs},
      {R"({"ids":[1e3]})", kBadIDs},
      {R"({"ids":[1.0]})", kBadIDs},
      {R"({"ids":[1E0]})", kBadIDs},
      {R"({"ids":"1"})", kBadIDs},
      {R"({"ids":1})", kBadIDs},
      {R"({"ids":{}})", kBadIDs},
      {R"({"ids":[1,null]})", kBadIDs},
      {R"({"ids":["1"]})", kBadIDs},
      {R"({"ids":[[1]]})", kBadIDs},
      {R"({"ids":[9223372036854775808]})", kBadIDs},
      {R"({"ids":[-9223372036854775809]})", kBadIDs},
      {R"({"ids":[1],"ids":[2.5]})", kBadIDs},
      // No list at all: handed on, and refused there.
      {"null", kNoList},
      {"{}", kNoList},
      {R"({"ids":null})", kNoList},
      {R"({"other":[1]})", kNoList},
      {R"({"ids":[1.5],"ids":null})", kNoList},
      // Read, and then refused because no command of this instance runs.
      {R"({"ids":[]})", kUnavailable},
      {R"({"IDS":[9223372036854775807,-9223372036854775808,-0],"extra":true})", kUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyLine(host, call(select, c.arguments), kInstance), c.reply) << c.arguments;
  }

  // The length limit belongs to selectElements: 100000 entries pass it.
  auto ids = [](std::size_t n) {
    std::string text = R"({"ids":[)";
    for (std::size_t i = 0; i < n; ++i) text += (i ? ",-" : "-") + std::to_string(i);
    return text + "]}";
  };
  EXPECT_EQ(replyLine(host, call(select, ids(100000)), kInstance), kUnavailable);
  EXPECT_EQ(replyLine(host, call(select, ids(100001)), kInstance), kNoList);
  // None of the refused calls may leave a request behind, or the page would be handed a selection
  // nobody waits for.
  EXPECT_EQ(host.pendingRequest(), std::nullopt);
}

// Drives the page's side of one selection request: waits for the request,
// pushes a snapshot to have it handed out, and returns that answer.
json::Value handOut(pluginHost& host, const snapshot& current) {
  // Real time, since the hand-moved clock stands still here. If no request turns up within 5
  // seconds the snapshot is pushed all the same, and the caller's check for an action_id then
  // fails instead of the test hanging in this loop.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!host.pendingRequest() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Pushing before the request is pending would give an answer without it, which is why the loop
  // above comes first.
  return host.record(current);
}

TEST(McpTools, SelectReturnsTheSelectionThePageReports) {
  auto clock = std::make_shared<handClock>();
  pluginHost host(catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), timingsOn(clock));
  ASSERT_TRUE(host.beginCommand(tab("doc", {1}), kInstance).ok());

  // The tool blocks until the page answers, so it runs on a thread of its own while this one plays
  // the page. It must be launch::async: a deferred call would start only at get(), after handOut
  // had waited in vain.
  auto asked = std::async(std::launch::async, [&] {
    return replyLine(host, call("tolmar_select_elements", R"({"ids":[7,8],"extra":true})"), kInstance);
  });
  json::Value answer = handOut(host, tab("doc", {1}));
  const json::Value* action = answer.find("action_id");
  ASSERT_NE(action, nullptr) << json::write(answer);
  EXPECT_EQ(json::write(*answer.find("select_ids")), "[7,8]");
  // The page managed only part of it; its report is the result.
  snapshot done = tab("doc", {7});
  // Sending the action_id back as Ack ties this snapshot to the request; handOut's push carried
  // the same document but no Ack, so it did not finish the call.
  done.Ack = action->asString();
  host.record(done);
  EXPECT_EQ(asked.get(), toolValue(R"({"count":1,"ids":[7]})"));

  // An empty list asks to clear the selection; the page's error text is the
  // tool failure, escaped like every other string.
  auto cleared = std::async(std::launch::async, [&] {
    // Member names are matched in any letter case, so "Ids" is read as "ids".
    return replyLine(host, call("tolmar_select_elements", R"({"Ids":[]})"), kInstance);
  });
  answer = handOut(host, tab("doc", {7}));
  // Must be looked up again: the earlier pointer led into the old answer, which the assignment has
  // replaced.
  action = answer.find("action_id");
  ASSERT_NE(action, nullptr) << json::write(answer);
  EXPECT_EQ(json::write(*answer.find("select_ids")), "[]");
  snapshot failed = tab("doc", {7});
  failed.Ack = action->asString();
  // The snapshot still lists element 7, but an error text takes precedence over the selection it
  // reports.
  failed.Error = "Element <7> & friends are locked";
  host.record(failed);
  EXPECT_EQ(cleared.get(), toolFailure("Element <7> & friends are locked"));
}

// A search through the endpoint: a wrong argument is a tool failure that says
// what to change; a right one is asked of the page and its answer returned.
TEST(McpTools, FindChecksItsArgumentsAndReturnsWhatThePageFound) {
  auto clock = std::make_shared<handClock>();
  pluginHost host(catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), timingsOn(clock));
  ASSERT_TRUE(host.beginCommand(tab("doc", {1}), kInstance).ok());
  // One past the largest limit. Unlike unreadable select arguments, which get an error reply, this
  // comes back as a failed tool result, and the check below shows that the page was not asked.
  EXPECT_EQ(replyLine(host, call("tolmar_find_elements", R"({"limit":1001})"), kInstance),
            toolFailure("\"limit\" must be an integer from 1 to 1000."));
  EXPECT_EQ(host.pendingRequest(), std::nullopt);

  auto asked = std::async(std::launch::async, [&] {
    return replyLine(host, call("tolmar_find_elements", R"({"text":"офис"})"), kInstance);
  });
  json::Value answer = handOut(host, tab("doc", {1}));
  const json::Value* action = answer.find("action_id");
  ASSERT_NE(action, nullptr) << json::write(answer);
  // The limit was not given, so its default of 100 is sent along; the absent kind and ids are left
  // out. The text reaches the page as it was typed, without being lowered.
  EXPECT_EQ(json::write(*answer.find("find")), R"({"limit":100,"text":"офис"})");
  snapshot done = tab("doc", {1});
  done.Ack = action->asString();
  done.Found = json::parse(R"({"title":"A & B","units":"mm","total":1,"elements":[{"id":5,"kind":"Room",)"
                           R"("name":"Офис","bounds":{"x":0,"y":0,"width":2,"height":3},"area":6}]})")
                   .value();
  host.record(done);
  // The page's members come back sorted, with "document" added, which its own answer did not hold.
  // The ampersand in the title is escaped, while the Cyrillic name stays as it is.
  EXPECT_EQ(asked.get(), toolValue(R"({"document":"doc","elements":[{"area":6,"bounds":{"height":3,"width":2,)"
                                   R"("x":0,"y":0},"id":5,"kind":"Room","name":"Офис"}],"title":"A \u0026 B",)"
                                   R"("total":1,"units":"mm"})"));
}

}  // namespace
}  // namespace tolmar
