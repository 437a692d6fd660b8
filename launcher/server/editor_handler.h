// editorHandler: the fixed series of checks every request of the editor web
// server passes, then the editor plugin API or the editor page's files.
//
// The handler only reads what it was made with, except the last-activity
// stamp, which it writes with atomic stores; it is called concurrently from
// any number of connections. Requests that the plugin API claims may block
// for minutes, so the server asks `route` first (fast, on its I/O thread) and
// runs `answerAPI` on an API thread that the request has to itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/file_server.h"
#include "server/http.h"
#include "server/url_path.h"

namespace tolmar::server {

class editorHandler {
 public:
  // The API that claims "/mcp" and "/__tolmar_plugins/…"; the process entry
  // wires in the plugin host's, tests a fake.
  struct apiHooks {
    std::function<bool(std::string_view path)> claims;
    std::function<bool(const ApiRequest&, Response&)> answer;
    // Optional: the API's checks on the request head alone; true when they
    // answered (refused) it, so that its body is never read.
    std::function<bool(const ApiRequest&, Response&)> refusesBeforeBody = nullptr;
  };

  editorHandler(std::string address, apiHooks api, std::shared_ptr<std::atomic<std::int64_t>> lastActivity,
                std::string editorFolder, std::function<std::int64_t()> unixNow = nullptr);

  // Steps up to the API offer; the target is parsed here, once. A target:
  // `res` carries the security headers and the request goes, with that
  // target, to `answerAPI`. None: `res` is complete.
  std::optional<requestTarget> route(const Request& req, Response& res) const;

  // For a request that `route` sent to the API and whose body has not been
  // read: true when the API refuses it on its head alone; `res` then holds
  // the refusal.
  bool refusesBeforeBody(const ApiRequest& req, Response& res) const;

  // The API's answer; when the API declines after all, the file rules.
  void answerAPI(const ApiRequest& req, const requestTarget& target, Response& res) const;

  // Both at once, on the calling thread (for tests and simple callers).
  void handle(const Request& req, bool bodyTooLarge, Response& res) const;

  const std::string& address() const { return address_; }
  std::int64_t lastActivity() const { return lastActivity_->load(); }

 private:
  // The editor page's files, for what the API did not claim.
  void serveEditorFiles(const Request& req, const requestTarget& target, Response& res) const;

  std::string address_;
  apiHooks api_;
  std::shared_ptr<std::atomic<std::int64_t>> lastActivity_;
  fileServer files_;
  std::function<std::int64_t()> unixNow_;
};

}  // namespace tolmar::server
