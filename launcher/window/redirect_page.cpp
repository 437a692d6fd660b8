/*
 * Writes a one-script HTML page into a folder of its own and removes both when the owning object
 * goes. A page is built step by step: folder first, then the file, then its contents. Both paths
 * are stored before the file is opened, so a later failure cleans up through the destructor.
 * Moving hands the paths over and leaves the source empty, so one object at a time owns the files.
 * The holder adds a mutex and a flag that is never reset, which settles the race between keeping a
 * page and dropping it.
 */
#include "window/redirect_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace tolmar::window {

std::string redirectHTML(std::string_view url) {
  std::string literal = "\"";
  for (unsigned char c : url) {
    switch (c) {
      case '"': literal += "\\\""; break;
      case '\\': literal += "\\\\"; break;
      case '<': literal += "\\u003c"; break;
      case '>': literal += "\\u003e"; break;
      case '&': literal += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          literal += buf;
        } else {
          literal.push_back(static_cast<char>(c));
        }
    }
  }
  literal += "\"";
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>TOLMAR</title>"
         "<script>location.replace(" + literal + ");</script></head><body></body></html>\n";
}

Result<redirectPage> redirectPage::create(std::string_view url, std::string parent) {
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  std::string tmpl = parent + "/tolmar-window-XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::fromErrno("mkdir", tmpl, errno);
  redirectPage page;
  page.folder_ = tmpl;
  page.file_ = tmpl + "/tolmar.html";

  platform::uniqueFd fd(::open(page.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::fromErrno("open", page.file_, errno);
  const std::string html = redirectHTML(url);
  if (auto r = platform::writeAll(fd.get(), html, page.file_); !r) return r.error();
  // The descriptor is released first so that it is not closed twice. The result of close counts
  // because a delayed write error may show up only here.
  if (::close(fd.release()) != 0) return Error::fromErrno("close", page.file_, errno);
  return page;
}

redirectPage::redirectPage(redirectPage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

redirectPage& redirectPage::operator=(redirectPage&& other) noexcept {
  if (this != &other) {
    // Files already owned are removed first, since their paths are overwritten next.
    remove();
    folder_ = std::exchange(other.folder_, {});
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

redirectPage::~redirectPage() { remove(); }

void redirectPage::remove() {
  // The file goes before the folder because rmdir removes only an empty one.
  if (!file_.empty()) ::unlink(file_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  file_.clear();
  folder_.clear();
}

void redirectHolder::keep(redirectPage page) {
  MutexLock lock(mu_);
  if (!dropped_) page_ = std::move(page);
  // else `page` goes (and its files with it) as this returns
}

void redirectHolder::drop() {
  MutexLock lock(mu_);
  dropped_ = true;
  page_.reset();
}

bool redirectHolder::holding() const {
  MutexLock lock(mu_);
  return page_.has_value();
}

std::string redirectPage::address() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : file_) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first: a space, 0x20, becomes %20.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace tolmar::window
