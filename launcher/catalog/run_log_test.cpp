// The run log: what one record holds, what never goes in, the cap, and
// writers that meet.
#include "catalog/run_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "catalog/catalog_store.h"
#include "catalog/catalog_test_support.h"

namespace tolmar {
namespace {

using namespace catalogtest;
using namespace std::chrono_literals;

// Doubles as the token the runner must hide: it goes into the command's environment and is later
// searched for in the raw log text.
constexpr std::string_view instance = "0123456789abcdef0123456789abcdef";

// Apart from the two arguments everything is fixed, so the written lines can be compared byte for
// byte and a record's size depends only on the lengths of its command and its standard error.
runRecord recordOf(std::string command, std::string standardError) {
  runRecord r;
  // The odd 250 ms at the end come back as ".250Z" in the expected lines, which shows that the
  // time is written to the millisecond.
  r.started = std::chrono::system_clock::time_point(1'767'225'600'250ms);  // 2026-01-01
  r.command = std::move(command);
  r.duration = 42ms;
  r.outcome = "exit status 0";
  r.standardError = std::move(standardError);
  return r;
}

// Splits on raw newlines only. A newline inside a captured text is written as the two characters
// \n, so one returned line is one record.
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunLog, OneLinePerRecordInAPrivateFolder) {
  scratch dir;
  const std::string logs = dir.str("conf/TOLMAR/Logs");
  // A log that does not exist yet is a success holding null, not an error, so the result can be
  // dereferenced here. The next check shows that asking did not make the folder.
  EXPECT_TRUE(lastRunRecord(logs, "demo")->isNull());
  EXPECT_FALSE(fs::exists(logs));

  // Two parents of the folder are missing at this point as well. The text has a newline in the
  // middle and the characters < & >, which come back escaped in the expected line.
  ASSERT_TRUE(appendRunLog(logs, "demo", recordOf("first", "line one\nline two <&>\n")));
  ASSERT_TRUE(appendRunLog(logs, "demo", recordOf("second", "")));
  EXPECT_EQ(modeOf(logs), 0700u);
  EXPECT_EQ(modeOf(fs::path(logs) / "demo.log"), 0600u);
  EXPECT_EQ(linesOf(fs::path(logs) / "demo.log"),
            (std::vector<std::string>{
                R"({"command":"first","duration_ms":42,"outcome":"exit status 0",)"
                R"("stderr":"line one\nline two \u003c\u0026\u003e\n","time":"2026-01-01T00:00:00.250Z"})",
                R"({"command":"second","duration_ms":42,"outcome":"exit status 0",)"
                R"("stderr":"","time":"2026-01-01T00:00:00.250Z"})"}));
  auto last = lastRunRecord(logs, "demo");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->find("command")->asString(), "second");
  // The folder exists by now, but this plugin has no file in it: still null, not an error.
  EXPECT_TRUE(lastRunRecord(logs, "other")->isNull());
}

TEST(RunLog, RefusesLinksAndBadNames) {
  scratch dir;
  const fs::path logs = dir.path() / "Logs";
  writeFile(dir.path() / "target", "keep");
  // The link sits where the log file belongs and points at a file with known content, so a write
  // through it would show in the check of that content below.
  makeLink(logs / "demo.log", dir.str("target"));
  EXPECT_FALSE(appendRunLog(logs.string(), "demo", recordOf("go", "x")));
  EXPECT_FALSE(lastRunRecord(logs.string(), "demo"));
  EXPECT_EQ(readFile(dir.path() / "target"), "keep");
  // Joined to the folder without a check, this id would name escape.log one level above Logs,
  // which is the path looked for next.
  EXPECT_FALSE(appendRunLog(logs.string(), "../escape", recordOf("go", "x")));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.log"));

  fs::create_directories(dir.path() / "real");
  // Here the log folder itself is the link. The append has to fail before it makes a file, so the
  // real folder stays empty.
  makeLink(dir.path() / "linked", dir.str("real"));
  EXPECT_FALSE(appendRunLog(dir.str("linked"), "demo", recordOf("go", "x")));
  EXPECT_TRUE(namesIn(dir.path() / "real").empty());
}

TEST(RunLog, DropsTheOldestWholeRecordsAtTheCap) {
  struct row {
    std::size_t cap, stderrBytes, records, kept;
  };
  // A record of `stderrBytes` letters takes that plus 106 bytes.
  const row rows[] = {
      {1000, 94, 50, 5},           // five records of 200 bytes fit exactly
      {1000, 95, 50, 4},           // one byte more each: only four
      {100, 500, 3, 1},            // the newest record stays even when larger than the cap
      {maxRunLogBytes, 131072, 12, 7},  // the real cap and the runner's largest capture
  };
  // With 106 bytes around the letters, 94 letters make 200 bytes and five records fill 1000. With
  // 95 letters five would take 1005, so four stay, at 804. At the real cap a record takes 131178
  // bytes: seven make 918246, while eight would make 1049424, past 1048576.
  for (const row& r : rows) {
    SCOPED_TRACE(r.cap);
    scratch dir;
    for (std::size_t i = 0; i < r.records; ++i) {
      // The letter changes with each record, so the text tells which records were kept and not
      // just how many.
      std::string err(r.stderrBytes, static_cast<char>('a' + i % 26));
      // The remainder keeps the command name at two characters. A name such as "c10" would make
      // later records one byte longer and spoil the exact fit of the first row.
      ASSERT_TRUE(appendRunLog(dir.str(), "demo", recordOf("c" + std::to_string(i % 10), err), r.cap));
    }
    const fs::path file = dir.path() / "demo.log";
    // When a single record is kept it may be larger than the cap by itself, as in the third row
    // with 606 bytes against 100, so the size is checked only for the other rows.
    if (r.kept > 1) {
      EXPECT_LE(fs::file_size(file), r.cap);
    }
    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), r.kept);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      auto v = json::parse(lines[k]);
      ASSERT_TRUE(v) << lines[k].substr(0, 80);
      std::size_t index = r.records - r.kept + k;
      EXPECT_EQ(v->find("stderr")->asString(), std::string(r.stderrBytes, static_cast<char>('a' + index % 26)));
    }
    // Nothing else may be left in the folder after the many trims, such as a half-made replacement
    // file.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"demo.log"});
  }
}

// A log far past the cap (written by something else, or by a version with
// another cap) answers with its newest record, and the next append keeps the
// newest records, not the oldest.
TEST(RunLog, ALargeLogIsReadAndTrimmedFromItsEnd) {
  scratch dir;
  std::string text;
  std::size_t count = 0;
  while (text.size() <= 9 * maxRunLogBytes) {
    text += json::write(runRecordJSON(recordOf("c" + std::to_string(count++), std::string(1000, 'x')))) + "\n";
  }
  writeFile(dir.path() / "demo.log", text, 0600);
  auto last = lastRunRecord(dir.str(), "demo");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->find("command")->asString(), "c" + std::to_string(count - 1));

  ASSERT_TRUE(appendRunLog(dir.str(), "demo", recordOf("newest", "")));
  EXPECT_LE(fs::file_size(dir.path() / "demo.log"), maxRunLogBytes);
  auto lines = linesOf(dir.path() / "demo.log");
  ASSERT_GT(lines.size(), 2u);
  for (const auto& line : lines) ASSERT_TRUE(json::parse(line)) << line.substr(0, 80);
  EXPECT_EQ(json::parse(lines[lines.size() - 2])->find("command")->asString(), "c" + std::to_string(count - 1));
  EXPECT_EQ(lastRunRecord(dir.str(), "demo")->find("command")->asString(), "newest");
}

// A record cut short (by a crash) is never read as the newest, and an append
// that fails part way leaves the file as it was.
TEST(RunLog, AHalfWrittenRecordIsNeverTheNewest) {
  scratch dir;
  const fs::path file = dir.path() / "demo.log";
  const std::string whole = json::write(runRecordJSON(recordOf("whole", "")));
  const std::string cut = json::write(runRecordJSON(recordOf("cut", "")));
  writeFile(file, whole + "\n" + cut.substr(0, cut.size() / 2), 0600);
  EXPECT_EQ(lastRunRecord(dir.str(), "demo")->find("command")->asString(), "whole");

  ASSERT_TRUE(appendRunLog(dir.str(), "demo", recordOf("after", "")));
  EXPECT_EQ(lastRunRecord(dir.str(), "demo")->find("command")->asString(), "after");

  const std::string before = readFile(file);
  auto failed = withSmallFileSizeLimit(
      [&] { return appendRunLog(dir.str(), "demo", recordOf("too big", std::string(2000, 'x'))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(lastRunRecord(dir.str(), "demo")->find("command")->asString(), "after");
}

// Each record takes 406 bytes, so only ten fit under the cap of 4096. With 200 appends from four
// threads nearly all of them have to trim, which makes the rewrites compete as well as the
// appends.
TEST(RunLog, WritersThatMeetKeepEveryRecordWhole) {
  scratch dir;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (void)appendRunLog(dir.str(), "demo", recordOf("w" + std::to_string(t), std::string(300, 'x')), 4096);
      }
    });
  }
  for (auto& w : writers) w.join();
  auto lines = linesOf(dir.path() / "demo.log");
  EXPECT_LE(fs::file_size(dir.path() / "demo.log"), 4096u);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(json::parse(line)) << line;
}

// ---- The runner writes it --------------------------------------------------------

class RunnerLog : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir.path() / "Plugins"); }
  // Plugin "demo", whose command "go" runs the shell `script`.
  void demoPlugin(std::string_view script) {
    const fs::path folder = dir.path() / "Plugins" / "demo";
    writeFile(folder / "tolmar.plugin.json",
              R"({"api_version":1,"id":"demo","name":"Demo","version":"1","commands":[{"id":"go","title":"T","executable":"tool"}]})");
    writeFile(folder / "tool", "#!/bin/sh\n" + std::string(script), 0755);
  }
  std::vector<std::string> lines() const { return linesOf(dir.path() / "Logs" / "demo.log"); }
  // Must stay declared before the store, whose initializer asks it for paths; members are built in
  // the order of their declaration.
  scratch dir;
  catalogStore store{dir.str("sdk"), dir.str("Plugins"), dir.str("Logs")};
};

TEST_F(RunnerLog, RecordsEveryFinishedRunWithoutTokenOrEnvironment) {
  // The script prints its own token to standard error on purpose. Standard output becomes the
  // answer and is not logged.
  demoPlugin("echo \"warning: token $TOLMAR_MCP_INSTANCE\" >&2\necho done\n");
  ASSERT_EQ(*store.run("demo", "go", instance, "http://127.0.0.1:1/mcp"), "done");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  // Duration and time vary from run to run, so only their form is checked. The doubled backslash
  // before the n matches the escaped newline as it stands in the file.
  const std::regex shape(
      R"(\{"command":"go","duration_ms":\d+,"outcome":"exit status 0",)"
      R"("stderr":"warning: token \[token\]\\n","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})");
  EXPECT_TRUE(std::regex_match(l[0], shape)) << l[0];
  const std::string all = readFile(dir.path() / "Logs" / "demo.log");
  for (std::string_view secret : {std::string_view(instance), std::string_view("127.0.0.1:1"),
                                  std::string_view("PATH=")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }

  // A failed run and one that cannot start are recorded too; a run refused
  // before anything started is not.
  writeFile(dir.path() / "Plugins" / "demo" / "tool", "#!/bin/sh\necho bad >&2\nexit 3\n", 0755);
  // The answer carries the trimmed text "bad", while the record checked below keeps the newline as
  // captured.
  EXPECT_EQ(store.run("demo", "go", instance, "").error().message(), "exit status 3: bad");
  // An unknown command is refused before the point where the runner writes its record, so the
  // count below stays at two.
  EXPECT_FALSE(store.run("demo", "nope", instance, ""));
  l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[1].find(R"("outcome":"exit status 3","stderr":"bad\n")"), std::string::npos) << l[1];
  auto last = lastRunRecord(store.logs, "demo");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->find("outcome")->asString(), "exit status 3");
}

TEST_F(RunnerLog, TheLimitsAreTheOutcome) {
  // The output comes from the shell itself at once; the deadline leaves a
  // loaded machine ample time to start the shell before it passes.
  demoPlugin("printf '" + std::string(200, 'e') + "' >&2\nsleep 30\n");
  runLimits limits;
  limits.deadline = 2s;
  limits.grace = 100ms;
  // The script writes 200 bytes, so this run passes both its output limit and its deadline. The
  // deadline is tested first and becomes the outcome.
  limits.captureBytes = 100;
  EXPECT_EQ(store.run("demo", "go", instance, "", limits).error().message(), "context deadline exceeded");
  auto last = lastRunRecord(store.logs, "demo");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->find("outcome")->asString(), "context deadline exceeded");
  // The error message leaves standard error out after a deadline, but the record still has it: the
  // first 100 bytes, as many as the limit keeps.
  EXPECT_EQ(last->find("stderr")->asString(), std::string(100, 'e'));
}

// The log keeps the first bytes of standard error as the command wrote them,
// up to the capture's cap, with every token cut out: one the cap cuts in two
// leaves none of its digits, however many tokens came before it.
TEST_F(RunnerLog, TheTokenGoesBeforeTheCap) {
  const std::string token = "$TOLMAR_MCP_INSTANCE";
  struct row {
    std::vector<std::string> written;  // in order; `token` stands for the token
    std::string logged;
    bool overflow;
  };
  const row rows[] = {
      // the cap falls after the token's sixteenth digit
      {{std::string(84, 'e'), token, "tail"}, std::string(84, 'e') + "[token]", true},
      // after its first: the cap then cuts "[token]"
      {{std::string(99, 'e'), token}, std::string(99, 'e') + "[", true},
      // the token ends at the cap exactly
      {{std::string(68, 'e'), token}, std::string(68, 'e') + "[token]", false},
      // a whole token first, which is shorter once cut out, then one that
      // begins at the cap
      {{token, std::string(68, 'e'), token}, "[token]" + std::string(68, 'e'), true},
  };
  runLimits limits;
  limits.captureBytes = 100;
  for (const row& r : rows) {
    SCOPED_TRACE(r.logged);
    fs::remove_all(dir.path() / "Logs");
    std::string script;
    for (const std::string& part : r.written) {
      script += part == token ? "printf '%s' \"$TOLMAR_MCP_INSTANCE\" >&2\n" : "printf '" + part + "' >&2\n";
    }
    demoPlugin(script);
    auto result = store.run("demo", "go", instance, "", limits);
    if (r.overflow) {
      EXPECT_EQ(result.error().message(), "plugin output exceeded 128 KiB");
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    auto last = lastRunRecord(store.logs, "demo");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->find("stderr")->asString(), r.logged);
    EXPECT_EQ(readFile(dir.path() / "Logs" / "demo.log").find(instance.substr(0, 8)), std::string::npos);
  }
}

}  // namespace
}  // namespace tolmar
