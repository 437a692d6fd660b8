// redirectPage: a small HTML file in a fresh private folder that replaces its
// location with the editor URL.
//
// The editor URL carries the UI token, and a browser's command line is
// visible to every local user; so the browser is given this page's file://
// address instead. The folder is made with mode 0700 and the file with 0600
// (created exclusively, never through a link). Both are removed when the
// object is destroyed. Not shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/base/thread_annotations.h"

namespace tolmar::window {

class redirectPage {
 public:
  // Writes the page for `url` under `parent` (empty: $TMPDIR or /tmp).
  static Result<redirectPage> create(std::string_view url, std::string parent = {});

  redirectPage(redirectPage&& other) noexcept;
  redirectPage& operator=(redirectPage&& other) noexcept;
  redirectPage(const redirectPage&) = delete;
  redirectPage& operator=(const redirectPage&) = delete;
  ~redirectPage();

  const std::string& folder() const { return folder_; }
  const std::string& file() const { return file_; }
  // "file://" and the file's path, percent-encoded where needed.
  std::string address() const;

 private:
  redirectPage() = default;
  void remove();
  std::string folder_;
  std::string file_;
};

// The redirect page from the window's opening until the editor has used the
// token: `drop` removes it (on the first request that passes the UI-token
// gate, and on every way out of the launcher); a page kept after the drop is
// removed at once. Any thread.
class redirectHolder {
 public:
  void keep(redirectPage page);
  void drop();
  bool holding() const;

 private:
  mutable Mutex mu_;
  std::optional<redirectPage> page_ TOLMAR_GUARDED_BY(mu_);
  bool dropped_ TOLMAR_GUARDED_BY(mu_) = false;
};

// The page's HTML for `url`: the URL is written as a JSON-style string
// literal with "<", ">" and "&" escaped, so no URL can end the script.
std::string redirectHTML(std::string_view url);

}  // namespace tolmar::window
