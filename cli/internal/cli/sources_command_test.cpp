/*
 * Tests the sources subcommands through their group entry point, as a command line would reach
 * them. Each test runs in its own temporary home and data directory, seeds "sources.json" when it
 * needs one, and compares exit status, both output streams and the stored entries. Expected texts
 * are written out in full in most checks, so a change of wording in the commands shows up here.
 * The machine identity comes into being as a side effect of a command, so tests read its id only
 * after running one.
 */
#include "cli/internal/cli/sources_command.h"

#include <fmt/format.h>

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/groups.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/local_sources.h"
#include "cli/internal/clibase/local_sources_testing.h"
#include "core/base/files.h"
#include "core/capture/sources_file.h"
#include "core/machine/identity.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::StartsWith;

using Outcome = testsupport::Captured;

class SourcesTest : public ::testing::Test {
 protected:
  // Home is created but left empty, so the default source roots below it do not exist unless a
  // test makes them.
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(Home()).has_value()); }

  // `sources <args...> --data-dir D`, through the group as a user types it;
  // `set` and `remove` alone are run as they are, since a data-dir option
  // would take the source word's place.
  Outcome Run(Args args) const {
    if (args != Args{"set"} && args != Args{"remove"}) {
      args.push_back("--data-dir");
      args.push_back(Data());
    }
    std::ostringstream out, err;
    // The status is worked out in its own statement because ExitStatus also writes the error
    // message to err; both streams are read only afterwards.
    int status = clibase::ExitStatus(runSources(args, out, err), err);
    return {status, out.str(), err.str()};
  }
  std::string Home() const { return tmp_ / "home"; }
  std::string Data() const { return tmp_ / "data"; }
  std::string ConfigPath() const { return Data() + "/sources.json"; }
  std::string MachineID() const {
    // Load does not create an identity, so this fails the test when no earlier command has made
    // one. Call it after the first Run that needs it.
    auto identity = machine::Load(machine::Path(Data()));
    EXPECT_TRUE(identity.has_value());
    return identity ? identity->ID : "";
  }
  std::string Dir(const std::string& name) const {
    EXPECT_TRUE(base::MkdirAll(tmp_ / name).has_value());
    return tmp_ / name;
  }
  std::vector<capture::LocalSource> Stored() const {
    // The loader for editing does not validate, which lets tests read back lists that still name
    // vanished roots. A missing file fails the expectation.
    auto loaded = capture::LoadLocalSourcesFileForEdit(ConfigPath());
    EXPECT_TRUE(loaded.Found);
    return loaded.Config ? loaded.Config->Sources : std::vector<capture::LocalSource>{};
  }
  void WriteConfig(const std::string& json) const {
    // ASSERT leaves only this helper, not the calling test, which would go on with a missing file.
    ASSERT_TRUE(base::MkdirAll(Data()).has_value());
    ASSERT_TRUE(base::WriteFile(ConfigPath(), json).has_value());
  }

  // Members are built in this order and destroyed in reverse: tmp_ has to come first because home_
  // takes its path from it.
  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_ / "home"};
  clibase::testing::ScopedAgentLocationsUnset agents_;
};

// With no file, the defaults are shown in their own order and the origin reads "default".
TEST_F(SourcesTest, ListWithoutAFileShowsTheDefaultsWithTheMachineID) {
  Outcome got = Run({"list"});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::string id = MachineID();
  std::string want = "sources config: " + ConfigPath() + " (default)\n";
  for (const auto& s : capture::DefaultLocalSources(Home())) {
    // Every default reads exists=false because the home directory is empty.
    want += fmt::format("- {} enabled=true path={} account_hint=local machine_id={} exists=false\n",
                        clibase::sourceListLabel(s.SourceType), s.RootPath, id);
  }
  EXPECT_EQ(got.out, want);
  // Listing may create the identity but must not write the defaults out as a file.
  EXPECT_FALSE(*base::Exists(ConfigPath()));
}

// The three entries cover a blank name, a name with a leading space, and a disabled entry whose
// root is missing. The doubled braces in the JSON are format escapes for single ones.
TEST_F(SourcesTest, ListShowsConfiguredEntriesByNameOrLabel) {
  const std::string cursor = Dir("cursor"), codex = Dir("codex");
  WriteConfig(fmt::format(R"({{"sources": [
    {{"source_type": "cursor", "root_path": "{0}", "display_name": "  ", "machine_id": "local"}},
    {{"source_type": "codex", "root_path": "{1}", "display_name": " Work Codex", "account_hint": "work", "machine_id": "m-2"}},
    {{"source_type": "pi", "root_path": "{2}/gone", "enabled": false}}
  ]}})",
                          cursor, codex, tmp_.path()));
  Outcome got = Run({"list"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The first entry stores the machine id "local" and the third stores none; both are shown with
  // this machine's real id, while "m-2" is shown as stored.
  const std::string id = MachineID();
  EXPECT_EQ(got.out,
            "sources config: " + ConfigPath() + " (configured)\n" +
                fmt::format("- cursor beta (export files) enabled=true path={0} account_hint=- "
                            "machine_id={3} exists=true\n"
                            "-  Work Codex enabled=true path={1} account_hint=work machine_id=m-2 "
                            "exists=true\n"
                            "- pi enabled=false path={2}/gone account_hint=- machine_id={3} "
                            "exists=false\n",
                            cursor, codex, tmp_.path(), id));
}

TEST_F(SourcesTest, SetStoresExpandedRootsAndReplacesInPlace) {
  ASSERT_TRUE(base::MkdirAll(Home() + "/codex").has_value());
  const std::string cline = Dir("cline");
  // The tilde and the trailing slash are both resolved before storing, so the later call with the
  // full path finds the same entry.
  Outcome first =
      Run({"set", "codex", "--path", "~/codex/", "--name", "Mine", "--account-hint", "work"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "source codex path=" + Home() + "/codex enabled=true\n");
  // This also checks that the source word is trimmed and lowercased, and that --root works in
  // place of --path.
  ASSERT_EQ(Run({"set", " Cline ", "--root", cline, "--machine-id", "m-9"}).status, 0);

  // Same type and root: replaced where it stood, the name kept, the account
  // hint back to its default.
  Outcome again = Run({"set", "codex", "--root", Home() + "/codex", "--enabled=false"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "source codex path=" + Home() + "/codex enabled=false\n");

  // Codex stays first although it was set last. Its hint went from "work" back to "local", and its
  // machine id comes from the identity because no --machine-id was given.
  const std::vector<capture::LocalSource> want = {
      {"codex", Home() + "/codex", false, "Mine", "local", MachineID()},
      {"cline", cline, true, "", "local", "m-9"},
  };
  EXPECT_EQ(Stored(), want);
}

TEST_F(SourcesTest, SetRefusesWordsAndPathsBeforeWriting) {
  // Empty files are enough here, because `set` checks what kind of path it gets and not what the
  // file contains.
  ASSERT_TRUE(base::WriteFile(tmp_ / "state.db", "").has_value());
  ASSERT_TRUE(base::WriteFile(tmp_ / "rollout.jsonl", "").has_value());
  // Each case holds the arguments, the exit status and the exact error text. Together they walk
  // through the refusals in the order `set` makes them: word, presence of a path, then its kind.
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"set"}, 2, "sources failed: source is required\n"},
      {{"set", "import", "--path", tmp_.path()},
       2,
       "sources failed: unsupported source \"import\"\n"},
      {{"set", "Bogus ", "--path", tmp_.path()},
       2,
       "sources failed: unsupported source \"Bogus \"\n"},
      {{"set", "codex"}, 2, "sources failed: --path or --root is required\n"},
      {{"set", "codex", "--path", " "}, 2, "sources failed: --path or --root is required\n"},
      {{"set", "codex", "--path", tmp_ / "missing"},
       2,
       "sources failed: path " + (tmp_ / "missing") + ": stat " + (tmp_ / "missing") +
           ": no such file or directory\n"},
      {{"set", "codex", "--path", tmp_ / "rollout.jsonl"},
       2,
       "sources failed: path " + (tmp_ / "rollout.jsonl") + " is not a directory\n"},
      {{"set", "hermes", "--path", "/dev/null"},
       2,
       "sources failed: path /dev/null is not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = Run(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    // Checked after each case, so that a refusal which still wrote a file is traced to its
    // arguments.
    EXPECT_FALSE(*base::Exists(ConfigPath()));
  }
  // A database agent may be given its database file.
  Outcome hermes = Run({"set", "hermes", "--path", tmp_ / "state.db"});
  EXPECT_EQ(hermes.status, 0) << hermes.err;
  // Exactly one entry: without a file, `set` starts from an empty list and does not add the
  // defaults.
  EXPECT_EQ(Stored().size(), 1u);
}

// Each help word, in the source word's place or after it, prints the
// subcommand's usage alone on standard error with status 2.
TEST_F(SourcesTest, SetAndRemoveAnswerHelpBeforeTheSourceWord) {
  for (const std::string sub : {"set", "remove"}) {
    // The output for help after a valid word serves as the reference; the loop below expects the
    // same text for each help word in the word's place.
    const Outcome after = Run({sub, "codex", "-h"});
    EXPECT_EQ(after.status, 2);
    EXPECT_THAT(after.err, StartsWith("Usage of sources " + sub + ":\n"));
    EXPECT_THAT(after.err, ::testing::HasSubstr("  -path string\n"));
    for (const std::string help : {"-h", "-help", "--h", "--help"}) {
      SCOPED_TRACE(sub + " " + help);
      // Run appends --data-dir after the help word, which makes no difference because parsing
      // stops at the help word.
      const Outcome got = Run({sub, help});
      EXPECT_EQ(got.status, 2);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, after.err);
    }
  }
  EXPECT_FALSE(*base::Exists(ConfigPath()));
}

TEST_F(SourcesTest, VanishedRootIsListedWithItsProblemAndBlocksSetUntilRemoved) {
  const std::string codex = Dir("codex"), pi = Dir("pi");
  // The entries cover the cases that matter: codex is enabled by default and will vanish, pi
  // exists, cline is missing and explicitly on, cursor is missing and off.
  WriteConfig(fmt::format(R"({{"sources": [
    {{"source_type": "codex", "root_path": "{0}"}},
    {{"source_type": "pi", "root_path": "{1}"}},
    {{"source_type": "cline", "root_path": "{2}/gone-cline", "enabled": true}},
    {{"source_type": "cursor", "root_path": "{2}/gone-cursor", "enabled": false}}
  ]}})",
                          codex, pi, tmp_.path()));
  // The directory goes only after the file names it, as when a user deletes an agent's data later.
  // The file's bytes are kept to prove that the refused `set` changes nothing.
  ASSERT_TRUE(base::RemoveAll(codex).has_value());
  const std::string before = *base::ReadFile(ConfigPath());

  // Every entry is listed; the enabled ones capture passes over say why.
  Outcome list = Run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string tail =
      "; capture passes over this source until the path is back or the source is removed "
      "(sources remove)\n";
  const std::string id = MachineID();
  EXPECT_EQ(
      list.out,
      "sources config: " + ConfigPath() + " (configured)\n" +
          fmt::format("- codex enabled=true path={0} account_hint=- machine_id={1} exists=false\n",
                      codex, id) +
          fmt::format("  problem: root_path {0}: stat {0}: no such file or directory", codex) +
          tail +
          fmt::format("- pi enabled=true path={0} account_hint=- machine_id={1} exists=true\n", pi,
                      id) +
          fmt::format("- cline enabled=true path={0}/gone-cline account_hint=- machine_id={1} "
                      "exists=false\n",
                      tmp_.path(), id) +
          fmt::format(
              "  problem: root_path {0}/gone-cline: stat {0}/gone-cline: no such file or directory",
              tmp_.path()) +
          tail +
          fmt::format(
              "- cursor beta (export files) enabled=false path={0}/gone-cursor account_hint=- "
              "machine_id={1} exists=false\n",
              tmp_.path(), id));
  EXPECT_EQ(list.err, "");
  // Writing the file still validates every root.
  Outcome set = Run({"set", "pi", "--path", pi});
  // Status 1 and not 2, because the arguments are fine and the fault lies in the stored list.
  // "source 0" is the codex entry, counted from zero.
  EXPECT_EQ(set.status, 1);
  EXPECT_THAT(set.err, StartsWith("sources failed: sources config source 0 root_path"));
  EXPECT_EQ(*base::ReadFile(ConfigPath()), before);

  // Removal matches the entry although its directory is gone, so the root need not exist to be
  // named.
  Outcome removed = Run({"remove", "codex", "--path", codex});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed source codex path=" + codex + "\n");
  // Pi keeps its unset enabled value because its root exists, cline is turned off explicitly, and
  // cursor was off already. Fields absent from the JSON stay empty and are not filled with
  // defaults.
  const std::vector<capture::LocalSource> want = {
      {"pi", pi, std::nullopt, "", "", ""},
      {"cline", tmp_ / "gone-cline", false, "", "", ""},
      {"cursor", tmp_ / "gone-cursor", false, "", "", ""},
  };
  EXPECT_EQ(Stored(), want);
  // The repaired list can be loaded again.
  EXPECT_EQ(Run({"list"}).status, 0);
}

TEST_F(SourcesTest, RemoveOfAnUnknownEntryWritesNothing) {
  const std::string pi = Dir("pi");
  // Without a file the search runs over the defaults. This directory lies outside the home and is
  // none of them, so the command fails and must not write the defaults out.
  Outcome none = Run({"remove", "pi", "--path", pi});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "sources failed: source pi path " + pi + " is not configured\n");
  EXPECT_FALSE(*base::Exists(ConfigPath()));

  WriteConfig(fmt::format(R"({{"sources": [{{"source_type": "pi", "root_path": "{0}"}}]}})", pi));
  const std::string before = *base::ReadFile(ConfigPath());
  // The first case shares its root with the stored entry but differs in type, which shows that
  // both must match. The other two fail as usage errors before the file is read.
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"remove", "codex", "--path", pi},
       1,
       "sources failed: source codex path " + pi + " is not configured\n"},
      {{"remove"}, 2, "sources failed: source is required\n"},
      {{"remove", "pi"}, 2, "sources failed: --path or --root is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = Run(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    // Comparing the raw text also catches a rewrite that would keep the same entries but change
    // the formatting.
    EXPECT_EQ(*base::ReadFile(ConfigPath()), before);
  }
}

TEST_F(SourcesTest, RemovingADefaultWritesTheOthersWithMissingOnesDisabled) {
  const auto defaults = capture::DefaultLocalSources(Home());
  // Two defaults are the least that leave one entry after the removal.
  ASSERT_GE(defaults.size(), 2u);
  // One default root exists; the removed one is the first.
  ASSERT_TRUE(base::MkdirAll(defaults[1].RootPath).has_value());
  Outcome got = Run({"remove", defaults[0].SourceType, "--path", defaults[0].RootPath});
  ASSERT_EQ(got.status, 0) << got.err;
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), defaults.size() - 1);
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].RootPath);
    // The first default is gone, so stored entry i is default i + 1; the order is otherwise kept.
    EXPECT_EQ(stored[i].RootPath, defaults[i + 1].RootPath);
    // Only defaults[1] was given a directory, and it now stands at index 0. The rest have no root
    // and must have been turned off for the save to pass.
    EXPECT_EQ(stored[i].EnabledValue(), i == 0);
  }
}

TEST_F(SourcesTest, Detect) {
  const std::string codex = Dir("codex");
  // A single session_meta line in a rollout file is enough for the directory to be recognised as
  // codex.
  ASSERT_TRUE(base::WriteFile(codex + "/rollout.jsonl",
                              R"({"type":"session_meta","payload":{"id":"s1"}})"
                              "\n")
                  .has_value());
  Outcome found = Run({"detect", "--root", codex});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "source_type=codex\n");

  // An existing directory with nothing to recognise is a failure with status 1, not a usage error.
  const std::string empty = Dir("empty");
  Outcome unknown = Run({"detect", "--path", empty});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(
      unknown.err,
      "sources failed: could not auto-detect a supported transcript format under " + empty + "\n");

  // An empty value is treated like a missing option and refused with status 2 before detection
  // starts.
  Outcome blank = Run({"detect", "--root", ""});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err, "sources failed: --path or --root is required\n");
}

}  // namespace
}  // namespace strovia::cli
