/*
 * Calls runInit with a temporary home and data directory, then compares its output and the files
 * it leaves. The expected text is put together in the order init prints it: model line, directory
 * and machine lines, sources, closing lines. The machine identity is made during the run, so
 * expectations read it back from disk and can be built only after init has got that far. Tests of
 * failure check where the output stops, which shows the steps that ran.
 */
#include "cli/internal/cli/init_command.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/help.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/local_sources.h"
#include "cli/internal/clibase/local_sources_testing.h"
#include "cli/internal/clibase/upload_consent.h"
#include "core/base/files.h"
#include "core/capture/source_config.h"
#include "core/cloudsync/state.h"
#include "core/llm/local_model.h"
#include "core/machine/identity.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Outcome = testsupport::Captured;

// Calls runInit without the dispatcher, so the arguments hold options only, not the word init.
// ExitStatus turns the returned status into a number and writes the error text to the captured
// stream.
Outcome Init(const Args& args) {
  return testsupport::RunCaptured([&](std::ostream& out, std::ostream& err) {
    return clibase::ExitStatus(runInit(args, out, err), err);
  });
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// directory whose mode is 040700 gives 0700.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Points HOME at a temporary directory and unsets the agents' own location variables, so that
// whatever the person running the tests has installed does not alter the source list. Home and
// Data only name directories; a test that needs one beforehand creates it.
class InitTest : public ::testing::Test {
 protected:
  std::string Home() const { return tmp_ / "home"; }
  std::string Data() const { return tmp_ / "data"; }
  machine::Identity Identity() const { return *machine::Load(machine::Path(Data())); }
  // Reads the identity from disk, so it may be called only after a run that got past the identity
  // step.
  std::string Head(const std::string& model_line) const {
    const machine::Identity id = Identity();
    return model_line + "initialized local Strovia data dir at " + Data() + "\n" +
           fmt::format("machine id: {} ({})\n", id.ID, id.Label);
  }

  // Declared first because home_ is built from it; members are destroyed in reverse, so HOME is
  // restored before the directory goes.
  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_ / "home"};
  clibase::testing::ScopedAgentLocationsUnset agents_;
};

constexpr std::string_view kNoModel = "embedding model: not installed (search remains FTS-only)\n";
// Fits only a run that leaves sync disabled; the test with sync enabled checks its own line.
constexpr std::string_view kInitTail =
    "local capture: enabled\n"
    "cloud account: not required\n"
    "cloud sync: disabled (strovia login, then review and confirm with strovia sync enable "
    "--confirm)\n";

TEST_F(InitTest, FreshMachineListsTheDefaultsAndRecordsSyncDisabled) {
  // --yes is accepted and changes nothing.
  for (const Args& extra : {Args{}, Args{"--yes"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    // A directory for each pass, so the run with --yes also starts on a fresh machine and cannot
    // lean on files from the first.
    TempDir t;
    ScopedEnv home("HOME", t / "home");
    Args args = {"--data-dir", t / "data"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome got = Init(args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");

    const machine::Identity id = *machine::Load(machine::Path(t / "data"));
    std::string want = std::string(kNoModel) + "initialized local Strovia data dir at " +
                       (t / "data") + "\n" + fmt::format("machine id: {} ({})\n", id.ID, id.Label) +
                       "discovered sources:\n";
    // No default root exists under the empty home, yet each is listed and init succeeds; a root
    // named in sources.json is held to more, as VanishedConfiguredRootFailsAfterTheMachineLine
    // shows.
    for (const auto& s : capture::DefaultLocalSources(t / "home")) {
      want += fmt::format("- {} path={} account_hint=local exists=false\n",
                          clibase::sourceListLabel(s.SourceType), s.RootPath);
    }
    EXPECT_EQ(got.out, want + std::string(kInitTail));

    // runInit passes no mode, so these two lines hold the default of MkdirAll to access for the
    // owner alone.
    EXPECT_EQ(Mode(t / "data"), 0700u);
    EXPECT_EQ(Mode(t / "data/models"), 0700u);
    auto state = cloudsync::Load(t / "data");
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_FALSE(state->Enabled);
    EXPECT_FALSE(*base::Exists(t / "data/sources.json"));
    EXPECT_FALSE(*base::Exists(t / "data/consent.json"));
  }
}

// Every text that tells the user how to give upload consent names the one
// command that records it; none sends them back to init, which never does.
TEST_F(InitTest, ConsentAdviceNamesTheCommandThatRecordsIt) {
  std::ostringstream root;
  printRootHelp(root);
  // Asking for help prints the usage text to the error stream, which is why the table below takes
  // usage.err.
  const Outcome usage = Init({"-h"});
  // Leaves sync disabled in Data(), so the consent gate called below refuses and has an error
  // message to read.
  const Outcome ran = Init({"--data-dir", Data()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const struct {
    const char* name;
    std::string text;
  } places[] = {
      {"strovia help", root.str()},
      {"init -h", usage.err},
      {"init", ran.out},
      {"consent gate", clibase::requireUploadConsent(Data()).error().message()},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    EXPECT_THAT(p.text, HasSubstr("strovia sync enable --confirm"));
    EXPECT_THAT(p.text, Not(HasSubstr("run strovia init")));
    EXPECT_THAT(p.text, Not(HasSubstr("--yes to skip")));
  }
}

TEST_F(InitTest, ConfiguredSourcesAreListedInFileOrderWithLabels) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "cursor").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp_ / "cline").has_value());
  ASSERT_TRUE(base::MkdirAll(Home() + "/codex").has_value());
  // Init has not run yet, so the directory for sources.json must be made here. The JSON passes
  // through fmt, hence the doubled braces, with {0} standing for the temporary directory.
  ASSERT_TRUE(base::MkdirAll(Data()).has_value());
  // A named entry is still shown by its type's label; a disabled entry with a
  // missing root is listed, without a mark; "~" is expanded.
  ASSERT_TRUE(base::WriteFile(Data() + "/sources.json", fmt::format(R"({{"sources": [
  {{"source_type": "cursor", "root_path": "{0}/cursor", "display_name": "My Cursor", "account_hint": "  "}},
  {{"source_type": "cline", "root_path": "{0}/cline", "account_hint": "work"}},
  {{"source_type": "hermes", "root_path": "{0}/gone.db", "enabled": false}},
  {{"source_type": "codex", "root_path": "~/codex", "enabled": true}}
]}})",
                                                                    tmp_.path()))
                  .has_value());
  Outcome got = Init({"--data-dir", Data()});
  ASSERT_EQ(got.status, 0) << got.err;
  // A hint of blanks and a missing hint both show as a dash. The root gone.db was never created,
  // but its entry is disabled, so it is listed with exists=false and does not fail the run.
  EXPECT_EQ(
      got.out,
      Head(std::string(kNoModel)) + "discovered sources:\n" +
          fmt::format("- cursor beta (export files) path={0}/cursor account_hint=- exists=true\n"
                      "- cline path={0}/cline account_hint=work exists=true\n"
                      "- Hermes (SQLite) path={0}/gone.db account_hint=- exists=false\n"
                      "- codex path={1}/codex account_hint=- exists=true\n",
                      tmp_.path(), Home()) +
          std::string(kInitTail));
}

TEST_F(InitTest, VanishedConfiguredRootFailsAfterTheMachineLine) {
  ASSERT_TRUE(base::MkdirAll(Data()).has_value());
  ASSERT_TRUE(base::WriteFile(
                  Data() + "/sources.json",
                  R"({"sources": [{"source_type": "codex", "root_path": "/nonexistent/codex"}]})")
                  .has_value());
  // This entry does not say whether it is enabled and its root is missing, which is enough to end
  // the run, while the disabled entry in the test above passed.
  Outcome got = Init({"--data-dir", Data()});
  EXPECT_EQ(got.status, 1);
  // The sources are loaded before their heading is printed, so the output ends with the machine
  // line.
  EXPECT_EQ(got.out, Head(std::string(kNoModel)));
  EXPECT_THAT(got.err, StartsWith("init failed: sources config source 0 root_path"));
  // The sync state is made after the sources are read, so this failure leaves none behind.
  EXPECT_FALSE(*base::Exists(Data() + "/cloud-sync.json"));
}

TEST_F(InitTest, InstallsTheModelAndKeepsWhatExistsWhenRunAgain) {
  // Any bytes will do: installing and opening are both expected to accept this file, so the test
  // needs no real model.
  ASSERT_TRUE(base::WriteFile(tmp_ / "model.onnx", "not really a model").has_value());
  Outcome first = Init({"--data-dir", Data(), "--install-embedding-model", tmp_ / "model.onnx"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(
      first.out,
      StartsWith("embedding model: bge-small-en-v1.5-onnx version=onnx-bge-small-en-v1.5-local-v1 "
                 "dimensions=384\ninitialized local Strovia data dir at "));
  EXPECT_TRUE(llm::OpenLocalModelEmbedder(Data()).has_value());

  // An enabled state, as `sync enable` leaves it, survives another init.
  auto enabled = cloudsync::Enable(Data(), *cloudsync::Load(Data()), {}, {"source_artifacts"});
  ASSERT_TRUE(enabled.has_value());
  // Both files are kept as raw text, so a new machine id or any rewrite with other contents in the
  // second run shows up.
  const std::string identity = *base::ReadFile(machine::Path(Data()));
  const std::string state = *base::ReadFile(cloudsync::Path(Data()));
  Outcome second = Init({"--data-dir", Data()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, StartsWith(std::string(kNoModel)));
  EXPECT_THAT(second.out, HasSubstr("\ncloud sync: enabled (strovia login, then review and confirm "
                                    "with strovia sync enable --confirm)\n"));
  EXPECT_EQ(*base::ReadFile(machine::Path(Data())), identity);
  EXPECT_EQ(*base::ReadFile(cloudsync::Path(Data())), state);
  EXPECT_TRUE(llm::OpenLocalModelEmbedder(Data()).has_value());
}

TEST_F(InitTest, FailuresNameTheirStep) {
  // A plain file where a parent directory is needed makes creation fail.
  ASSERT_TRUE(base::WriteFile(tmp_ / "file", "x").has_value());
  Outcome blocked = Init({"--data-dir", tmp_ / "file/data"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.err, StartsWith("init failed: create " + (tmp_ / "file/data") + ": "));
  EXPECT_EQ(blocked.out, "");

  ASSERT_TRUE(base::MkdirAll(Data()).has_value());
  // Broken JSON in an existing identity file must be reported, not replaced with a new identity.
  ASSERT_TRUE(base::WriteFile(machine::Path(Data()), "{").has_value());
  Outcome identity = Init({"--data-dir", Data()});
  EXPECT_EQ(identity.status, 1);
  EXPECT_THAT(identity.err, StartsWith("init failed: machine identity: parse machine identity: "));

  // A new directory is needed, because the broken identity in Data() would stop init before the
  // model step.
  TempDir t;
  Outcome model = Init({"--data-dir", t / "data", "--install-embedding-model", t / "missing.onnx"});
  EXPECT_EQ(model.status, 1);
  EXPECT_THAT(model.err, StartsWith("init failed: install embedding model: "));
  // The model line is the first one printed and comes after the install, so a failed install
  // prints nothing.
  EXPECT_EQ(model.out, "");

  TempDir s;
  ASSERT_TRUE(base::MkdirAll(s / "data").has_value());
  ASSERT_TRUE(base::WriteFile(cloudsync::Path(s / "data"), "not json").has_value());
  Outcome sync = Init({"--data-dir", s / "data"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_THAT(sync.err, StartsWith("init failed: parse cloud sync state: "));
  // The source list is out before the sync state is read, while the closing lines, starting with
  // local capture, must not appear.
  EXPECT_THAT(sync.out, HasSubstr("discovered sources:\n"));
  EXPECT_THAT(sync.out, Not(HasSubstr("local capture")));

  // Options are parsed before anything is created, so this case needs no data directory. The
  // message shows one dash though two were typed.
  Outcome bad = Init({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -bogus\nUsage of init:\n"));
}

}  // namespace
}  // namespace strovia::cli
