// The archive opener and the machine identity as a user meets them, through
// the commands that open the archive.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/base/text.h"
#include "tests/e2e/service_env.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

// A command that opens the archive right after reading its options.
struct ArchiveCommand {
  std::vector<std::string> words;
  std::string flagSet;  // the option set's name
  std::string failure;  // the prefix of its open failure line
};

const std::vector<ArchiveCommand> kArchiveCommands = {
    {{"risks"}, "risks", "risks failed: open local store: "},
    {{"redactions", "list"}, "redactions list", "redactions failed: open local store: "},
};

// A command that loads or creates the machine identity of the data directory.
const std::vector<std::string> kIdentityCommand = {"doctor"};

// A command that holds the shared archive lock until its input ends.
const std::vector<std::string> kHoldingCommand = {"daemon", "archive-lock"};

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> With(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

class ArchiveTest : public ::testing::Test {
 protected:
  Env MakeEnv() const { return Env(tmp_ / "home"); }

  TempDir tmp_;
};

TEST_F(ArchiveTest, FlagErrorPrintsItsLineAndTheUsage) {
  const ArchiveCommand& cmd = kArchiveCommands.front();
  Result r = RunStrovia(With(cmd.words, {"--no-such-flag"}), MakeEnv());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -no-such-flag\nUsage of " +
                                cmd.flagSet + ":\n  -"))
      << r.err;
  EXPECT_NE(r.err.find("\n  -data-dir string\n"), std::string::npos) << r.err;
  EXPECT_FALSE(*base::Exists(tmp_ / "home/.strovia"));  // nothing opened
}

TEST_F(ArchiveTest, ExclusiveHolderRefusesTheCommand) {
  const ArchiveCommand& cmd = kArchiveCommands.front();
  const std::string d = tmp_ / "data";
  auto deletion = base::FileLock::TryExclusive(d + ".lifecycle.lock");
  ASSERT_TRUE(deletion.has_value());
  Result r = RunStrovia(With(cmd.words, {"--data-dir", d}), MakeEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, cmd.failure + "archive is in use by another Strovia process\n");
  EXPECT_FALSE(*base::Exists(d + "/strovia.db"));
}

TEST_F(ArchiveTest, SecondProcessCannotTakeTheExclusiveLockWhileACommandHoldsIt) {
  const std::string d = tmp_ / "data";
  // The archive exists already; the holder may be one that only locks it.
  Result opened = RunStrovia({"risks", "--data-dir", d}, MakeEnv());
  ASSERT_EQ(opened.status, 0) << opened.err;
  Process holder(With(kHoldingCommand, {"--data-dir", d}), MakeEnv());
  // Wait until the holder has the shared lock, read from the kernel's lock
  // table: probing with an exclusive lock could win the lock first.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SharedFlockHeld(d + ".lifecycle.lock"); }))
      << "the holder never took the archive lock";

  // Archive deletion stops the (fake) user service first, then cannot take
  // the archive.
  ServiceMachine machine(/*exec=*/false);
  const std::vector<std::string> deletion = {"daemon",
                                             "service",
                                             "uninstall",
                                             "--platform",
                                             "linux",
                                             "--delete-archive",
                                             "--confirm-delete-archive",
                                             "DELETE-LOCAL-ARCHIVE",
                                             "--data-dir",
                                             d};
  Result r = RunStrovia(deletion, machine.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "daemon service failed: archive is still in use after stopping capture: archive is in use by "
      "another Strovia process\n");
  EXPECT_TRUE(*base::Exists(d));
  holder.Wait();
  EXPECT_TRUE(base::FileLock::TryExclusive(d + ".lifecycle.lock").has_value());
}

TEST_F(ArchiveTest, SymlinkedParentIsRefusedAndTmpAccepted) {
  const ArchiveCommand& cmd = kArchiveCommands.front();
  ASSERT_TRUE(base::MkdirAll(tmp_ / "real").has_value());
  ASSERT_EQ(::symlink((tmp_ / "real").c_str(), (tmp_ / "link").c_str()), 0);
  Result refused = RunStrovia(With(cmd.words, {"--data-dir", tmp_ / "link/data"}), MakeEnv());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            cmd.failure + "data directory path contains symbolic link " + (tmp_ / "link") + "\n");
  EXPECT_FALSE(*base::Exists(tmp_ / "real/data"));

  std::string under_tmp = "/tmp/strovia-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(under_tmp.data()), nullptr);
  Result accepted = RunStrovia(With(cmd.words, {"--data-dir", under_tmp + "/data"}), MakeEnv());
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_TRUE(*base::Exists(under_tmp + "/data/strovia.db"));
  (void)base::RemoveAll(under_tmp);
}

TEST_F(ArchiveTest, PendingDeletionRefusesEveryArchiveCommand) {
  for (const auto& cmd : kArchiveCommands) {
    SCOPED_TRACE(Joined(cmd.words));
    TempDir t;
    ASSERT_TRUE(base::WriteFile(t / "data.deletion-pending", t / "data.deleting-41\n").has_value());
    Result r = RunStrovia(With(cmd.words, {"--data-dir", t / "data"}), Env(t / "home"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd.failure + "archive deletion requires recovery at " +
                         (t / "data.deleting-41") + "\n");
    EXPECT_FALSE(*base::Exists(t / "data"));

    // An interrupted deletion that left only its quarantine directory.
    TempDir q;
    ASSERT_TRUE(base::MkdirAll(q / "data.deleting-7").has_value());
    r = RunStrovia(With(cmd.words, {"--data-dir", q / "data"}), Env(q / "home"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd.failure + "archive deletion requires recovery at " +
                         (q / "data.deleting-7") + "\n");
  }
}

TEST_F(ArchiveTest, MachineIdentityCreatedPrivateAndKept) {
  const std::string d = tmp_ / "data";
  Result first = RunStrovia(With(kIdentityCommand, {"--data-dir", d}), MakeEnv());
  EXPECT_EQ(first.status, 0) << first.err;

  const std::string path = d + "/machine.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = *base::ReadFile(path);

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string hostname(base::TrimSpace(host));
  const std::string label = hostname.empty() ? "local-machine" : hostname;
  std::string id, got_label, got_host;
  ASSERT_TRUE(
      RE2::FullMatch(content,
                     "\\{\n"
                     "  \"id\": \"(machine_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                     "[0-9a-f]{12})\",\n"
                     "  \"label\": \"([^\"]*)\",\n"
                     "  \"hostname\": \"([^\"]*)\",\n"
                     "  \"created_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z\"\n"
                     "\\}\n",
                     &id, &got_label, &got_host))
      << content;
  EXPECT_EQ(got_label, label);
  EXPECT_EQ(got_host, hostname);

  Result second = RunStrovia(With(kIdentityCommand, {"--data-dir", d}), MakeEnv());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(*base::ReadFile(path), content);
  EXPECT_NE(second.out.find(id), std::string::npos) << second.out;
}

// The archive holds every secret as captured: its files are the owner's
// alone from the first command that writes them, and an archive that an
// earlier version left readable by others is narrowed when it is opened.
TEST_F(ArchiveTest, ArchiveFilesArePrivate) {
  const std::string d = tmp_ / "data";
  const std::string db = d + "/strovia.db";
  // Every regular file below the data directory, with its permission bits.
  auto modes = [&] {
    std::vector<std::pair<std::string, mode_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d)) {
      if (e.is_regular_file()) {
        struct stat st {};
        EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
        out.emplace_back(e.path(), st.st_mode & 0777);
      }
    }
    return out;
  };

  Result init = RunStrovia({"init", "--data-dir", d}, MakeEnv());
  ASSERT_EQ(init.status, 0) << init.err;
  for (const auto& [path, mode] : modes()) EXPECT_EQ(mode, 0600u) << path;

  Result imported = RunStrovia(
      {"import", "--source", "claude_code", "--path",
       std::string(STROVIA_TESTDATA_DIR) + "/share/claude-secret.jsonl", "--data-dir", d},
      MakeEnv());
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_TRUE(*base::Exists(db));
  for (const auto& [path, mode] : modes()) EXPECT_EQ(mode, 0600u) << path;

  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  Result opened = RunStrovia({"risks", "--data-dir", d}, MakeEnv());
  ASSERT_EQ(opened.status, 0) << opened.err;
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace strovia::e2e
