/*
 * Holds plugin manifests to their rules, from single identifiers, quoted text and program paths up
 * to whole manifests read from a folder and written back as JSON. The fixtures lay out a real
 * package folder in a scratch directory, and the tests compare exact error messages, so the
 * wording and the order of the checks are pinned as well as the outcome. The path tests reach
 * commandPath through a confinedRoot, while the manifest tests write tolmar.plugin.json and let
 * readPackage open the folder itself. Later cases swap folders or feed a pipe to show what a read
 * holds on to and where it stops.
 */
#include "catalog/manifest.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "catalog/catalog_test_support.h"

namespace tolmar {
namespace {

using namespace catalogtest;

// ---- Identifier rule ---------------------------------------------------------

TEST(ValidPackageID, FollowsTheIdentifierRule) {
  struct row {
    std::string id;
    bool valid;
  };
  // An id may have 96 characters but not 97. Separators stand inside an id, not at its ends, and
  // may meet there as in "a.-.b", though not as "..". The length passed with "a\0b" keeps the NUL
  // in the input; without it the string would end there and be the valid id "a".
  const row rows[] = {
      {"a", true},
      {"7", true},
      {"a.b_c-d9", true},
      {std::string(96, 'x'), true},
      {std::string(97, 'x'), false},
      {"", false},
      {"-a", false},
      {"a-", false},
      {".a", false},
      {"a.", false},
      {"_a", false},
      {"a_", false},
      {"a..b", false},  // the pattern alone would allow it
      {"a.-.b", true},
      {"Abc", false},
      {"a b", false},
      {"a\n", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9", false},
  };
  for (const row& r : rows) EXPECT_EQ(validPackageID(r.id), r.valid) << quoteText(r.id);
}

// ---- Quoting and blank text --------------------------------------------------

TEST(QuoteText, EscapesLikeTheCatalogMessagesNeed) {
  struct row {
    std::string in, out;
  };
  const row rows[] = {
      {"run", R"("run")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong "/"
      {"caf\xc3\xa9 \xd0\xb4\xd0\xb0", "\"caf\xc3\xa9 \xd0\xb4\xd0\xb0\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // printable above U+FFFF
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Not yet assigned: escaped, in the BMP and above it.
      {"\xcd\xb8", R"("\u0378")"},
      {"a\xcd\xb8\xcd\xb9" "b", R"("a\u0378\u0379b")"},
      {"\xf3\xa0\x82\x80", R"("\U000e0080")"},
      {"\xf0\xb1\x8d\x8b", R"("\U0003134b")"},
      // Assigned neighbours of those, and recent additions: kept as they are.
      {"\xcd\xb7\xcd\xba", "\"\xcd\xb7\xcd\xba\""},              // U+0377 U+037A
      {"\xf0\x9f\xab\xb8", "\"\xf0\x9f\xab\xb8\""},              // U+1FAF8
      {"\xf0\xb1\x8d\x90", "\"\xf0\xb1\x8d\x90\""},              // U+31350
      // Private use and noncharacters stay escaped.
      {"\xee\x80\x80\xef\xbf\xbe", R"("\ue000\ufffe")"},
  };
  for (const row& r : rows) EXPECT_EQ(quoteText(r.in), r.out);
}

TEST(IsBlank, RemovesUnicodeWhiteSpaceFromBothEnds) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank("   "));
  EXPECT_TRUE(isBlank("\t\r\n\v\f"));
  EXPECT_TRUE(isBlank("\xc2\xa0\xe3\x80\x80\xe2\x80\x83\xc2\x85"));  // no-break, ideographic, em space, NEL
  EXPECT_FALSE(isBlank(" a "));
  EXPECT_FALSE(isBlank("\xe2\x80\x8b"));  // zero width space is not white space
  // A byte that is not valid UTF-8 counts as content, so it makes the text not blank.
  EXPECT_FALSE(isBlank("\xff"));
}

// ---- Executable path rule ----------------------------------------------------

class CommandPath : public ::testing::TestWithParam<confinedRoot::resolver> {
 protected:
  // The modes pick the cases: 0644 has no execute bit at all, and 0610 has one for the group but
  // none for the owner. The sub folder gets its mode from chmod, which the umask does not touch,
  // so it surely has execute bits and can fail for its type alone.
  void SetUp() override {
    writeFile(dir.path() / "bin" / "tool", "#!/bin/sh\n", 0755);
    writeFile(dir.path() / "bin" / "plain", "x", 0644);
    writeFile(dir.path() / "bin" / "other", "x", 0701);
    writeFile(dir.path() / "bin" / "group", "x", 0610);
    fs::create_directories(dir.path() / "bin" / "sub");
    ::chmod((dir.path() / "bin" / "sub").c_str(), 0755);
    makeLink(dir.path() / "link", "bin");
    makeLink(dir.path() / "bin" / "alias", "tool");
    makeLink(dir.path() / "bin" / "dangling", "nowhere");
    makeFifo(dir.path() / "bin" / "pipe");
  }
  // Opens the folder anew with the resolver under test. A failure to open comes back as the
  // result's own error, so it shows up in the message comparison.
  Result<std::string> check(std::string_view exe) {
    auto root = confinedRoot::open(dir.str(), GetParam());
    if (!root) return root.error();
    return commandPath(*root, exe);
  }
  scratch dir;
};

TEST_P(CommandPath, RefusesBadForms) {
  // The form is judged on the text, not on where it leads: "bin//tool", "bin/./tool" and
  // "bin/../bin/tool" would all reach the real bin/tool and are still refused. The length 9 keeps
  // the NUL and what follows it in the string.
  const std::string bad[] = {"",         ".",          "./tool",      "bin//tool",
                             "bin/",     "/usr/bin/true", "../tool",  "bin\\tool",
                             "c:tool",   "bin/./tool", "bin/../bin/tool",
                             std::string("bin/to\0ol", 9), "bin/\xff"};
  for (const std::string& e : bad) {
    auto r = check(e);
    ASSERT_FALSE(r) << quoteText(e);
    EXPECT_EQ(r.error().message(), "invalid executable path " + quoteText(e));
  }
  // The loop builds its expectation with quoteText and would agree with any quoting, so one
  // message is spelled out in full.
  EXPECT_EQ(check("bin/\xff").error().message(), R"(invalid executable path "bin/\xff")");
}

// The message names the path up to and including the link, so "link/tool" is reported as "link"
// and not as the whole path.
TEST_P(CommandPath, RefusesSymbolicLinksInEveryPrefix) {
  EXPECT_EQ(check("link/tool").error().message(), "symbolic link in executable path: link");
  EXPECT_EQ(check("bin/alias").error().message(), "symbolic link in executable path: bin/alias");
  // The link is refused for itself before its target matters, so a missing target does not turn
  // this into a not-found error.
  EXPECT_EQ(check("bin/dangling").error().message(),
            "symbolic link in executable path: bin/dangling");
}

TEST_P(CommandPath, NeedsARegularFileWithAnExecuteBit) {
  const std::string denied = "missing executable permission or invalid program: ";
  EXPECT_EQ(check("bin/plain").error().message(), denied + "bin/plain");
  // On a folder the execute bits mean search permission, so they do not make it a program.
  EXPECT_EQ(check("bin/sub").error().message(), denied + "bin/sub");
  EXPECT_EQ(check("bin/pipe").error().message(), denied + "bin/pipe");
  auto ok = check("bin/other");
  ASSERT_TRUE(ok) << ok.error().message();
  // The result is the folder's path joined with the relative path, ready to be run from any
  // working directory.
  EXPECT_EQ(*ok, dir.str() + "/bin/other");
  // One execute bit of any class is enough, even where the owner has none; the rule reads the mode
  // and does not ask whether this user may run the file.
  EXPECT_TRUE(check("bin/group"));
  EXPECT_EQ(*check("bin/tool"), dir.str() + "/bin/tool");
}

TEST_P(CommandPath, PassesFileSystemErrorsThrough) {
  EXPECT_EQ(check("bin/missing").error().message(),
            "lstat " + dir.str() + "/bin/missing: no such file or directory");
  // Here bin/tool is a regular file used as a folder, which the system reports as "not a
  // directory" rather than as missing.
  EXPECT_EQ(check("bin/tool/x").error().message(),
            "lstat " + dir.str() + "/bin/tool/x: not a directory");
  // The form rule lets control characters through; the message stays one
  // line all the same.
  EXPECT_EQ(check("bin/mis\nsing\r\x1b").error().message(),
            "lstat " + dir.str() + "/bin/mis\\nsing\\r\\x1b: no such file or directory");
}

// Both resolvers run the same tests, so they have to agree on the messages as well as on what they
// accept.
INSTANTIATE_TEST_SUITE_P(Resolvers, CommandPath,
                         ::testing::Values(confinedRoot::resolver::automatic,
                                           confinedRoot::resolver::portable));

// ---- readPackage -------------------------------------------------------------

class ReadPackage : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir.path() / "bin" / "tool", "#!/bin/sh\n", 0755); }
  // Writes the manifest over the last one, so a whole table of rows can share one folder and its
  // bin/tool.
  Result<packageManifest> read(std::string_view manifest) {
    writeFile(dir.path() / "tolmar.plugin.json", manifest);
    return readPackage(dir.str());
  }
  // The ids run from c0 to c(n-1) and so never repeat; otherwise the list of 128 would fail as a
  // duplicate instead of showing that the upper bound is accepted.
  static std::string commands(std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ",";
      s += R"({"id":"c)" + std::to_string(i) + R"(","title":"T","executable":"bin/tool"})";
    }
    return s + "]";
  }
  // Supplies a valid head and closes the object. What is passed must be empty or begin with a
  // comma; an empty string gives a well-formed manifest that lacks its commands.
  static std::string with(std::string_view members) {
    return std::string(R"({"api_version":1,"id":"demo","name":"Demo","version":"1")") +
           std::string(members) + "}";
  }
  scratch dir;
};

TEST_F(ReadPackage, ChecksTheManifestInOrder) {
  const std::string cmd = R"(,"commands":[{"id":"run","title":"Run","executable":"bin/tool"}])";
  // One message covers the four head fields, so a row that expects it does not tell which of them
  // failed.
  const std::string head = "invalid plugin API version, id, name or version";
  struct row {
    std::string manifest;
    std::string error;  // empty: valid
  };
  // Type errors come from decoding, before any rule is applied, and 1.0 is not taken as an
  // integer. The head is checked before the commands: the row without version also lacks commands,
  // yet gets the head's message. "null" decodes to an empty manifest and fails there too. A
  // repeated id, a malformed id and a blank title share one message, which quotes the id.
  const row rows[] = {
      {with(cmd), ""},
      {"\xEF\xBB\xBF" + with(cmd), ""},
      {"null", head},
      {R"({"api_version":2,"id":"demo","name":"D","version":"1")" + cmd + "}", head},
      {R"({"api_version":"1","id":"demo","name":"D","version":"1")" + cmd + "}",
       R"(json: cannot read string into "api_version" of type integer)"},
      {R"({"api_version":1.0,"id":"demo","name":"D","version":"1")" + cmd + "}",
       R"(json: cannot read number 1.0 into "api_version" of type integer)"},
      {R"({"api_version":1,"id":"Demo","name":"D","version":"1")" + cmd + "}", head},
      {R"({"api_version":1,"id":"demo","name":"   ","version":"1")" + cmd + "}", head},
      {R"({"api_version":1,"id":"demo","name":"D","version":"\u00a0\u2003\t")" + cmd + "}", head},
      {R"({"api_version":1,"id":"demo","name":"D"})", head},
      {with(""), "expected 1 to 128 plugin commands"},
      {with(R"(,"commands":[])"), "expected 1 to 128 plugin commands"},
      {with(R"(,"commands":)" + commands(1)), ""},
      {with(R"(,"commands":)" + commands(128)), ""},
      {with(R"(,"commands":)" + commands(129)), "expected 1 to 128 plugin commands"},
      {with(R"(,"commands":{})"), R"(json: cannot read object into "commands" of type array of objects)"},
      {with(R"(,"commands":[{"id":"run","title":"A","executable":"bin/tool"},)"
            R"({"id":"run","title":"B","executable":"bin/tool"}])"),
       R"(duplicate or invalid plugin command "run")"},
      {with(R"(,"commands":[{"id":"Run","title":"A","executable":"bin/tool"}])"),
       R"(duplicate or invalid plugin command "Run")"},
      {with(R"(,"commands":[{"id":"r\u0001\"","title":"A","executable":"bin/tool"}])"),
       R"(duplicate or invalid plugin command "r\x01\"")"},
      {with(R"(,"commands":[{"id":"run","title":" \n","executable":"bin/tool"}])"),
       R"(duplicate or invalid plugin command "run")"},
      {with(R"(,"commands":[{"id":"run","title":"A","executable":"bin/tool","args":["a\u0000b"]}])"),
       "invalid command argument"},
      {with(R"(,"commands":[{"id":"run","title":"A","executable":"bin/../bin/tool"}])"),
       R"(invalid executable path "bin/../bin/tool")"},
      // "files" has the executable path's form; what it lists need not be
      // there yet (the installer looks).
      {with(cmd + R"(,"files":["index.js","node_modules","lib/a b.js"])"), ""},
      {with(cmd + R"(,"files":["../x"])"), R"(invalid path in files "../x")"},
      {with(cmd + R"(,"files":["/etc"])"), R"(invalid path in files "/etc")"},
      {with(cmd + R"(,"files":["a/./b"])"), R"(invalid path in files "a/./b")"},
      {with(cmd + R"(,"files":["lib/"])"), R"(invalid path in files "lib/")"},
      {with(cmd + R"(,"files":["c:x"])"), R"(invalid path in files "c:x")"},
      {with(cmd + R"(,"files":"index.js")"), R"(json: cannot read string into "files" of type array of strings)"},
      // The first failing command decides; later ones are not looked at.
      {with(R"(,"commands":[{"id":"a","title":"A","executable":"bin/x"},{"id":"a","title":""}])"),
       "lstat " + dir.str() + "/bin/x: no such file or directory"},
      // Unknown members are ignored, names match without regard to case, the
      // later of two equal names wins.
      {R"({"API_VERSION":1,"id":"x","Id":"y","id":"demo","Name":"D","version":"1","homepage":"h",)"
       R"("author":{"n":1},"commands":[{"ID":"run","Title":"A","executable":"bin/tool","extra":[]}]})",
       ""},
  };
  for (const row& r : rows) {
    auto m = read(r.manifest);
    if (r.error.empty()) {
      // The streamed part is evaluated after a failure only, so a manifest that was read is not
      // asked for its error.
      EXPECT_TRUE(m) << r.manifest << "\n" << m.error().message();
    } else {
      // Ends the test if a bad manifest was accepted, before the next line asks for an error that
      // is not there.
      ASSERT_FALSE(m) << r.manifest;
      EXPECT_EQ(m.error().message(), r.error) << r.manifest;
    }
  }
}

TEST_F(ReadPackage, ReturnsTheFields) {
  auto m = read(R"({"api_version":1,"id":"demo","name":"Demo","version":" 2.0 ","description":"d",)"
                R"("commands":[{"id":"run","title":"Run","executable":"bin/tool","args":["-v",""]}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->APIVersion, 1);
  EXPECT_EQ(m->ID, "demo");
  // White space counts when deciding whether the version is blank, but the value is kept as
  // written, spaces included.
  EXPECT_EQ(m->Version, " 2.0 ");
  EXPECT_EQ(m->Description, "d");
  ASSERT_EQ(m->Commands.size(), 1u);
  // An empty argument is a real argument and must keep its place in the list.
  EXPECT_EQ(m->Commands[0].Args, (std::vector<std::string>{"-v", ""}));
}

// The folder a manifest was read from is the one its caller goes on with,
// even once another folder has taken its path; a failed read hands none over.
TEST_F(ReadPackage, HandsOverTheFolderItRead) {
  writeFile(dir.path() / "tolmar.plugin.json",
            with(R"(,"commands":[{"id":"run","title":"Run","executable":"bin/tool"}])"));
  std::optional<confinedRoot> opened;
  ASSERT_TRUE(readPackage(dir.str(), &opened));
  ASSERT_TRUE(opened.has_value());
  // The opened folder moves away and a new one with an empty bin takes its path. Looking up
  // bin/tool by path would now fail, while the descriptor still leads to the folder that was read.
  fs::rename(dir.path(), dir.str() + ".moved");
  fs::create_directories(dir.path() / "bin");
  auto tool = commandPath(*opened, "bin/tool");
  // The original folder is put back before the result is judged, because the second half of the
  // test uses the same path.
  fs::remove_all(dir.path());
  fs::rename(dir.str() + ".moved", dir.path());
  EXPECT_TRUE(tool) << "the folder was opened again by its path";

  // The manifest has no commands, so the read fails after the folder could be opened; the caller's
  // optional must stay empty even then.
  std::optional<confinedRoot> none;
  writeFile(dir.path() / "tolmar.plugin.json", with(""));
  EXPECT_FALSE(readPackage(dir.str(), &none));
  EXPECT_FALSE(none.has_value());
}

TEST_F(ReadPackage, LimitsTheManifestSize) {
  std::string body = with(R"(,"commands":[{"id":"run","title":"Run","executable":"bin/tool"}])");
  // Spaces after the closing brace are valid JSON, so the padding changes the size and nothing
  // else. One more space then fails on size alone.
  std::string exact = body + std::string(maxManifestBytes - body.size(), ' ');
  // The padded length equals maxManifestBytes by construction, so this pins the limit itself to
  // 262144.
  ASSERT_EQ(exact.size(), 262144u);
  EXPECT_TRUE(read(exact));
  auto big = read(exact + " ");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid plugin manifest");
}

// A file that grows after it was looked at: the reader is fed by a pipe that
// delivers more than the size it was told to expect.
TEST(ReadUpTo, SeesAFileThatGrewPastTheLimit) {
  struct row {
    std::size_t expected, written;
    std::size_t got;
  };
  // The expected size is a hint and does not bound the read: told 10, the reader still returns all
  // 262144 bytes. It stops one byte past the limit, so 300000 written bytes give 262145, which is
  // enough to tell a file that is too long from one that just fits. A hint that is too large does
  // no harm either, since the end of the data ends the read.
  const row rows[] = {
      {10, 10, 10},
      {10, 262144, 262144},
      {10, 300000, 262145},
      {0, 262145, 262145},
      {262144, 5, 5},
  };
  // The reader stops early on purpose; the writer must not die of it.
  ::signal(SIGPIPE, SIG_IGN);
  for (const row& r : rows) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so writing this much before anyone reads could block for
    // ever. The writer therefore has its own thread, and closing its end afterwards is what gives
    // the reader an end of file.
    std::thread writer([&] {
      std::string data(r.written, 'x');
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
        if (n <= 0) break;  // the reader stopped early and closed its end
        off += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    auto bytes = readUpTo(fds[0], r.expected, maxManifestBytes, "pipe");
    ::close(fds[0]);
    // The read end has to be closed first: a writer blocked on a full pipe then gets an error and
    // returns, where joining earlier could hang. The join also has to come before the ASSERT
    // below, since leaving the loop with a joinable thread would terminate the process.
    writer.join();
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), r.got) << r.expected << " " << r.written;
  }
  // The last argument only names the source in messages; the descriptor -1 makes the read fail at
  // once.
  EXPECT_EQ(readUpTo(-1, 0, 10, "/x/tolmar.plugin.json").error().message(),
            "read /x/tolmar.plugin.json: bad file descriptor");
}

TEST_F(ReadPackage, RefusesManifestsThatAreNotRegularFiles) {
  // The link's target is a regular file in the same folder, so the refusal is about the link and
  // not about where it leads.
  writeFile(dir.path() / "real.json", manifestText("demo"));
  makeLink(dir.path() / "tolmar.plugin.json", "real.json");
  EXPECT_EQ(readPackage(dir.str()).error().message(), "invalid plugin manifest");
  fs::remove(dir.path() / "tolmar.plugin.json");
  // A named pipe must be refused without opening it (that would block).
  makeFifo(dir.path() / "tolmar.plugin.json");
  EXPECT_EQ(readPackage(dir.str()).error().message(), "invalid plugin manifest");
  fs::remove(dir.path() / "tolmar.plugin.json");
  // A file of the wrong kind gets the manifest message, but a missing one keeps the file system's
  // error, so callers can still tell the two apart.
  EXPECT_EQ(readPackage(dir.str()).error().message(),
            "lstat " + dir.str() + "/tolmar.plugin.json: no such file or directory");
}

TEST_F(ReadPackage, NeedsARealDirectory) {
  makePackage(dir.path() / "pkg", "demo");
  makeLink(dir.path() / "alias", dir.str("pkg"));
  writeFile(dir.path() / "file", "x");
  // Read directly, the package is accepted, so the alias below is refused for being a link.
  EXPECT_TRUE(readPackage(dir.str("pkg")));
  EXPECT_EQ(readPackage(dir.str("alias")).error().message(),
            "expected a package directory: " + dir.str("alias"));
  EXPECT_EQ(readPackage(dir.str("file")).error().message(),
            "expected a package directory: " + dir.str("file"));
  EXPECT_EQ(readPackage(dir.str("none")).error().message(),
            "lstat " + dir.str("none") + ": no such file or directory");
}

TEST_F(ReadPackage, PassesJsonErrorsThrough) {
  auto m = read(R"({"api_version":1,)");
  ASSERT_FALSE(m);
  // The expected text is taken from the parser, so this test holds whatever its wording is, as
  // long as nothing is added to it.
  EXPECT_EQ(m.error().message(), json::parse(R"({"api_version":1,)").error().message());
}

// ---- Written form ------------------------------------------------------------

TEST(ManifestRecord, KeepsDeclaredOrderAndLeavesOutEmptyOptionals) {
  packageManifest m;
  m.APIVersion = 1;
  m.ID = "demo";
  m.Name = "Demo <&>";
  m.Version = "1";
  // The commands are out of alphabetical order to show that theirs is kept, and "bin/../a" is a
  // path readPackage would refuse: writing a record checks nothing.
  m.Commands = {{"b", "B", "bin/b", {}}, {"a", "A", "bin/../a", {"x"}}};
  EXPECT_EQ(json::write(manifestRecord(m)),
            R"({"api_version":1,"id":"demo","name":"Demo \u003c\u0026\u003e","version":"1",)"
            R"("commands":[{"id":"b","title":"B","executable":"bin/b"},)"
            R"({"id":"a","title":"A","executable":"bin/../a","args":["x"]}]})");
  // Now the description is set and the one command with arguments is gone, so the two optional
  // members swap roles; the description has its place before the commands.
  m.Description = "about";
  m.Commands.resize(1);
  EXPECT_EQ(json::write(manifestRecord(m)),
            R"({"api_version":1,"id":"demo","name":"Demo \u003c\u0026\u003e","version":"1",)"
            R"("description":"about","commands":[{"id":"b","title":"B","executable":"bin/b"}]})");
}

}  // namespace
}  // namespace tolmar
