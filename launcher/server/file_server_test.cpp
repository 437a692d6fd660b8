// The file server's held descriptors: whatever happens to a file between two
// requests, an answer from a held descriptor is the answer a fresh open of
// the path gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "server/file_server.h"
#include "tests/support/scratch_folder.h"

namespace tolmar::server {
namespace {

namespace fs = std::filesystem;

// As if every file had been changed long enough ago to be held.
std::int64_t muchLater() { return static_cast<std::int64_t>(::time(nullptr)) + 3600; }

// What a client would see of a response. The defaulted comparison covers the status, the body and
// the headers with their order, so two answers are equal only if all of it agrees.
struct answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool operator==(const answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const answer& a) {
  os << a.status << " [";
  for (const auto& [name, value] : a.fields) os << name << ": " << value << "; ";
  return os << "] " << a.body;
}

// Calls the server directly, with no network, as an HTTP/1.1 GET (the 11). A null `held` forces a
// fresh open. `path` must be one that `parseTarget` accepts.
answer serve(const fileServer& files, const std::string& path, heldFiles* held) {
  Request req{http::verb::get, path, 11};
  auto target = parseTarget(path);
  Response res;
  files.serve(req, *target, res, held);
  answer a{res.result_int(), {}, res.body()};
  for (const auto& f : res) a.fields.emplace_back(f.name_string(), f.value());
  return a;
}

void check(int rc, const char* what) {
  if (rc != 0) testkit::fixtureFailed(what);
}

struct change {
  const char* what;
  std::string path;  // the URL path asked for before and after
  std::function<void(const fs::path& editor)> make;
};

// A change that puts a link to `target` where a.txt was.
std::function<void(const fs::path&)> linkInPlaceOfA(std::string target) {
  // The target is captured by value because the returned function runs after this one has ended.
  return [target](const fs::path& e) {
    fs::remove(e / "a.txt");
    fs::create_symlink(target, e / "a.txt");
  };
}

// Each change starts from a new folder and an empty held set. The file is served until it is held,
// then changed, and the answers are compared with those of a server that holds nothing.
TEST(HeldFiles, AnswerAsAFreshOpenOfThePathAfterEveryChange) {
  const std::vector<change> changes = {
      {"nothing", "/a.txt", [](const fs::path&) {}},
      {"replaced by a rename", "/a.txt",
       [](const fs::path& e) {
         testkit::writeFile(e / "a.new", "second, longer version");
         fs::rename(e / "a.new", e / "a.txt");
       }},
      {"rewritten in place, same size and time", "/a.txt",
       [](const fs::path& e) {
         struct stat before {};
         check(::stat((e / "a.txt").c_str(), &before), "stat");
         // As long as "first version", 13 bytes, and the modification time is put back below, so
         // neither shows the rewrite. The inode stays the same, so a held descriptor reads the new
         // bytes too.
         testkit::writeFile(e / "a.txt", "FIRST VERSION");
         utimbuf t{before.st_atime, before.st_mtime};
         check(::utime((e / "a.txt").c_str(), &t), "utime");
       }},
      {"only its time changed", "/a.txt",
       [](const fs::path& e) {
         utimbuf t{1600000000, 1600000000};
         check(::utime((e / "a.txt").c_str(), &t), "utime");
       }},
      {"removed", "/a.txt", [](const fs::path& e) { fs::remove(e / "a.txt"); }},
      {"made unreadable", "/a.txt", [](const fs::path& e) { fs::permissions(e / "a.txt", fs::perms::none); }},
      {"replaced by a link to another file", "/a.txt", linkInPlaceOfA("b.txt")},
      {"replaced by a link to a folder", "/a.txt", linkInPlaceOfA("sub")},
      {"replaced by a dangling link", "/a.txt", linkInPlaceOfA("nowhere")},
      {"replaced by a link to itself", "/a.txt", linkInPlaceOfA("a.txt")},
      {"replaced by a folder", "/a.txt",
       [](const fs::path& e) {
         fs::remove(e / "a.txt");
         fs::create_directory(e / "a.txt");
       }},
      {"replaced by a named pipe", "/a.txt",
       [](const fs::path& e) {
         fs::remove(e / "a.txt");
         // Opening a pipe for reading waits for a writer unless O_NONBLOCK is set; without it the
         // request would hang here.
         check(::mkfifo((e / "a.txt").c_str(), 0644), "mkfifo");
       }},
      {"its folder replaced", "/sub/c.txt",
       [](const fs::path& e) {
         fs::rename(e / "sub", e / "old");
         testkit::writeFile(e / "sub" / "c.txt", "another c");
       }},
      {"its folder replaced by a link", "/sub/c.txt",
       [](const fs::path& e) {
         fs::rename(e / "sub", e / "old");
         fs::create_symlink("other", e / "sub");
       }},
      {"its folder made unsearchable", "/sub/c.txt",
       [](const fs::path& e) { fs::permissions(e / "sub", fs::perms::owner_read); }},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    testkit::scratchFolder folder{"tolmar-held"};
    const fs::path editor = folder / "Editor";
    testkit::writeFile(editor / "a.txt", "first version");
    testkit::writeFile(editor / "b.txt", "the b file");
    testkit::writeFile(editor / "sub" / "c.txt", "the c file");
    testkit::writeFile(editor / "other" / "c.txt", "c in other");
    const fileServer files(editor.string(), true);
    // The files were written a moment ago; a clock an hour ahead gets them past the two-second
    // rule of `keep`.
    heldFiles held(muchLater);

    const answer first = serve(files, c.path, &held);
    ASSERT_EQ(first.status, 200u) << first;
    // Makes sure the later requests start from a held descriptor; otherwise the test could pass
    // with nothing held at all.
    ASSERT_TRUE(held.holds(editor.string() + c.path));
    EXPECT_EQ(serve(files, c.path, &held), first);

    c.make(editor);
    const answer fresh = serve(fileServer(editor.string(), true), c.path, nullptr);
    EXPECT_EQ(serve(files, c.path, &held), fresh);
    // Asked twice because the first request may drop the entry and keep the newly opened file,
    // which then serves the second.
    EXPECT_EQ(serve(files, c.path, &held), fresh);
  }
}

// Tries `keep` directly on both sides of each limit with a chosen clock, then sends five files
// through one set by way of `serve`.
TEST(HeldFiles, OnlySmallRegularFilesUnchangedForTwoSecondsAreHeldAFewAtATime) {
  testkit::scratchFolder folder{"tolmar-held"};
  for (const char* name : {"1", "2", "3", "4", "5"}) testkit::writeFile(folder / name, name);
  testkit::writeFile(folder / "large", "");
  fs::resize_file(folder / "large", heldFiles::largest + 1);
  testkit::writeFile(folder / "limit", "");
  fs::resize_file(folder / "limit", heldFiles::largest);

  struct case_ {
    std::string name;
    std::int64_t secondsAfterChange;
    bool held;
  };
  // The empty name is the folder itself, refused because it is not a regular file. The others test
  // the limits: 1 second against 2, and 1048576 bytes against 1048577.
  const std::vector<case_> cases = {
      {"1", 0, false}, {"1", 1, false}, {"1", 2, true}, {"limit", 2, true}, {"large", 2, false}, {"", 2, false},
  };
  // The clock as seen from the file's last change.
  static std::int64_t now = 0;
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.secondsAfterChange) + " s");
    const std::string path = (folder / c.name).string();
    platform::uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    now = static_cast<std::int64_t>(st.st_ctime) + c.secondsAfterChange;
    // The constructor takes a plain function pointer, so the lambda may capture nothing and `now`
    // has to be static.
    heldFiles held([] { return now; });
    const bool took = held.keep(path, fd.get(), st);
    // A descriptor that was taken is closed by `held`; if `fd` kept it too, it would be closed
    // twice.
    if (took) fd.release();
    EXPECT_EQ(took, c.held);
    EXPECT_EQ(held.holds(path), c.held);
  }

  // A connection holds the last few files it was served.
  const fileServer files(folder.str(), false);
  heldFiles held(muchLater);
  // The first four files fill the four slots; "5" finds none free and replaces "1".
  for (const char* name : {"1", "2", "3", "4", "5"}) {
    EXPECT_EQ(serve(files, std::string("/") + name, &held).body, name);
  }
  int holding = 0;
  for (const char* name : {"1", "2", "3", "4", "5"}) holding += held.holds(folder.str(name)) ? 1 : 0;
  EXPECT_EQ(holding, static_cast<int>(heldFiles::slots));
  EXPECT_TRUE(held.holds(folder.str("5")));
}

// There are 256 / 4 + 8 = 72 connections with four files each, so 288 offers meet a cap of 256. If
// nothing was held before, the first 64 connections fill it and the last 8 hold nothing, yet still
// get the right bodies through plain opens.
TEST(HeldFiles, AllConnectionsTogetherHoldAtMostTheirCapAndLetGoWhenTheyEnd) {
  testkit::scratchFolder folder{"tolmar-held"};
  const int before = heldFiles::heldInProcess();
  const fileServer files(folder.str(), false);
  std::vector<std::unique_ptr<heldFiles>> connections;
  for (int i = 0; i < heldFiles::processCap / 4 + 8; ++i) {
    connections.push_back(std::make_unique<heldFiles>(muchLater));
    for (const char* name : {"1", "2", "3", "4"}) {
      if (i == 0) testkit::writeFile(folder / name, name);
      EXPECT_EQ(serve(files, std::string("/") + name, connections.back().get()).body, name);
    }
  }
  EXPECT_EQ(heldFiles::heldInProcess(), heldFiles::processCap);
  EXPECT_FALSE(connections.back()->holds(folder.str("1")));
  connections.clear();
  EXPECT_EQ(heldFiles::heldInProcess(), before);
}

}  // namespace
}  // namespace tolmar::server
