// An archive this process may not write: on a read-only mount (of its data
// directory, or of everything, its lock file included), a file of another
// account, a data directory without write permission. It is read
// as it is: search, pack, export and the MCP server's searches answer; a
// command that must write fails saying that the archive cannot be written
// and where, and doctor says the same.
//
// Root ignores permission bits, and the tests run as root in CI: the mount
// is a read-only bind mount in a private mount namespace (`unshare -rm`),
// and the other account is the unprivileged "nobody", which `setpriv` runs
// strovia as. Where either is not permitted (namespaces refused, the tests
// not run as root) that case skips, saying why.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kReadOnlySession[] = "3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr uid_t kNobodyUid = 65534;

enum class ReadOnlyWay {
  kReadOnlyMount,       // the data directory mounted read-only
  kReadOnlyMountOfAll,  // its parent, the lock file beside it included
  kAnotherAccountsFile,
  kDirectoryWithoutWrite,
};

struct ReadOnlyCase {
  std::string name;
  ReadOnlyWay way;
  std::string cause;  // what the refusal of a write names, after the archive's path
};

class ReadOnlyArchiveE2E : public ::testing::TestWithParam<ReadOnlyCase> {
 protected:
  void SetUp() override {
    const std::string transcript = tmp_ / ("t/" + std::string(kReadOnlySession) + ".jsonl");
    WriteText(transcript, ClaudeTranscript(kReadOnlySession, "quokka"));
    ASSERT_EQ(RunStrovia({"init", "--data-dir", d_}, env_).status, 0);
    Result imported = RunStrovia(
        {"import", "--source", "claude_code", "--path", transcript, "--data-dir", d_}, env_);
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    switch (GetParam().way) {
      case ReadOnlyWay::kReadOnlyMount:
      case ReadOnlyWay::kReadOnlyMountOfAll: {
        Result probe =
            RunProgram("/usr/bin/unshare",
                       {"-rm", "sh", "-c", "mount -o bind,ro \"$0\" \"$0\"", mounted()}, env_);
        if (probe.status != 0) {
          GTEST_SKIP() << "no read-only bind mount in a private namespace here (unshare -rm): "
                       << probe.err;
        }
        break;
      }
      case ReadOnlyWay::kAnotherAccountsFile:
      case ReadOnlyWay::kDirectoryWithoutWrite:
        if (::geteuid() != 0) {
          if (GetParam().way == ReadOnlyWay::kAnotherAccountsFile) {
            GTEST_SKIP() << "only root can give the archive to another account here";
          }
          ASSERT_EQ(::chmod(d_.c_str(), 0555), 0);
          break;
        }
        // The data directory, its lock and the place of the export are
        // nobody's; the archive is root's, readable by anyone, or nobody's
        // in a directory nobody may not write.
        ASSERT_EQ(::mkdir((tmp_ / "home").c_str(), 0755) == 0 || errno == EEXIST, true);
        for (const std::string& path : {tmp_.path(), tmp_ / "home", out_tmp_.path()}) {
          ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
        }
        for (const std::string& path : {d_, d_ + ".lifecycle.lock", out_}) {
          ASSERT_EQ(::chown(path.c_str(), kNobodyUid, kNobodyUid), 0) << path;
        }
        for (const std::string name : {"strovia.db", "machine.json", "sources.json"}) {
          const std::string path = d_ + "/" + name;
          if (::access(path.c_str(), F_OK) != 0) continue;
          if (GetParam().way == ReadOnlyWay::kAnotherAccountsFile) {
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
          } else {
            ASSERT_EQ(::chown(path.c_str(), kNobodyUid, kNobodyUid), 0) << path;
          }
        }
        if (GetParam().way == ReadOnlyWay::kDirectoryWithoutWrite) {
          ASSERT_EQ(::chmod(d_.c_str(), 0555), 0);
        }
        break;
    }
  }

  void TearDown() override { (void)::chmod(d_.c_str(), 0755); }  // for the removal

  // strovia with `args`, the archive made unwritable the case's way.
  Result Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    std::string program = STROVIA_BINARY;
    switch (GetParam().way) {
      case ReadOnlyWay::kReadOnlyMount:
      case ReadOnlyWay::kReadOnlyMountOfAll:
        program = "/usr/bin/unshare";
        argv = {"-rm",     "sh",
                "-c",      "mount -o bind,ro \"$0\" \"$0\" || exit 97; exec \"$@\"",
                mounted(), STROVIA_BINARY};
        break;
      case ReadOnlyWay::kAnotherAccountsFile:
      case ReadOnlyWay::kDirectoryWithoutWrite:
        if (::geteuid() == 0) {
          program = "/usr/bin/setpriv";
          argv = {"--reuid=65534", "--regid=65534", "--clear-groups", STROVIA_BINARY};
        }
        break;
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(program, argv, env_);
  }

  // What a read-only mount covers.
  std::string mounted() const {
    return GetParam().way == ReadOnlyWay::kReadOnlyMountOfAll ? tmp_.path() : d_;
  }

  TempDir tmp_;
  TempDir out_tmp_;  // never under a read-only mount
  const std::string d_ = tmp_ / "data";
  const std::string out_ = out_tmp_ / "out";
  const Env env_ = Env(tmp_ / "home");
};

TEST_P(ReadOnlyArchiveE2E, IsReadAsItIsAndWritesSayItCannotBeWritten) {
  const std::string hit = std::string("claude_code:") + kReadOnlySession;
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string shows;
  } reads[] = {
      {"search", {"search", "quokka", "--data-dir", d_}, hit + " "},
      {"pack", {"pack", "quokka", "--data-dir", d_}, "# Continuation Pack"},
      {"export", {"export", "--data-dir", d_, "--out", out_}, "sessions=1 "},
      {"mcp search",
       {"mcp", "call", "search_sessions", R"({"query":"quokka"})", "--data-dir", d_},
       hit},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    Result got = Run(r.args);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_THAT(got.out, HasSubstr(r.shows));
  }

  const std::string cause = GetParam().cause;
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string prefix;
  } writes[] = {
      {"import",
       {"import", "--source", "claude_code", "--path", tmp_ / "t", "--data-dir", d_},
       "import failed: "},
      {"mcp note",
       {"mcp", "call", "capture_note", R"({"note":"deploy checklist"})", "--data-dir", d_},
       "mcp failed: "},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    Result got = Run(w.args);
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_THAT(got.err, StartsWith(w.prefix));
    EXPECT_THAT(got.err, HasSubstr(cause + "\n"));
    EXPECT_THAT(got.err, ::testing::Not(HasSubstr("unable to open database file")));
    EXPECT_THAT(got.err, ::testing::Not(HasSubstr("attempt to write a readonly database")));
  }
  EXPECT_EQ(QueryText(d_ + "/strovia.db", "SELECT COUNT(*) FROM sessions"), "1");
}

TEST_P(ReadOnlyArchiveE2E, DoctorSaysTheArchiveIsNotWritableAndWhere) {
  const std::string cause = GetParam().cause;
  Result doctor = Run({"doctor", "--data-dir", d_});
  EXPECT_EQ(doctor.status, 1) << doctor.out;
  EXPECT_THAT(doctor.out,
              StartsWith("data dir: ok (" + d_ + ")\narchive: cannot open (open local store: "));
  EXPECT_THAT(doctor.out, HasSubstr(cause + ")\n"));
  EXPECT_THAT(doctor.err, StartsWith("doctor failed: open local store: "));
  EXPECT_THAT(doctor.err, HasSubstr(cause + "\n"));

  if (GetParam().way != ReadOnlyWay::kReadOnlyMount &&
      GetParam().way != ReadOnlyWay::kReadOnlyMountOfAll) {
    return;
  }
  // The same archive, writable again, opens as before.
  Result after = RunStrovia({"doctor", "--data-dir", d_}, env_);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("\narchive: ok (" + d_ + "/strovia.db)\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReadOnlyArchiveE2E,
    ::testing::Values(ReadOnlyCase{"ReadOnlyMount", ReadOnlyWay::kReadOnlyMount,
                                   "is not writable (read-only file system)"},
                      ReadOnlyCase{"ReadOnlyMountOfAll", ReadOnlyWay::kReadOnlyMountOfAll,
                                   "is not writable (read-only file system)"},
                      ReadOnlyCase{"AnotherAccountsFile", ReadOnlyWay::kAnotherAccountsFile,
                                   "is not writable (permission denied)"},
                      ReadOnlyCase{"DirectoryWithoutWrite", ReadOnlyWay::kDirectoryWithoutWrite,
                                   "is not writable (permission denied)"}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace strovia::e2e
