// "tolmar_status" on a snapshot whose summary has 100000 members: the whole
// reply (decoding the call, building the result from the summary, writing
// it) against boost::json building and writing the same object from the same
// summary text. Both grow linearly with the member count; a quadratic step
// would take seconds at this size.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "common/json/json.h"
#include "host/plugin_host.h"
#include "mcp/endpoint.h"

namespace {

using namespace tolmar;

constexpr std::string_view kInstance = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tolmar_status"}})";

const std::string& summaryText() {
  static const std::string text = [] {
    std::string s = "{";
    for (int i = 0; i < 100000; ++i) {
      if (i) s += ',';
      s += "\"member_" + std::to_string(i * 7919 % 100000) + "\":" + std::to_string(i);
    }
    s += '}';
    return s;
  }();
  return text;
}

void StatusReply(benchmark::State& state) {
  pluginHost host(catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'));
  snapshot s;
  s.Page = "tab-1";
  s.Document = "model.tlm";
  s.Name = "Model";
  s.IDs = std::vector<std::int64_t>{1, 2, 3};
  s.Summary = *json::parse(summaryText());
  if (!host.beginCommand(s, std::string(kInstance)).ok()) {
    state.SkipWithError("the command does not begin");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<json::Value> reply = mcp::handleMessage(host, kCall, kInstance);
    std::string line = json::write(*reply);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  if (bytes < summaryText().size()) state.SkipWithError("the reply lacks the summary");
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BoostJsonSameObject(benchmark::State& state) {
  const boost::json::value summary = boost::json::parse(summaryText());
  std::size_t bytes = 0;
  for (auto _ : state) {
    boost::json::object status;
    for (const auto& m : summary.as_object()) status.insert_or_assign(m.key(), m.value());
    status.insert_or_assign("name", "Model");
    status.insert_or_assign("selection_count", 3);
    std::string line = boost::json::serialize(status);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(StatusReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostJsonSameObject)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
