/*
 * Tests the mcp commands from argument parsing up to whole runs, checking exit status, both output
 * streams and the state of the archive lock afterwards. Single calls and the tool listing go
 * through the full command line, while serving is driven directly with a string or a probe as its
 * input. Environment variables are set or cleared by scoped objects, since the mode, the data
 * directory and the login would otherwise come from the machine running the tests. Archives live
 * in temporary directories, and several tests rely on one call leaving its archive behind for the
 * next.
 */
#include "cli/internal/cli/mcp_command.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/json/record.h"
#include "core/base/json/value.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;

using Outcome = testsupport::Captured;

// Goes through Run, so command dispatch and the conversion of errors to text and status are tested
// along with the command itself.
Outcome RunMcpArgs(const Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return Run(args, out, err); });
}

// Calls runMCPServeWith directly because the dispatched command reads standard input. ExitStatus
// gets the same err stream as the command, so the captured text holds whatever either of them
// wrote.
Outcome Serve(const Args& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = clibase::ExitStatus(runMCPServeWith(args, in, out, err), err);
  return {status, out.str(), err.str()};
}

// Tries to take the exclusive lock, which even a shared holder blocks, and drops it at the end of
// the expression. The probe therefore does not stand in the way of a later call on the same
// directory.
bool ArchiveUnlocked(const std::string& data_dir) {
  return lifecycle::acquireLifecycleFileLock(data_dir, lifecycle::kArchiveLockSuffix,
                                             lifecycle::kArchiveLockLabel, true)
      .has_value();
}

// No login anywhere: a fresh home and no cloud variables.
struct NoLogin {
  // Declared before the HOME override, which reads its path. Members are destroyed in reverse
  // order, so HOME is restored before the directory object goes away.
  TempDir home_dir;
  ScopedEnv home{"HOME", home_dir.path()};
  ScopedEnv endpoint{"STROVIA_CLOUD_ENDPOINT", std::nullopt};
  ScopedEnv token{"STROVIA_CLOUD_TOKEN", std::nullopt};
};

TEST(MCPCallArgsTest, ReadsToolArgumentsAndDataDir) {
  // Fixes what defaultDataDir returns, so the rows without the option have a known directory to
  // expect.
  ScopedEnv data("STROVIA_DATA_DIR", "/default/data");
  // The rows pin the less obvious readings: a third plain word is ignored, "null" means no
  // arguments, an option may stand before or after the tool, and an empty tool name still parses.
  struct Case {
    Args args;
    std::string tool, arguments, data_dir, err;  // err: the failure's text or its start
  } cases[] = {
      {{"get_session"}, "get_session", "{}", "/default/data", ""},
      {{"get_session", R"({"id":"s1","max_tokens":5})", "ignored"},
       "get_session",
       R"({"id":"s1","max_tokens":5})",
       "/default/data",
       ""},
      {{"--data-dir", "/d", "ask", "null"}, "ask", "{}", "/d", ""},
      {{"ask", "-data-dir", "--help"}, "ask", "{}", "--help", ""},
      {{"", "{}"}, "", "{}", "/default/data", ""},
      {{}, "", "", "", "tool name is required"},
      {{"--data-dir", "/d"}, "", "", "", "tool name is required"},
      {{"ask", "--data-dir"}, "", "", "", "--data-dir requires a value"},
      {{"ask", "-data-dir"}, "", "", "", "-data-dir requires a value"},
      {{"ask", "-h"},
       "",
       "",
       "",
       "mcp call usage: strovia mcp call <tool> '<json>' [--data-dir <path>]"},
      {{"ask", "--data-dir=/d"}, "", "", "", "parse tool input JSON: "},
      {{"ask", "[1]"}, "", "", "", "parse tool input JSON: "},
      {{"ask", "{\"q\":"}, "", "", "", "parse tool input JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseMCPCallArgs(c.args);
    // An empty expected error marks a row that must succeed; the other expected fields of a
    // failing row are not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, because the JSON decoder's own wording follows "parse tool
      // input JSON: ".
      EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Tool, c.tool);
    // Comparing encoded text also shows that the arguments are an object even when none were
    // given: they encode as {}.
    EXPECT_EQ(*json::Marshal(got->Arguments), c.arguments);
    EXPECT_EQ(got->DataDir, c.data_dir);
  }
}

TEST(MCPModeTest, DefaultModeAndUnknownModes) {
  struct Case {
    // No value means the variable is unset, which must give the same mode as one holding only
    // blanks.
    std::optional<std::string> env;
    std::string mode;
  } cases[] = {{std::nullopt, "local"}, {"  ", "local"}, {" Cloud ", "cloud"}, {"X", "x"}};
  for (const auto& c : cases) {
    ScopedEnv env("STROVIA_MCP_MODE", c.env);
    EXPECT_EQ(defaultMCPMode(), c.mode);
  }
  TempDir tmp;
  // The error must quote the mode as typed, spaces and capital included, although the comparison
  // is made on the trimmed, lower-cased word.
  auto built = buildMCPService(tmp / "data", " Remote ");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "unsupported MCP mode \" Remote \" (cloud or local)");
  // An unknown mode has to be refused before the data directory is created.
  EXPECT_FALSE(*base::Exists(tmp / "data"));
}

TEST(MCPToolsTest, PrintsTheSevenToolDefinitionsWithoutAnArchive) {
  // The listing must succeed although the configured directory is not there, which shows that it
  // does not depend on an archive.
  ScopedEnv data("STROVIA_DATA_DIR", "/nonexistent/data");
  Outcome got = RunMcpArgs({"mcp", "tools", "ignored"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(got.out.ends_with("]\n"));
  EXPECT_TRUE(got.out.starts_with("[\n  {\n    \"name\": \"search_sessions\",\n")) << got.out;
  auto doc = json::Parse(got.out);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> names;
  for (const auto& tool : doc->root().elements()) {
    names.emplace_back(*tool.Find("name").AsString());
    EXPECT_TRUE(tool.Find("input_schema").IsObject());
    // The command prints the schema under input_schema; the inputSchema spelling of the MCP
    // protocol must not appear beside it.
    EXPECT_FALSE(tool.Find("inputSchema").present());
    EXPECT_EQ(tool.Find("redacted").AsBool(), true);
  }
  // The vectors are compared in order, so moving a tool within the list fails the test just as
  // adding or removing one does.
  EXPECT_EQ(names, (std::vector<std::string>{"search_sessions", "get_session",
                                             "create_continuation_pack", "find_risky_events", "ask",
                                             "get_project_memory", "capture_note"}));
}

TEST(MCPCallTest, RunsOneLocalToolAndReleasesTheArchive) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // With the variable unset the call falls back to local mode, whatever the surrounding
  // environment says.
  ScopedEnv mode("STROVIA_MCP_MODE", std::nullopt);
  Outcome noted = RunMcpArgs(
      {"mcp", "call", "capture_note", R"({"note":"rotate the staging keys"})", "--data-dir", d});
  ASSERT_EQ(noted.status, 0) << noted.err;
  EXPECT_EQ(noted.err, "");
  auto note = json::Parse(noted.out);
  ASSERT_TRUE(note.has_value()) << noted.out;
  EXPECT_TRUE(noted.out.starts_with("{\n  \"session_id\": ")) << noted.out;
  EXPECT_TRUE(noted.out.ends_with("}\n"));
  // The run happens inside the test process, so a lock that was not released would still be held
  // here.
  EXPECT_TRUE(ArchiveUnlocked(d));

  // The note is in the archive the next call opens.
  Outcome found = RunMcpArgs(
      {"mcp", "call", "search_sessions", R"({"query":"staging keys"})", "--data-dir", d});
  ASSERT_EQ(found.status, 0) << found.err;
  // The session id printed by the first call must turn up in the search output, which ties the two
  // runs to the same stored note.
  EXPECT_NE(found.out.find(*note->root().Find("session_id").AsString()), std::string::npos)
      << found.out;
  EXPECT_TRUE(ArchiveUnlocked(d));
}

TEST(MCPCallTest, FailuresAndTheirStatuses) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // Needed by the cloud case at the end, which expects no login to be found.
  NoLogin no_login;
  ScopedEnv mode("STROVIA_MCP_MODE", std::nullopt);
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"mcp", "call"}, 2, "mcp failed: tool name is required\n"},
      {{"mcp", "call", "", "--data-dir", d}, 2, "mcp failed: tool name is required\n"},
      {{"mcp", "call", "ask", "--data-dir"}, 2, "mcp failed: --data-dir requires a value\n"},
      {{"mcp", "call", "--help"},
       2,
       "mcp failed: mcp call usage: strovia mcp call <tool> '<json>' [--data-dir <path>]\n"},
      {{"mcp", "call", "nope", "--data-dir", d}, 1, "mcp failed: unknown MCP tool \"nope\"\n"},
  };
  // Each row also expects empty standard output. The unknown tool gives 1, not 2, because its name
  // is checked only once the service is built and called.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = RunMcpArgs(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // Kept out of the table because the table compares the whole error text, and this one ends in
  // the decoder's own words.
  Outcome bad_json = RunMcpArgs({"mcp", "call", "ask", "[]", "--data-dir", d});
  EXPECT_EQ(bad_json.status, 2);
  EXPECT_TRUE(bad_json.err.starts_with("mcp failed: parse tool input JSON: ")) << bad_json.err;
  // The unknown tool in the table was the call that got as far as opening this archive, so this
  // covers the release after a failed call.
  EXPECT_TRUE(ArchiveUnlocked(d));
  {
    // An exclusive lock held by the test plays the other process. The block ends its life before
    // the cloud case runs.
    auto held = lifecycle::acquireLifecycleFileLock(d, lifecycle::kArchiveLockSuffix,
                                                    lifecycle::kArchiveLockLabel, true);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    Outcome got = RunMcpArgs({"mcp", "call", "find_risky_events", "--data-dir", d});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "mcp failed: open local store: archive is in use by another Strovia process\n");
  }
  {
    ScopedEnv cloud("STROVIA_MCP_MODE", " Cloud ");
    Outcome got = RunMcpArgs({"mcp", "call", "search_sessions", "--data-dir", tmp / "cloud-data"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "mcp failed: cloud MCP mode requires a login: run strovia login\n");
    // A missing login must end the run before an archive file is made.
    EXPECT_FALSE(*base::Exists(tmp / "cloud-data/strovia.db"));
  }
}

TEST(MCPCallTest, CloudModeRefusesLocalOnlyToolsWithoutOpeningTheArchive) {
  TempDir tmp;
  const std::string d = tmp / "data";
  ScopedEnv mode("STROVIA_MCP_MODE", "cloud");
  // The loopback address only has to be present for the login check to pass; the expected error is
  // the tool refusal, not a connection failure.
  ScopedEnv endpoint("STROVIA_CLOUD_ENDPOINT", "http://127.0.0.1:9");
  ScopedEnv token("STROVIA_CLOUD_TOKEN", "t0ken");
  auto built = buildMCPService(d, "cloud");
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // A null Store together with a filled Cloud is what marks a service built for cloud mode.
  EXPECT_EQ(built->service.Store, nullptr);
  ASSERT_TRUE(built->service.Cloud.has_value());
  EXPECT_EQ(built->service.Cloud->Endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(built->service.Cloud->Token, "t0ken");

  Outcome got = RunMcpArgs({"mcp", "call", "ask", R"({"question":"q"})", "--data-dir", d});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "mcp failed: tool \"ask\" is not cloud-backed yet; use STROVIA_MCP_MODE=local for "
            "agent debugging\n");
  EXPECT_FALSE(*base::Exists(d + "/strovia.db"));
}

TEST(MCPServeTest, AnswersRequestsOnlyOnOutputAndReleasesTheArchive) {
  TempDir tmp;
  const std::string d = tmp / "data";
  NoLogin no_login;
  ScopedEnv mode("STROVIA_MCP_MODE", "cloud");  // the option overrides it
  // The padded upper-case mode checks that the option's value is normalized like the variable's.
  // Each request sits on a line of its own, and the second one needs the archive.
  Outcome got = Serve(
      {"--data-dir", d, "--mode", " LOCAL "},
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find_risky_events","arguments":{}}})"
      "\n");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  std::vector<std::string> lines;
  std::istringstream out(got.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // Two requests must give exactly two lines, so a stray message on the output would be caught
  // here.
  ASSERT_EQ(lines.size(), 2u) << got.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto doc = json::Parse(lines[i]);
    ASSERT_TRUE(doc.has_value()) << lines[i];
    EXPECT_EQ(doc->root().Find("id").AsInt64(), static_cast<int64_t>(i + 1));
    EXPECT_TRUE(doc->root().Find("result").IsObject()) << lines[i];
  }
  EXPECT_TRUE(ArchiveUnlocked(d));
}

// Input that ends at once, recording whether an exclusive archive lock (what
// deleting the archive takes) could be had while the server was reading.
class LockProbe : public std::streambuf {
 public:
  explicit LockProbe(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  // Two flags are kept so that a lock found free can be told from a probe that was never read.
  bool probed = false, exclusive_refused = false;

 protected:
  // The buffer never sets up a read area, so the first read by the server lands here, at a moment
  // when it is already running.
  int_type underflow() override {
    // Later reads skip the probe, so the answer recorded first stands.
    if (!probed) {
      probed = true;
      exclusive_refused = !ArchiveUnlocked(data_dir_);
    }
    return traits_type::eof();
  }

 private:
  std::string data_dir_;
};

TEST(MCPServeTest, HoldsTheArchiveLockWhileServing) {
  TempDir tmp;
  const std::string d = tmp / "data";
  ScopedEnv mode("STROVIA_MCP_MODE", std::nullopt);
  LockProbe probe(d);
  std::istream in(&probe);
  std::ostringstream out, err;
  // Input that ends without a request is a normal end: status 0 and nothing written.
  EXPECT_EQ(clibase::ExitStatus(runMCPServeWith({"--data-dir", d}, in, out, err), err), 0)
      << err.str();
  EXPECT_TRUE(probe.probed);
  EXPECT_TRUE(probe.exclusive_refused);
  EXPECT_EQ(out.str(), "");
  // Paired with the refusal seen during the run, this shows that the lock lasts as long as serving
  // and no longer.
  EXPECT_TRUE(ArchiveUnlocked(d));
}

TEST(MCPServeTest, FailuresAndTheirStatuses) {
  TempDir tmp;
  const std::string d = tmp / "data";
  NoLogin no_login;
  {
    // Confined to this block so that the remaining cases run in the default local mode.
    ScopedEnv mode("STROVIA_MCP_MODE", " Cloud ");
    Outcome got = Serve({"--data-dir", d}, "");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "mcp failed: cloud MCP mode requires a login: run strovia login\n");
  }
  ScopedEnv mode("STROVIA_MCP_MODE", std::nullopt);
  Outcome unsupported = Serve({"--data-dir", d, "--mode", "remote"}, "");
  EXPECT_EQ(unsupported.status, 1);
  EXPECT_EQ(unsupported.err, "mcp failed: unsupported MCP mode \"remote\" (cloud or local)\n");

  // The undefined option is typed with two dashes but reported with one. Only the start is
  // compared because the list of options follows.
  Outcome flag = Serve({"--x"}, "");
  EXPECT_EQ(flag.status, 2);
  EXPECT_EQ(flag.out, "");
  EXPECT_TRUE(flag.err.starts_with("flag provided but not defined: -x\nUsage of mcp serve:\n"))
      << flag.err;

  // 5 << 20 is 5,242,880 blanks on a single line. The server must report such a line as a read
  // failure instead of passing over it as blank.
  Outcome too_long = Serve({"--data-dir", d}, std::string(5 << 20, ' ') + "\n");
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.out, "");
  EXPECT_TRUE(too_long.err.starts_with("mcp failed: read JSON-RPC request: ")) << too_long.err;
  // Serving ended in an error here, and the archive must be released on that path too.
  EXPECT_TRUE(ArchiveUnlocked(d));

  // Taken only now, since the oversized request before it had to open the same archive. With the
  // lock held, serving must fail at opening, before any input is read.
  auto held = lifecycle::acquireLifecycleFileLock(d, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  Outcome locked = Serve({"--data-dir", d}, "");
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err,
            "mcp failed: open local store: archive is in use by another Strovia process\n");
}

}  // namespace
}  // namespace strovia::cli
