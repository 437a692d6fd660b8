// The HTTP front in memory: arbitrary request bytes read from a
// beast::test::stream by the server's own request parser, with the limits
// and the steps of a connection of the editor web server (header, body,
// pipelined requests on one kept-alive connection), through `route` and
// `answerAPI` of the editor handler into the APIs over a real pluginHost as
// the process entry wires them (entry::apiHooksOf), and the answer
// serialized as the connection writes it.
//
// The first input byte sets the scene: its high bit picks the host (idle,
// or with a plugin command running whose instance token the seeds carry),
// its low seven bits the most bytes one read of the stream returns (0: all),
// so requests also arrive in pieces. The rest is the byte stream.
//
// Checked beyond the sanitizers: no answer ever carries a file from outside
// the editor folder; every answer is a valid status with a body length that
// matches; the running host keeps its command, the idle one stays idle.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "entry/run.h"
#include "fuzz_support.h"
#include "host/plugin_host.h"
#include "server/editor_handler.h"
#include "server/request_parser.h"

namespace {

using namespace tolmar;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using errorCode = boost::system::error_code;

constexpr std::string_view address = "127.0.0.1:49261";
constexpr std::string_view liveInstance = "0123456789abcdef0123456789abcdef";
constexpr std::string_view outsideSecret = "SECRET-OUTSIDE-THE-EDITOR-FOLDER";
constexpr std::size_t maxRequestsPerInput = 16;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_front_fuzz: %s\n", what);
    std::abort();
  }
}

std::string uiToken() { return std::string(32, 'a') + std::string(32, '0'); }

struct fixture {
  fuzz::scratchFolder dir{"tolmar-http-fuzz"};
  std::shared_ptr<pluginHost> idleHost, liveHost;
  std::unique_ptr<server::editorHandler> idle, live;
  std::shared_ptr<std::atomic<std::int64_t>> activity = std::make_shared<std::atomic<std::int64_t>>(0);

  fixture() {
    fuzz::hideSystemTools();
    const fs::path editor = dir.path() / "Editor";
    fuzz::writeFile(editor / "index.html", "<!doctype html><title>editor</title>");
    fuzz::writeFile(editor / "app.js", "console.log('editor');");
    fuzz::writeFile(editor / "mod.wasm", std::string("\0asm\1\0\0\0", 8));
    fuzz::writeFile(editor / "js" / "page.js", "export {};");
    fuzz::writeFile(editor / "data.bin", std::string(4096, 'd'));
    fuzz::writeFile(editor / "noext", "plain text without extension");
    // A sibling of the editor folder that no answer may ever reveal.
    fuzz::writeFile(dir.path() / "secret.txt", outsideSecret);
    fuzz::writeFile(dir.path() / "Editor.txt", outsideSecret);

    const fs::path sdk = dir.path() / "PluginSDK";
    fuzz::writeFile(sdk / "README.md", "# Guide\n");
    fuzz::writeFile(sdk / "plugin.schema.json", R"({"type":"object"})");
    fuzz::writePlugin(sdk / "rust", "starter");
    fuzz::writePlugin(sdk / "ExamplePlugin", "example");
    const fs::path registry = dir.path() / "Plugins";
    fuzz::writePlugin(registry / "alpha", "alpha");
    catalogStore store{sdk.string(), registry.string()};

    hostTimings timings;
    timings.selectionExpiry = std::chrono::milliseconds(0);
    timings.commandLimits.deadline = std::chrono::milliseconds(2000);
    timings.commandLimits.grace = std::chrono::milliseconds(200);
    idleHost = std::make_shared<pluginHost>(store, std::string(address), uiToken(), timings);
    liveHost = std::make_shared<pluginHost>(store, std::string(address), uiToken(), timings);
    snapshot s;
    s.Page = "tab-1";
    s.Document = "model.tlm";
    s.IDs = std::vector<std::int64_t>{1, 2};
    check(liveHost->beginCommand(s, std::string(liveInstance)).ok(), "command does not begin");

    auto unixNow = [] { return std::int64_t{1767225600}; };
    idle = std::make_unique<server::editorHandler>(std::string(address), entry::apiHooksOf(idleHost),
                                                   activity, editor.string(), unixNow);
    live = std::make_unique<server::editorHandler>(std::string(address), entry::apiHooksOf(liveHost),
                                                   activity, editor.string(), unixNow);
  }
};

fixture& world() {
  static fixture f;
  return f;
}

bool clientGone(const errorCode& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == net::error::connection_reset;
}

// The connection's last step before writing: the framing headers.
std::string serialize(server::Response& res, bool head, bool closeAfter) {
  const unsigned status = res.result_int();
  check(status >= 100 && status <= 599, "answer without a valid status");
  const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  res.erase(http::field::transfer_encoding);
  if (bodyless) {
    check(res.body().empty(), "a bodyless status with a body");
    res.erase(http::field::content_length);
  } else if (head) {
    if (res.find(http::field::content_length) == res.end()) res.content_length(res.body().size());
    res.body().clear();
  } else {
    res.content_length(res.body().size());
  }
  res.keep_alive(!closeAfter);
  std::ostringstream out;
  out << res;
  return out.str();
}

void answerError(http::status status, std::string_view message) {
  server::Response res;
  res.version(11);
  server::plainText(res, status, message);
  serialize(res, false, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fixture& f = world();
  const bool useLive = (data[0] & 0x80) != 0;
  const std::size_t readSize = data[0] & 0x7f;
  const server::editorHandler& handler = useLive ? *f.live : *f.idle;

  net::io_context ioc;
  beast::test::stream stream(ioc);
  if (readSize != 0) stream.read_size(readSize);
  stream.append(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  stream.close_remote();
  beast::flat_buffer buffer;

  for (std::size_t n = 0; n < maxRequestsPerInput; ++n) {
    server::requestParser parser;
    parser.header_limit(1u << 20);
    parser.body_limit(1u << 20);
    bool tooLarge = false;
    bool closeAfter = false;

    errorCode ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      tooLarge = closeAfter = true;
    } else if (ec == http::error::header_limit) {
      answerError(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      break;
    } else if (ec && clientGone(ec)) {
      break;
    } else if (ec) {
      answerError(http::status::bad_request, "400 Bad Request");
      break;
    } else {
      const server::Request& head = parser.get();
      if (head.find(http::field::transfer_encoding) != head.end() && !parser.chunked()) {
        answerError(http::status::bad_request, "400 Bad Request");
        break;
      }
      if (!parser.is_done()) {
        // As the connection does: the gate may refuse on the head alone, and
        // then the body is never read.
        server::Response refusal;
        refusal.version(11);
        if (auto target = handler.route(head, refusal)) {
          if (handler.refusesBeforeBody(server::ApiRequest{head, target->path, false}, refusal)) {
            const unsigned status = refusal.result_int();
            check(status == 403 || status == 405, "a refusal before the body that is not the gate's");
            (void)serialize(refusal, false, true);
            break;
          }
        }
        http::read(stream, buffer, parser, ec);
        if (ec && clientGone(ec)) break;
        if (ec) tooLarge = closeAfter = true;
      }
    }

    server::Request req = parser.release();
    if (tooLarge) req.body().clear();
    const bool isHead = req.method() == http::verb::head;
    if (!req.keep_alive()) closeAfter = true;
    server::Response res;
    res.version(11);
    if (auto target = handler.route(req, res)) {
      handler.answerAPI(server::ApiRequest{req, target->path, tooLarge}, *target, res);
    }
    const std::string answer = serialize(res, isHead, closeAfter);
    check(answer.find(outsideSecret) == std::string::npos, "a file from outside the editor folder was served");
    if (closeAfter) break;
  }

  check(f.liveHost->instanceMatches(liveInstance), "the running command ended");
  // An empty token matches only while no command runs: the idle host is
  // idle again whatever the input started.
  check(f.idleHost->viewFor("").instanceMatches, "the idle host was left busy");
  return 0;
}
