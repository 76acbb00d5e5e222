// `setup-backup` as a user runs it: an agent's setup previewed with what the
// secret scanner sees in it, backed up from one machine with consent and the
// reviewed checksum, and restored on another machine without ever touching a
// file that is already there.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/json/record.h"
#include "tests/e2e/cloud_e2e.h"

namespace strovia::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct PathStatus {
  std::string Path, Status, Reason;
};
constexpr auto JsonFields(const PathStatus*) {
  return std::tuple{json::Field{"path", &PathStatus::Path},
                    json::Field{"status", &PathStatus::Status},
                    json::Field{"reason", &PathStatus::Reason}};
}
struct Finding {
  std::string Path, RuleID;
  int64_t Count = 0;
};
constexpr auto JsonFields(const Finding*) {
  return std::tuple{json::Field{"path", &Finding::Path}, json::Field{"ruleId", &Finding::RuleID},
                    json::Field{"count", &Finding::Count}};
}
struct PreviewJSON {
  std::string Agent, Checksum;
  std::vector<PathStatus> Files, Excluded;
  std::vector<Finding> SecretFindings;
};
constexpr auto JsonFields(const PreviewJSON*) {
  using R = PreviewJSON;
  return std::tuple{json::Field{"agent", &R::Agent}, json::Field{"checksum", &R::Checksum},
                    json::Field{"files", &R::Files}, json::Field{"excluded", &R::Excluded},
                    json::Field{"secretFindings", &R::SecretFindings}};
}
struct RecordJSON {
  std::string ID, Agent, MachineID, Checksum, State;
};
constexpr auto JsonFields(const RecordJSON*) {
  using R = RecordJSON;
  return std::tuple{json::Field{"id", &R::ID}, json::Field{"agent", &R::Agent},
                    json::Field{"machineId", &R::MachineID}, json::Field{"checksum", &R::Checksum},
                    json::Field{"state", &R::State}};
}
struct ListJSON {
  std::vector<RecordJSON> Backups;
};
constexpr auto JsonFields(const ListJSON*) {
  return std::tuple{json::Field{"backups", &ListJSON::Backups}};
}
struct RestoreJSON {
  std::vector<PathStatus> Files;
  int64_t Restored = 0, Skipped = 0, Conflicts = 0;
  std::string Agent, Checksum;
};
constexpr auto JsonFields(const RestoreJSON*) {
  using R = RestoreJSON;
  return std::tuple{json::Field{"files", &R::Files},     json::Field{"restored", &R::Restored},
                    json::Field{"skipped", &R::Skipped}, json::Field{"conflicts", &R::Conflicts},
                    json::Field{"agent", &R::Agent},     json::Field{"checksum", &R::Checksum}};
}

// Exactly one JSON object on one line.
template <typename T>
T Parsed(const Result& r) {
  T value;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto st = json::Unmarshal(r.out, value);
  EXPECT_TRUE(st.has_value()) << r.out;
  return value;
}

std::vector<std::string> Paths(const std::vector<PathStatus>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path + (f.Status.empty() ? "" : "=" + f.Status));
  return out;
}

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

void WriteSetupFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/'))).has_value());
  ASSERT_TRUE(base::WriteFile(path, text).has_value());
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// An API key as agents' settings files carry it in their environment block.
const std::string kKey = "sk-ant-api03-" + std::string(93, 'Q') + "AA";

const char* const kSetupFiles[] = {"CLAUDE.md", "settings.json", "skills/review/SKILL.md",
                                   "skills/review/run.sh"};

TEST(SetupBackupE2E, BackUpOnOneMachineAndRestoreOnAnotherWithoutOverwriting) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine laptop("laptop");
  const std::string claude = laptop.home() + "/.claude";
  WriteSetupFile(claude + "/CLAUDE.md", "# House rules\nAlways run the tests.\n");
  WriteSetupFile(claude + "/settings.json", R"({"env":{"ANTHROPIC_API_KEY":")" + kKey + "\"}}\n");
  WriteSetupFile(claude + "/skills/review/SKILL.md", "---\nname: review\n---\nReview the diff.\n");
  WriteSetupFile(claude + "/skills/review/run.sh", "#!/bin/sh\nexec git diff\n", 0755);
  WriteSetupFile(claude + "/skills/review/.env", "TOKEN=x\n");
  const std::vector<std::string> on_root = {"--agent", "claude", "--root", claude};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  Result previewed = laptop.Run(with({"setup-backup", "preview"}, on_root));
  const PreviewJSON preview = Parsed<PreviewJSON>(previewed);
  EXPECT_EQ(preview.Agent, "claude");
  EXPECT_THAT(Paths(preview.Files), ElementsAre("CLAUDE.md", "settings.json",
                                                "skills/review/SKILL.md", "skills/review/run.sh"));
  ASSERT_EQ(preview.Excluded.size(), 1u);
  EXPECT_EQ(preview.Excluded[0].Path, "skills/review/.env");
  EXPECT_EQ(preview.Excluded[0].Reason, "not supported setup data");
  // The user is told where a secret sits, by rule and file, never what it is.
  ASSERT_FALSE(preview.SecretFindings.empty());
  for (const Finding& f : preview.SecretFindings) {
    EXPECT_EQ(f.Path, "settings.json");
    EXPECT_FALSE(f.RuleID.empty());
  }
  EXPECT_THAT(previewed.out, HasSubstr("\"data\":null"));
  ExpectNotShown(previewed, "QQQQQQQQ");

  laptop.Login(cloud);
  WriteSetupFile(claude + "/CLAUDE.md", "# House rules\nAlways run the tests twice.\n");
  const PreviewJSON reviewed =
      Parsed<PreviewJSON>(laptop.Run(with({"setup-backup", "preview"}, on_root)));
  EXPECT_NE(reviewed.Checksum, preview.Checksum);
  // Neither consent alone, nor the reviewed checksum alone, nor consent with
  // a checksum from before a file changed uploads anything.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--consent-original-bytes"},
        std::vector<std::string>{"--expected-checksum", reviewed.Checksum},
        std::vector<std::string>{"--consent-original-bytes", "--expected-checksum",
                                 preview.Checksum}}) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    Result refused = laptop.Run(with(with({"setup-backup", "create"}, on_root), flags));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(
        refused.err,
        "setup backup failed: original-byte consent and unchanged preview checksum required\n");
  }
  EXPECT_EQ(cloud.Count("setup.create"), 0u);

  const RecordJSON made = Parsed<RecordJSON>(
      laptop.Run(with(with({"setup-backup", "create"}, on_root),
                      {"--consent-original-bytes", "--expected-checksum", reviewed.Checksum})));
  EXPECT_FALSE(made.ID.empty());
  EXPECT_EQ(made.Agent, "claude");
  EXPECT_EQ(made.MachineID, laptop.MachineID());
  EXPECT_EQ(made.Checksum, reviewed.Checksum);
  EXPECT_EQ(made.State, "available");

  // Another machine of the account finds it and brings it back.
  ScratchMachine desk("desk");
  desk.Login(cloud);
  const ListJSON listed =
      Parsed<ListJSON>(desk.Run({"setup-backup", "list", "--machine", laptop.MachineID()}));
  ASSERT_EQ(listed.Backups.size(), 1u);
  EXPECT_EQ(listed.Backups[0].ID, made.ID);

  const std::string target = desk.home() + "/.claude";
  WriteSetupFile(target + "/CLAUDE.md", "# My own rules\n");  // already there: never overwritten
  const std::vector<std::string> restore = {"setup-backup", "restore", "--id",
                                            made.ID,        "--root",  target};
  const std::vector<std::string> consented = {"--consent-original-bytes", "--expected-checksum",
                                              made.Checksum};

  const RestoreJSON dry = Parsed<RestoreJSON>(desk.Run(with(restore, {"--preview"})));
  EXPECT_THAT(Paths(dry.Files),
              ElementsAre("CLAUDE.md=conflict", "settings.json=new", "skills/review/SKILL.md=new",
                          "skills/review/run.sh=new"));
  EXPECT_EQ(dry.Restored, 0);
  EXPECT_FALSE(*base::Exists(target + "/settings.json"));

  Result unconsented = desk.Run(with(restore, {"--expected-checksum", made.Checksum}));
  EXPECT_EQ(unconsented.status, 1);
  EXPECT_EQ(unconsented.err,
            "setup backup failed: restore consent and unchanged preview checksum required\n");
  EXPECT_FALSE(*base::Exists(target + "/settings.json"));

  const RestoreJSON done = Parsed<RestoreJSON>(desk.Run(with(restore, consented)));
  EXPECT_THAT(Paths(done.Files),
              ElementsAre("CLAUDE.md=conflict", "settings.json=new", "skills/review/SKILL.md=new",
                          "skills/review/run.sh=new"));
  EXPECT_EQ(done.Restored, 3);
  EXPECT_EQ(done.Conflicts, 1);
  EXPECT_EQ(done.Agent, "claude");
  EXPECT_EQ(done.Checksum, made.Checksum);
  for (const char* file : kSetupFiles) {
    SCOPED_TRACE(file);
    if (std::string(file) == "CLAUDE.md") {
      EXPECT_EQ(Read(target + "/" + file), "# My own rules\n");
    } else {
      EXPECT_EQ(Read(target + "/" + file), Read(claude + "/" + file));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((target + "/skills/review/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  EXPECT_FALSE(*base::Exists(target + "/skills/review/.env"));

  // Again: what is there is identical, and the conflict stays as it is.
  const RestoreJSON again = Parsed<RestoreJSON>(desk.Run(with(restore, consented)));
  EXPECT_EQ(again.Restored, 0);
  EXPECT_EQ(again.Skipped, 3);
  EXPECT_EQ(again.Conflicts, 1);
  EXPECT_EQ(Read(target + "/CLAUDE.md"), "# My own rules\n");
}

TEST(SetupBackupE2E, FailuresNameNoPathAndCloudRefusalsKeepTheirWords) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine laptop("laptop");
  const std::string codex = laptop.home() + "/.codex";
  WriteSetupFile(codex + "/config.toml", "model = \"o4\"\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } offline[] = {
      {{"setup-backup", "preview"},
       1,
       "setup backup failed: could not read selected setup files safely\n"},
      {{"setup-backup", "preview", "--agent", "gemini", "--root", codex},
       1,
       "setup backup failed: could not read selected setup files safely\n"},
      {{"setup-backup", "preview", "--root", codex, "--paths", "config.toml,,AGENTS.md"},
       1,
       "setup backup failed: could not read selected setup files safely\n"},
      // Without a login, endpoint and token stay blank and the client says so.
      {{"setup-backup", "list"}, 1, "setup backup failed: invalid Cloud endpoint\n"},
      {{"setup-backup", "previwe"}, 1, "setup backup failed: unknown setup-backup command\n"},
  };
  Result alone = RunStrovia({"setup-backup"}, laptop.env());
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err, "setup-backup requires preview, create, list or restore\n");
  for (const Case& c : offline) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = laptop.Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  laptop.Login(cloud);
  const PreviewJSON p =
      Parsed<PreviewJSON>(laptop.Run({"setup-backup", "preview", "--root", codex}));
  EXPECT_TRUE(p.SecretFindings.empty());
  cloud.Fault("setup.create", "quota");
  Result quota = laptop.Run({"setup-backup", "create", "--root", codex, "--consent-original-bytes",
                             "--expected-checksum", p.Checksum});
  EXPECT_EQ(quota.status, 1);
  EXPECT_EQ(quota.err, "setup backup failed: setup Cloud request failed (429)\n");
  Result missing =
      laptop.Run({"setup-backup", "restore", "--id", "sb_missing", "--root", codex, "--preview"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "setup backup failed: setup Cloud request failed (404)\n");
}

// A restore on a poor link: a refusal of the control plane or of storage, a
// connection that drops mid-way and a signed URL that storage calls expired
// early are each asked for again within the one run, and the setup comes
// back whole.
TEST(SetupBackupE2E, ARestoreAsksAgainAfterATransferFault) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine laptop("laptop");
  const std::string codex = laptop.home() + "/.codex";
  WriteSetupFile(codex + "/config.toml", "model = \"o4\"\n");
  WriteSetupFile(codex + "/AGENTS.md", "# Rules\n" + std::string(1500, 'r') + "\n");
  laptop.Login(cloud);
  const PreviewJSON p =
      Parsed<PreviewJSON>(laptop.Run({"setup-backup", "preview", "--root", codex}));
  const RecordJSON made = Parsed<RecordJSON>(
      laptop.Run({"setup-backup", "create", "--root", codex, "--consent-original-bytes",
                  "--expected-checksum", p.Checksum}));
  ASSERT_FALSE(made.ID.empty());

  ScratchMachine desk("desk");
  desk.Login(cloud);
  struct Case {
    const char* name;
    std::function<void()> fault;
    size_t plans, downloads;  // requests of each, the faulted one included
    std::string range;        // what the last download asks for
  } cases[] = {
      {"the control plane answers 503", [&] { cloud.Fault("setup.download", "status", 503); }, 2, 1,
       ""},
      {"storage answers 503", [&] { cloud.Fault("storage.download", "status", 503); }, 1, 2, ""},
      {"the download breaks off", [&] { cloud.FaultAfter("storage.download", "drop_after", 1000); },
       1, 2, "bytes=1000-"},
      {"storage calls the URL expired early", [&] { cloud.Fault("storage.download", "expired"); },
       2, 2, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = desk.home() + "/codex-" + std::to_string(n++);
    ASSERT_TRUE(base::MkdirAll(target).has_value());
    const size_t plans = cloud.Count("setup.download"), downloads = cloud.Count("storage.download");
    c.fault();
    const RestoreJSON done = Parsed<RestoreJSON>(
        desk.Run({"setup-backup", "restore", "--id", made.ID, "--root", target,
                  "--consent-original-bytes", "--expected-checksum", made.Checksum}));
    EXPECT_EQ(done.Restored, 2);
    EXPECT_EQ(done.Checksum, made.Checksum);
    EXPECT_EQ(Read(target + "/AGENTS.md"), Read(codex + "/AGENTS.md"));
    EXPECT_EQ(Read(target + "/config.toml"), Read(codex + "/config.toml"));
    EXPECT_EQ(cloud.Count("setup.download"), plans + c.plans);
    const std::vector<LoggedCloudRequest> got = cloud.Requests("storage.download");
    ASSERT_EQ(got.size(), downloads + c.downloads);
    const auto range = got.back().Headers.find("Range");
    EXPECT_EQ(range == got.back().Headers.end() ? "" : range->second, c.range);
  }
}

TEST(SetupBackupE2E, TheEnvironmentsTokenServesWhereTheFlagDoes) {
  CloudStandinProcess cloud;
  ScratchMachine ci("ci");
  const std::string token = cloud.Token("machine_ci");
  ci.env().Set("STROVIA_CLOUD_TOKEN", token);
  Result listed =
      ci.Run({"setup-backup", "list", "--endpoint", cloud.url(), "--machine", "machine_ci"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "{\"backups\":null}\n");
  ExpectNotShown(listed, token);
  ASSERT_EQ(cloud.Requests("setup.list").size(), 1u);
  EXPECT_EQ(cloud.Requests("setup.list")[0].Authorization, "Bearer");
}

}  // namespace
}  // namespace strovia::e2e
