/*
 * Drives the command line in-process: a test hands Run an argument list and compares the captured
 * exit status, stdout and stderr with literal text. Expected help comes from the same printers the
 * commands use, so rewording a help text leaves these tables valid, while a change of stream,
 * status or routing breaks them. The routing tables pass arguments that a handler refuses early,
 * and the wording of the refusal shows which handler was reached. The closing tests check the help
 * texts themselves.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/cli/help.h"
#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/cli_testing.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using Outcome = testsupport::Captured;

// Calls Run rather than a handler, so the word lookup and the turning of an error into a status
// and stderr text are both covered. The program name is not part of args: args[0] is already the
// command word.
Outcome RunArgs(const Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return Run(args, out, err); });
}

std::string Help(void (*printer)(std::ostream&)) {
  std::ostringstream s;
  printer(s);
  return s.str();
}

// Words match whole and case-sensitively: "ini" is no abbreviation of "init", and "Help" is not
// "help". The word is quoted in the message, so the tab in "bad\tword" comes out as a backslash
// and a t. Anything after help or version is ignored.
TEST(RunTest, RootHelpAndUnknownWords) {
  const std::string root = Help(printRootHelp);
  struct Case {
    // An empty list and a list holding one empty string differ: {} prints the root help with
    // status 0, while {""} is an unknown word with status 2.
    Args args;
    int status;
    // In each row just one of the two streams has text. The unknown-word rows compare the end of
    // the help as well, because Run drops its last line feed and ExitStatus puts one back.
    std::string out, err;
  } cases[] = {
      {{}, 0, root, ""},
      {{"help"}, 0, root, ""},
      {{"-h"}, 0, root, ""},
      {{"--help"}, 0, root, ""},
      {{"help", "extra"}, 0, root, ""},
      {{"-help"}, 2, "", "unknown command \"-help\"\n\n" + root},
      {{"Help"}, 2, "", "unknown command \"Help\"\n\n" + root},
      {{""}, 2, "", "unknown command \"\"\n\n" + root},
      {{"ini"}, 2, "", "unknown command \"ini\"\n\n" + root},
      {{"embed"}, 2, "", "unknown command \"embed\"\n\n" + root},
      {{"bad\tword"}, 2, "", "unknown command \"bad\\tword\"\n\n" + root},
      {{"version"}, 0, clibase::versionLine() + "\n", ""},
      {{"version", "--json", "x"}, 0, clibase::versionLine() + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = RunArgs(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// The group words sources, redactions, audit, mcp, sync, share and daemon have no row here; the
// group and subcommand tests below reach them. Nothing ties this table to Commands(), so a new
// command word needs its row added by hand.
TEST(RunTest, EveryCommandWordReachesItsHandler) {
  // Built commands answer with their own checks before touching anything:
  // the whole error text, or (for option errors) how it starts.
  struct Built {
    Args args;
    // 2 stands for a command line the handler refuses; whoami is the one row with 1, since its
    // arguments are fine and the lack of a login is what fails.
    int status;
    std::string err;
    // Set where usage text follows the error. Only the start is compared then, so adding an option
    // to a command does not break its row.
    bool prefix = false;
  } built[] = {
      {{"risks", "--since", "1d"}, 2, "risks failed: --since must be a positive duration\n"},
      {{"pack", "--data-dir", "/nonexistent"}, 2, "pack failed: goal is required\n"},
      {{"restore", "--conflict", "Replace"},
       2,
       "restore failed: --conflict must be \"reject\" or \"replace\"\n"},
      {{"restore", "-h"}, 2, "Usage of restore:\n", true},
      {{"pull", "--data-dir", "/nonexistent"}, 2, "pull failed: session id is required\n"},
      {{"ask", "--data-dir", "/nonexistent"}, 2, "ask failed: question is required\n"},
      {{"export", "--data-dir", "/nonexistent"}, 2, "export failed: --out is required\n"},
      {{"search", "--data-dir", "/nonexistent"}, 2, "search failed: query is required\n"},
      {{"import", "--data-dir", "/nonexistent"}, 2, "import failed: --source is required\n"},
      {{"reprocess", "--data-dir", "/nonexistent"},
       2,
       "reprocess failed: unknown source type \"\"\n"},
      {{"whoami", "--data-dir", "/nonexistent"},
       1,
       "whoami failed: not logged in (run strovia login)\n"},
      {{"login", "--x"}, 2, "flag provided but not defined: -x\n", true},
      {{"machines", "list", "--x"}, 2, "machines list failed: unknown flag \"--x\"\n"},
      // Dispatched although the root help does not list it.
      {{"setup-backup"}, 2, "setup-backup requires preview, create, list or restore\n"},
      {{"logout", "--x"}, 2, "flag provided but not defined: -x\n", true},
      {{"init", "--x"}, 2, "flag provided but not defined: -x\nUsage of init:\n", true},
      {{"doctor", "--x"}, 2, "flag provided but not defined: -x\nUsage of doctor:\n", true},
      {{"index", "embed", "--x"},
       2,
       "flag provided but not defined: -x\nUsage of index embed:\n",
       true},
  };
  for (const Built& c : built) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = RunArgs(c.args);
    EXPECT_EQ(got.status, c.status);
    if (c.prefix) {
      // The text is streamed because a failed starts_with would otherwise report nothing but
      // false.
      EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
    } else {
      EXPECT_EQ(got.err, c.err);
    }
  }
}

// Asking for help is a success on stdout; an unknown subcommand prints the same help on stderr
// below the error, with status 2 and an empty stdout.
TEST(RunTest, GroupsPrintHelpAndRefuseUnknownSubcommands) {
  struct Case {
    // The words that lead to the group. "daemon service" needs two, being a group inside a group:
    // its help words must reach the inner printer, not the one for daemon.
    Args prefix;
    void (*help)(std::ostream&);
    std::string failure;  // "<group> failed"
  } cases[] = {
      {{"index"}, printIndexHelp, "index failed"},
      {{"sources"}, printSourcesHelp, "sources failed"},
      {{"redactions"}, printRedactionsHelp, "redactions failed"},
      {{"audit"}, printAuditHelp, "audit failed"},
      {{"mcp"}, printMCPHelp, "mcp failed"},
      {{"sync"}, printSyncHelp, "sync failed"},
      {{"share"}, printShareHelp, "share failed"},
      {{"daemon"}, printDaemonHelp, "daemon failed"},
      {{"daemon", "service"}, printDaemonServiceHelp, "daemon service failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const std::string help = Help(c.help);
    for (const char* word : {"-h", "--help", "help"}) {
      // A fresh copy for each help word, so {"daemon", "service"} grows to {"daemon", "service",
      // "-h"} and the next round starts again from two words.
      Args args = c.prefix;
      args.push_back(word);
      Outcome got = RunArgs(args);
      EXPECT_EQ(got.status, 0) << word;
      EXPECT_EQ(got.out, help) << word;
      EXPECT_EQ(got.err, "") << word;
    }
    // Without a subcommand, sources prints a listing instead of its help; SourcesAloneListsSources
    // covers that.
    if (c.prefix[0] != "sources") {
      Outcome bare = RunArgs(c.prefix);
      EXPECT_EQ(bare.status, 0);
      EXPECT_EQ(bare.out, help);
    }
    Args bad = c.prefix;
    bad.push_back("bogus");
    Outcome got = RunArgs(bad);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    // The help follows the error line directly, whereas an unknown command word has a blank line
    // in between.
    EXPECT_EQ(got.err, c.failure + ": unknown subcommand \"bogus\"\n" + help);
  }
}

TEST(RunTest, SourcesAloneListsSources) {
  clibase::testing::TempDir tmp;
  // Both variables must be set before the run: with no --data-dir given, the directory comes from
  // the environment, and the expected path below shows that it was this one.
  clibase::testing::ScopedEnv home("HOME", tmp / "home");
  clibase::testing::ScopedEnv data("STROVIA_DATA_DIR", tmp / "data");
  Outcome got = RunArgs({"sources"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(
      got.out.starts_with("sources config: " + (tmp / "data/sources.json") + " (default)\n"))
      << got.out;
}

TEST(RunTest, SubcommandsReachTheirHandlers) {
  // Built subcommands answer with their own checks before touching anything:
  // the whole error text, or (for option errors) how it starts.
  const std::string kFlagX = "flag provided but not defined: -x\n";
  // There is no status or stdout column because all rows expect 2 and nothing on stdout. The group
  // decides how a failure is named: "sources failed" leaves the subcommand out, "share revoke
  // failed" includes it. In the rows with surplus arguments the first value is accepted and the
  // second is the one named.
  struct Built {
    Args args;
    std::string err;
    bool prefix = false;
  } built[] = {
      {{"sources", "detect"}, "sources failed: --path or --root is required\n"},
      {{"sync", "run", "--x"}, kFlagX + "Usage of sync run:\n", true},
      {{"sync", "enable", "--x"}, kFlagX + "Usage of sync enable:\n", true},
      {{"sources", "set"}, "sources failed: source is required\n"},
      {{"sources", "remove", "import"}, "sources failed: unsupported source \"import\"\n"},
      {{"mcp", "call"}, "mcp failed: tool name is required\n"},
      {{"redactions", "ack"}, "redactions failed: redaction finding id is required\n"},
      {{"share", "revoke"}, "share revoke failed: slug is required\n"},
      {{"share", "publish", "s1", "x"}, "share publish failed: unexpected argument \"x\"\n"},
      {{"redactions", "purge", "a", "b"}, "redactions failed: unexpected argument \"b\"\n"},
      {{"daemon", "service", "print", "--x"}, kFlagX, true},
      {{"daemon", "service", "uninstall", "--platform", "macos", "--data-dir", "/nonexistent"},
       "daemon service failed: real uninstall requires the matching macOS or Linux host\n"},
      {{"daemon", "service", "run", "--max-log-bytes", "1"},
       "daemon service failed: --max-log-bytes must be at least 1024\n"},
      {{"daemon", "start", "--x"}, kFlagX, true},
      {{"daemon", "status", "--x"}, kFlagX + "Usage of daemon status:\n", true},
      {{"daemon", "api", "--x"}, kFlagX + "Usage of daemon api:\n", true},
      {{"daemon", "archive-lock", "--x"}, kFlagX + "Usage of daemon archive-lock:\n", true},
      {{"mcp", "serve", "--x"}, kFlagX + "Usage of mcp serve:\n", true},
      {{"redactions", "list", "--x"}, kFlagX + "Usage of redactions list:\n", true},
      {{"audit", "egress", "--x"}, kFlagX + "Usage of audit egress:\n", true},
      {{"sources", "list", "--x"}, kFlagX + "Usage of sources list:\n", true},
  };
  for (const auto& c : built) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = RunArgs(c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    if (c.prefix) {
      EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
    } else {
      EXPECT_EQ(got.err, c.err);
    }
  }
  // This subcommand is recognised by its successful output, which opens a list, rather than by a
  // refusal.
  Outcome tools = RunArgs({"mcp", "tools"});
  EXPECT_EQ(tools.status, 0) << tools.err;
  EXPECT_TRUE(tools.out.starts_with("[\n")) << tools.out;
}

TEST(HelpTest, RedactionsIsPaddedByOneBlankAndNoHelpEndsBlank) {
  const std::string root = Help(printRootHelp);
  // The leading line feed and two blanks tie the match to the start of a help line, so the
  // indentation is checked along with the single blank after the word.
  EXPECT_NE(root.find("\n  redactions Review and purge"), std::string::npos);
  EXPECT_EQ(root.find("setup-backup"), std::string::npos);
  for (auto printer :
       {printRootHelp, printIndexHelp, printSourcesHelp, printSyncHelp, printRedactionsHelp,
        printShareHelp, printMCPHelp, printAuditHelp, printDaemonHelp, printDaemonServiceHelp}) {
    const std::string text = Help(printer);
    // An ASSERT, because size() - 2 below would wrap around on a shorter text and index far
    // outside it.
    ASSERT_GE(text.size(), 2u);
    // Run removes exactly one character from the end of the root help before building its error.
    // Without a final line feed that would cut off a letter; with two, the error would end in a
    // blank line.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n') << text;
  }
}

// The list comes from the agent registry; the text is the command's own.
TEST(HelpTest, SourcesListsTheAgentsInTheirPlaces) {
  // Matching at the end also requires that the source list is the last section of the help.
  EXPECT_TRUE(
      Help(printSourcesHelp)
          .ends_with(
              "\nSources:\n"
              "  codex, claude_code, cline, conductor, hermes, pi, opencode, t3_code, cursor\n"
              "  conductor, hermes, opencode, and t3_code accept an application data "
              "directory or direct SQLite database path\n"))
      << Help(printSourcesHelp);
}

}  // namespace
}  // namespace strovia::cli
