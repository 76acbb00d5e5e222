#include "cli/internal/cli/sync_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/cli/setup_backup_command.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/test_support.h"
#include "cli/internal/daemon/daemon_loop.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/machine/history.h"
#include "core/machine/identity.h"
#include "core/setupbackup/bundle.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(SplitReviewChoicesTest, TrimsAndDropsEmptyPiecesKeepingOrderAndRepeats) {
  EXPECT_THAT(splitReviewChoices(""), IsEmpty());
  EXPECT_THAT(splitReviewChoices(" , ,,"), IsEmpty());
  EXPECT_THAT(splitReviewChoices(" b , a,,b ,"), ElementsAre("b", "a", "b"));
}

TEST(EnabledSourceRootsTest, SkipsDisabledSourcesAndExpandsTheHome) {
  clibase::testing::ScopedEnv home("HOME", "/home/ada");
  auto source = [](std::string type, std::string root, std::optional<bool> enabled) {
    capture::LocalSource s;
    s.SourceType = std::move(type);
    s.RootPath = std::move(root);
    s.Enabled = enabled;
    return s;
  };
  std::vector<capture::LocalSource> sources = {
      source("codex", "~/.codex/sessions", std::nullopt),
      source("pi", "/srv/pi", false),
      source("claude_code", "/srv/claude", true),
      source("cline", "~", std::nullopt),
  };
  EXPECT_THAT(enabledSourceRoots(sources),
              ElementsAre("/home/ada/.codex/sessions", "/srv/claude", "/home/ada"));
}

// The review lists every captured chat with its title and project path:
// captured text, printed redacted as search prints it.
TEST(SyncEnableReviewTest, PrintsTitlesAndProjectsRedacted) {
  clibase::testing::TempDir dir;
  clibase::testing::ScopedEnv home("HOME", dir.path());
  const std::string data_dir = dir.path() + "/data";
  const std::string stripe = "sk_live_R7kQ2mX9vL4tN8wP3sY6zB1c";
  const std::string aws = "AKIAQX7T3MZP5LW2RB4K";
  {
    ASSERT_TRUE(base::MkdirAll(data_dir, 0700).has_value());
    auto store = sqlite::Store::Open(data_dir + "/strovia.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession("s1");
    in.Session.Title = "Rotate keys " + stripe;
    in.Session.ProjectPath = "/work/deploy " + aws + " app";
    ASSERT_TRUE(sqlite::ImportSession(**store, in).has_value());
  }
  const testsupport::Captured got =
      testsupport::RunCaptured([&](std::ostream& out, std::ostream& err) {
        return cli::Run({"sync", "enable", "--data-dir", data_dir}, out, err);
      });
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("- s1: source=codex title=\"Rotate keys [REDACTED:stripe_key]\" "
                                 "project=/work/deploy [REDACTED:aws_access_key] app\n"));
  EXPECT_THAT(got.out, Not(HasSubstr(stripe.substr(8))));
  EXPECT_THAT(got.out, Not(HasSubstr(aws.substr(4))));
}

setupbackup::File FileOf(const std::string& path, const std::string& data) {
  return setupbackup::File{.Path = path,
                           .Data = setupbackup::Bytes(data),
                           .Checksum = setupbackup::Hash(data),
                           .Size = static_cast<int64_t>(data.size()),
                           .Mode = 0600};
}

TEST(ScanSetupBundleTest, NamesFileAndRuleWithACountButNeverTheSecret) {
  const std::string key = "ghp_" + std::string("0123456789abcdefghijABCDEFGHIJ012345");
  setupbackup::Bundle bundle;
  bundle.Version = 1;
  bundle.Agent = "claude";
  bundle.Files = {FileOf("CLAUDE.md", "# rules\nbe kind\n"),
                  FileOf("settings.json", R"({"a":")" + key + R"(","b":")" + key + R"("})")};
  const std::vector<SetupSecretFinding> found = scanSetupBundle(bundle);
  ASSERT_FALSE(found.empty());
  int64_t matches = 0;
  for (const SetupSecretFinding& f : found) {
    EXPECT_EQ(f.Path, "settings.json");
    EXPECT_FALSE(f.RuleID.empty());
    EXPECT_FALSE(f.Severity.empty());
    matches += f.Count;
  }
  // Each key is one match of some rule; a rule met twice is listed once.
  EXPECT_EQ(matches, 2);
  auto text = json::Marshal(found);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, Not(HasSubstr("0123456789abcdef")));
}

// The line of the named command's output that starts with `prefix`, with
// its line feed; empty when there is none.
std::string LineOf(const std::vector<std::string>& command, const std::string& data_dir,
                   const std::string& prefix) {
  std::vector<std::string> args = command;
  args.insert(args.end(), {"--data-dir", data_dir});
  const testsupport::Captured got = testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return cli::Run(args, out, err); });
  EXPECT_EQ(got.status, 0) << got.err;
  const size_t at = got.out.rfind("\n" + prefix);
  if (at == std::string::npos) return "";
  return got.out.substr(at + 1, got.out.find('\n', at + 1) - at);
}

// A machine id that another copy of the data directory backs up under too:
// `sync status` gives the cause and the way out as doctor does, and leaves
// the daemon's other errors to doctor.
TEST(SyncStatusTest, SaysWhatDoctorSaysOfAMachineIDAnotherCopySharesToo) {
  clibase::testing::TempDir dir;
  clibase::testing::ScopedEnv home("HOME", dir.path());
  clibase::testing::ScopedEnv backend("STROVIA_CREDENTIALS_BACKEND", "file");
  const std::string data_dir = dir.path() + "/data";
  auto health = [&](const std::string& code) {
    auto archive = lifecycle::openCLIStore(data_dir);
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    ASSERT_TRUE(daemon::writeDaemonHealth(archive->store(), base::Now(), "running", "",
                                          {{"artifact_sync_last_error", code}}, {}));
    ASSERT_TRUE(archive->Close());
  };
  const std::vector<std::string> doctor = {"doctor"}, status = {"sync", "status"};
  const std::string error = "artifact sync last error: ";

  EXPECT_EQ(LineOf(status, data_dir, error), "");
  health("idempotency_conflict");
  const std::string conflict = LineOf(doctor, data_dir, error);
  // A refused key alone says nothing of another copy: most often the ledger
  // lost what the cloud holds.
  EXPECT_THAT(conflict, HasSubstr("asks the cloud what it holds of this machine"));
  EXPECT_THAT(conflict, Not(HasSubstr("another copy")));
  EXPECT_EQ(LineOf(status, data_dir, error), conflict);
  health("quota_exceeded");
  EXPECT_EQ(LineOf(doctor, data_dir, error), error + "quota_exceeded\n");
  EXPECT_EQ(LineOf(status, data_dir, error), "");

  // Found, the copy waits and says how to go on; the id stays.
  const std::string shared = machine::LoadOrCreate(data_dir)->ID;
  ASSERT_TRUE(machine::RecordSecondCopy(data_dir, shared, base::Now()));
  health("machine_id_shared");
  EXPECT_THAT(LineOf(doctor, data_dir, error), HasSubstr("this copy's uploads wait until strovia "
                                                         "login gives it an id of its own"));
  EXPECT_EQ(LineOf(status, data_dir, error), LineOf(doctor, data_dir, error));
  const std::string found = "machine identity: another copy of this data directory backs up as ";
  EXPECT_THAT(LineOf(doctor, data_dir, found), HasSubstr(shared + " too (found "));
  EXPECT_THAT(LineOf(doctor, data_dir, found), HasSubstr("sign it in with strovia login"));
  EXPECT_EQ(LineOf(status, data_dir, found), LineOf(doctor, data_dir, found));
  EXPECT_EQ(machine::LoadOrCreate(data_dir)->ID, shared);

  auto fresh = machine::ReplaceSharedID(data_dir, shared, machine::kReasonSharedID);
  ASSERT_TRUE(fresh) << fresh.error().message();
  health("machine_id_shared");
  EXPECT_EQ(LineOf(status, data_dir, error), LineOf(doctor, data_dir, error));
  const std::string replaced = "machine identity: new id since ";
  const std::string told = LineOf(doctor, data_dir, replaced);
  EXPECT_THAT(told, HasSubstr("backs up as " + shared + " too, so this one backs up as " +
                              fresh->ID + " from now on; sign it in with strovia login"));
  EXPECT_EQ(LineOf(status, data_dir, replaced), told);

  // Signed in as the new id, the line says what happened and no more.
  credentials::FileStore store(data_dir);
  credentials::Credentials login = credentials::testing::MinimalLogin();
  login.Principal.UserID = "u";
  login.Principal.MachineID = fresh->ID;
  ASSERT_TRUE(store.Save(login));
  const std::string signed_in = LineOf(doctor, data_dir, replaced);
  EXPECT_THAT(signed_in, HasSubstr("so this one backs up as " + fresh->ID + " from now on\n"));
  EXPECT_EQ(LineOf(status, data_dir, replaced), signed_in);
}

}  // namespace
}  // namespace strovia::cli
