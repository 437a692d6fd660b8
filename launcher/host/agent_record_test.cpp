// Tests of the agents' discovery record: how it is written, which files a
// reader takes, and that removal takes only the record it wrote.
#include "host/agent_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalog/catalog_test_support.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using catalogtest::scratch;

constexpr const char* token = "0123456789abcdef0123456789abcdef";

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
  Result<agentRecordFile> written = writeAgentRecord(path, agentRecord{4242, 49261, token});
  ::umask(before);
  ASSERT_TRUE(written.ok()) << written.error().message();

  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.str("config/TOLMAR")), 0700u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string(R"({"pid":4242,"port":49261,"token":")") + token + "\"}\n");
  // Nothing but the record is left in the folder: the temporary name is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.str("config/TOLMAR"))) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"agent.json"});

  std::optional<agentRecord> read = readAgentRecord(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->pid, 4242);
  EXPECT_EQ(read->port, 49261);
  EXPECT_EQ(read->token, token);
}

TEST(AgentRecord, AReaderTakesOnlyAPrivateWellFormedRecord) {
  const std::string good = std::string(R"({"pid":77,"port":5000,"token":")") + token + "\"}";
  struct badCase {
    const char* why;
    std::string text;
    mode_t mode;
  };
  const badCase cases[] = {
      {"readable by others", good, 0644},
      {"readable by the group", good, 0640},
      {"executable", good, 0700},
      {"read-only for its owner", good, 0400},
      {"not JSON", "pid=77", 0600},
      {"not an object", "[77, 5000]", 0600},
      {"no token", R"({"pid":77,"port":5000})", 0600},
      {"short token", R"({"pid":77,"port":5000,"token":"0123"})", 0600},
      {"upper-case token", R"({"pid":77,"port":5000,"token":"0123456789ABCDEF0123456789ABCDEF"})", 0600},
      {"pid 0", std::string(R"({"pid":0,"port":5000,"token":")") + token + "\"}", 0600},
      {"port 0", std::string(R"({"pid":77,"port":0,"token":")") + token + "\"}", 0600},
      {"port too large", std::string(R"({"pid":77,"port":65536,"token":")") + token + "\"}", 0600},
      {"pid as text", std::string(R"({"pid":"77","port":5000,"token":")") + token + "\"}", 0600},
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
  writeFile(path, std::string(R"({"pid":77,"port":5000,"token":")") + token + "\"}", 0600);
  ASSERT_TRUE(readAgentRecord(path).has_value());
  ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
  EXPECT_FALSE(readAgentRecord(path).has_value());
}

TEST(AgentRecord, RemovalTakesOnlyTheRecordItWrote) {
  scratch dir;
  const std::string path = dir.str("agent.json");
  Result<agentRecordFile> mine = writeAgentRecord(path, agentRecord{1, 2, token});
  ASSERT_TRUE(mine.ok());
  // Another window wrote its record over this one meanwhile: it stays.
  Result<agentRecordFile> theirs = writeAgentRecord(path, agentRecord{3, 4, token});
  ASSERT_TRUE(theirs.ok());
  removeAgentRecord(path, *mine);
  ASSERT_TRUE(readAgentRecord(path).has_value());
  EXPECT_EQ(readAgentRecord(path)->pid, 3);
  removeAgentRecord(path, *theirs);
  EXPECT_FALSE(fs::exists(path));
  removeAgentRecord(path, *theirs);  // already gone: nothing to do
}

TEST(AgentRecord, AFailedWriteLeavesNothingBehind) {
  scratch dir;
  // The record's name is taken by a folder that rename cannot replace.
  const std::string path = dir.str("agent.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((path + "/inside").c_str(), 0700), 0);
  EXPECT_FALSE(writeAgentRecord(path, agentRecord{1, 2, token}).ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"agent.json"});
}

}  // namespace
}  // namespace tolmar
