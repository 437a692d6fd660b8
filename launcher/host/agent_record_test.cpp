// Tests of the agents' discovery record: how it is written, which files a
// reader takes, and that removal takes only the record it wrote.
#include "host/agent_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalog/catalog_test_support.h"
#include "platform/platform.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using catalogtest::scratch;

constexpr const char* token = "0123456789abcdef0123456789abcdef";
constexpr const char* proof = "fedcba9876543210fedcba9876543210";

// A record of {pid, start, port} with the two secrets above.
agentRecord recordOf(std::int64_t pid, std::uint64_t started, std::uint16_t port) {
  return agentRecord{pid, started, port, token, proof};
}

// The text of a record whose members are `members` followed by the two
// secrets.
std::string textOf(const std::string& members, const std::string& tokenText = token,
                   const std::string& proofText = proof) {
  return "{" + members + R"(,"token":")" + tokenText + R"(","proof":")" + proofText + "\"}";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

TEST(AgentRecord, LiesBesideTheRegistry) {
  EXPECT_EQ(agentRecordPath(catalogStore{"/b/sdk", "/home/u/.config/TOLMAR/Plugins"}),
            "/home/u/.config/TOLMAR/agent.json");
}

TEST(AgentRecord, IsWrittenPrivatelyAndReadBack) {
  scratch dir;
  const std::string path = dir.str("config/TOLMAR/agent.json");
  // A wide umask must not widen the record or its folder.
  const mode_t before = ::umask(0);
  Result<agentRecordFile> written = writeAgentRecord(path, recordOf(4242, 987654321, 49261));
  ::umask(before);
  ASSERT_TRUE(written.ok()) << written.error().message();

  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.str("config/TOLMAR")), 0700u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string(R"({"pid":4242,"port":49261,"proof":")") + proof + R"(","started":987654321,"token":")" +
                      token + "\"}\n");
  // Nothing but the record is left in the folder: the temporary name is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.str("config/TOLMAR"))) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"agent.json"});

  std::optional<agentRecord> read = readAgentRecord(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->pid, 4242);
  EXPECT_EQ(read->started, 987654321u);
  EXPECT_EQ(read->port, 49261);
  EXPECT_EQ(read->token, token);
  EXPECT_EQ(read->proof, proof);
}

TEST(AgentRecord, AReaderTakesOnlyAPrivateWellFormedRecord) {
  const std::string good = textOf(R"("pid":77,"started":0,"port":5000)");
  struct badCase {
    const char* why;
    std::string text;
    mode_t mode;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const badCase cases[] = {
      {"readable by others", good, 0644},
      {"readable by the group", good, 0640},
      {"executable", good, 0700},
      {"read-only for its owner", good, 0400},
      {"not JSON", "pid=77", 0600},
      {"not an object", "[77, 5000]", 0600},
      {"no token", R"({"pid":77,"started":0,"port":5000,"proof":")" + std::string(proof) + "\"}", 0600},
      {"no proof", R"({"pid":77,"started":0,"port":5000,"token":")" + std::string(token) + "\"}", 0600},
      {"no start", textOf(R"("pid":77,"port":5000)"), 0600},
      {"short token", textOf(R"("pid":77,"started":0,"port":5000)", "0123"), 0600},
      {"upper-case token", textOf(R"("pid":77,"started":0,"port":5000)", upper), 0600},
      {"short proof", textOf(R"("pid":77,"started":0,"port":5000)", token, "0123"), 0600},
      {"upper-case proof", textOf(R"("pid":77,"started":0,"port":5000)", token, upper), 0600},
      {"pid 0", textOf(R"("pid":0,"started":0,"port":5000)"), 0600},
      {"negative start", textOf(R"("pid":77,"started":-1,"port":5000)"), 0600},
      {"port 0", textOf(R"("pid":77,"started":0,"port":0)"), 0600},
      {"port too large", textOf(R"("pid":77,"started":0,"port":65536)"), 0600},
      {"pid as text", textOf(R"("pid":"77","started":0,"port":5000)"), 0600},
      {"larger than a record", good + std::string(5000, ' '), 0600},
  };
  scratch dir;
  const std::string path = dir.str("agent.json");
  writeFile(path, good, 0600);
  ASSERT_TRUE(readAgentRecord(path).has_value()) << "the well-formed record itself";
  for (const badCase& c : cases) {
    ::unlink(path.c_str());
    writeFile(path, c.text, c.mode);
    EXPECT_FALSE(readAgentRecord(path).has_value()) << c.why;
  }

  // A link to a good record, a folder, and nothing at all.
  const std::string real = dir.str("real.json");
  writeFile(real, good, 0600);
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  EXPECT_FALSE(readAgentRecord(path).has_value()) << "symbolic link";
  ::unlink(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(readAgentRecord(path).has_value()) << "folder";
  ::rmdir(path.c_str());
  EXPECT_FALSE(readAgentRecord(path).has_value()) << "missing";
}

TEST(AgentRecord, ARecordOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  scratch dir;
  const std::string path = dir.str("agent.json");
  writeFile(path, textOf(R"("pid":77,"started":0,"port":5000)"), 0600);
  ASSERT_TRUE(readAgentRecord(path).has_value());
  ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
  EXPECT_FALSE(readAgentRecord(path).has_value());
}

TEST(AgentRecord, RemovalTakesOnlyTheRecordItWrote) {
  scratch dir;
  const std::string path = dir.str("agent.json");
  Result<agentRecordFile> mine = writeAgentRecord(path, recordOf(1, 0, 2));
  ASSERT_TRUE(mine.ok());
  // Another window wrote its record over this one meanwhile: it stays.
  Result<agentRecordFile> theirs = writeAgentRecord(path, recordOf(3, 0, 4));
  ASSERT_TRUE(theirs.ok());
  removeAgentRecord(path, *mine);
  ASSERT_TRUE(readAgentRecord(path).has_value());
  EXPECT_EQ(readAgentRecord(path)->pid, 3);
  removeAgentRecord(path, *theirs);
  EXPECT_FALSE(fs::exists(path));
  removeAgentRecord(path, *theirs);  // already gone: nothing to do
}

// A process id that names a running process, with a start that is not its
// own: the id of a window that has ended, taken by another process.
TEST(AgentRecord, AWindowLivesOnlyAsTheProcessThatStartedWhenTheRecordSays) {
  const std::optional<std::uint64_t> started = platform::processStartTime(::getpid());
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(windowAlive(recordOf(::getpid(), *started, 49261)));
  EXPECT_FALSE(windowAlive(recordOf(::getpid(), *started + 1, 49261))) << "its id taken by another process";
  EXPECT_FALSE(windowAlive(recordOf(std::int64_t{1} << 40, *started, 49261))) << "no such process";
}

TEST(AgentRecord, AStartingLauncherRemovesOnlyTheRecordOfAWindowThatIsGone) {
  scratch dir;
  const std::string path = dir.str("agent.json");
  const std::uint64_t started = *platform::processStartTime(::getpid());
  ASSERT_TRUE(writeAgentRecord(path, recordOf(::getpid(), started, 49261)).ok());
  removeStaleAgentRecord(path);
  EXPECT_TRUE(readAgentRecord(path).has_value()) << "a live window's record stays";

  ASSERT_TRUE(writeAgentRecord(path, recordOf(::getpid(), started + 1, 49261)).ok());
  removeStaleAgentRecord(path);
  EXPECT_FALSE(fs::exists(path)) << "the record of a window whose id another process took";

  // What cannot be read as a record is not the starting launcher's to judge.
  writeFile(path, textOf(R"("pid":77,"started":0,"port":5000)"), 0644);
  removeStaleAgentRecord(path);
  EXPECT_TRUE(fs::exists(path));
}

TEST(AgentRecord, AFailedWriteLeavesNothingBehind) {
  scratch dir;
  // The record's name is taken by a folder that rename cannot replace.
  const std::string path = dir.str("agent.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((path + "/inside").c_str(), 0700), 0);
  EXPECT_FALSE(writeAgentRecord(path, recordOf(1, 0, 2)).ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"agent.json"});
}

}  // namespace
}  // namespace tolmar
