// The file server on entries that are not plain files: links, folders,
// named pipes and files it may not read. Each is answered as what the path
// leads to now, and a named pipe never stalls the answer.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "server/file_server.h"
#include "tests/support/scratch_folder.h"

namespace tolmar::server {
namespace {

namespace fs = std::filesystem;

// Runs one GET through `files` directly, without a socket or connection; 11 is Beast's number for
// HTTP/1.1. The path must be one that parseTarget accepts, because the result is dereferenced
// unchecked.
Response serve(const fileServer& files, const std::string& path) {
  Request req{http::verb::get, path, 11};
  auto target = parseTarget(path);
  Response res;
  files.serve(req, *target, res);
  return res;
}

// For C calls that return 0 on success, so a failed set-up step is reported as such and not as a
// wrong answer of the server.
void check(int rc, const char* what) {
  if (rc != 0) testkit::fixtureFailed(what);
}

TEST(FileServer, AnswersEachEntryAsWhatItsPathLeadsTo) {
  struct entry {
    const char* what;
    // Runs once b.txt and other/c.txt exist. Link targets are relative, so they resolve from the
    // folder that holds the link: "b.txt" leads to the editor folder's own b.txt.
    std::function<void(const fs::path& editor)> make;  // makes "a.txt" or "sub"
    std::string path;
    unsigned status;
    // The whole body, including the line feed that ends a plain-text error.
    std::string body;
  };
  const std::vector<entry> entries = {
      {"a link to another file", [](const fs::path& e) { fs::create_symlink("b.txt", e / "a.txt"); }, "/a.txt",
       200, "the b file"},
      {"a link to a folder", [](const fs::path& e) { fs::create_symlink("other", e / "a.txt"); }, "/a.txt", 404,
       "404 page not found\n"},
      {"a dangling link", [](const fs::path& e) { fs::create_symlink("nowhere", e / "a.txt"); }, "/a.txt", 404,
       "404 page not found\n"},
      {"a link to itself", [](const fs::path& e) { fs::create_symlink("a.txt", e / "a.txt"); }, "/a.txt", 404,
       "404 page not found\n"},
      {"a folder", [](const fs::path& e) { fs::create_directory(e / "a.txt"); }, "/a.txt", 404,
       "404 page not found\n"},
      {"a named pipe", [](const fs::path& e) { check(::mkfifo((e / "a.txt").c_str(), 0644), "mkfifo"); }, "/a.txt",
       404, "404 page not found\n"},
      {"a file in a linked folder", [](const fs::path& e) { fs::create_symlink("other", e / "sub"); },
       "/sub/c.txt", 200, "c in other"},
      {"a file in an unsearchable folder",
       [](const fs::path& e) {
         // The file has to be written first: without the search permission, nothing can be created
         // or opened inside the folder, even though its names can still be listed.
         testkit::writeFile(e / "sub" / "c.txt", "the c file");
         fs::permissions(e / "sub", fs::perms::owner_read);
       },
       "/sub/c.txt", 403, "403 Forbidden\n"},
      {"an unreadable file",
       [](const fs::path& e) {
         testkit::writeFile(e / "a.txt", "secret");
         fs::permissions(e / "a.txt", fs::perms::none);
       },
       "/a.txt", 403, "403 Forbidden\n"},
  };
  for (const entry& e : entries) {
    SCOPED_TRACE(e.what);
    if (e.status == 403 && ::geteuid() == 0) continue;  // root reads every file
    // A new folder for each entry, since most of them make the same "a.txt".
    testkit::scratchFolder folder{"tolmar-files"};
    const fs::path editor = folder / "Editor";
    testkit::writeFile(editor / "b.txt", "the b file");
    testkit::writeFile(editor / "other" / "c.txt", "c in other");
    e.make(editor);
    const Response res = serve(fileServer(editor.string(), true), e.path);
    // EXPECT rather than ASSERT, so a mismatch still reaches the permission reset below and the
    // remaining entries.
    EXPECT_EQ(res.result_int(), e.status);
    EXPECT_EQ(res.body(), e.body);
    // The scratch folder must be removable again.
    if (fs::exists(editor / "sub")) fs::permissions(editor / "sub", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace tolmar::server
