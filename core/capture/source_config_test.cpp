/*
 * Checks the path rules and default locations that capture relies on: tilde expansion, lexical
 * cleaning, the identity key that makes two spellings one source, and the order of the default
 * list. The path tests set HOME in the process, while the location tests pass a home directory and
 * a map in place of the environment, so the machine's own settings do not decide the result. Tests
 * of the default list build a small home directory, then compare the list through describe, which
 * shortens the roots and checks the two fields that are alike for every default.
 */
#include "core/capture/source_config.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/capture/capture_testing.h"

namespace strovia::capture {
namespace {

using ::testing::ElementsAre;
using testing::MapEnv;
using testing::ScopedEnv;
using testing::TempDir;

// Gives an empty string when getcwd fails, for instance when the path does not fit the 4096-byte
// buffer. Relative paths are made absolute against this directory, so the tests have to work out
// the expected value at run time.
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

TEST(ExpandHome, UsesHomeOnlyForLeadingTilde) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(ExpandHome("~"), "/home/u");
  EXPECT_EQ(ExpandHome("~/a/b"), "/home/u/a/b");
  // The tilde has to be the whole first element: "~user/a" is not looked up as another user's
  // home, and in the next line a leading blank hides the tilde, because nothing is trimmed.
  EXPECT_EQ(ExpandHome("~user/a"), "~user/a");
  EXPECT_EQ(ExpandHome(" ~/a"), " ~/a");
  EXPECT_EQ(ExpandHome("/x/~/y"), "/x/~/y");
  // Shadows the first guard for the rest of the test; with no home known, the path keeps its
  // tilde. Guards are destroyed in reverse order, so this one ends before the outer one.
  ScopedEnv none("HOME", std::nullopt);
  EXPECT_EQ(ExpandHome("~/a"), "~/a");
}

TEST(NormalizePath, AbsoluteAndCleanWithoutTrimming) {
  EXPECT_EQ(internal::normalizePath(""), "");
  // Blank input gives a blank result and not the working directory, which is what making an empty
  // path absolute would otherwise yield.
  EXPECT_EQ(internal::normalizePath("  \t"), "");
  // The doubled slash, "." and the trailing slash vanish and ".." takes "c" with it, leaving
  // /a/b/d. The cleaning works on the text alone, so none of these directories has to exist.
  EXPECT_EQ(internal::normalizePath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(internal::normalizePath("rel/x"), cwd() + "/rel/x");
  EXPECT_EQ(internal::normalizePath(" a"), cwd() + "/ a");
}

TEST(SourceConfigKey, SameSourceDespiteSpelling) {
  ScopedEnv home("HOME", "/home/u");
  const std::string key = internal::sourceConfigKey("codex", "/home/u/.codex/sessions");
  // The NUL is added as a char on its own. Inside one literal it would end the string when
  // converted from const char*, and the root would be lost from the expected key.
  EXPECT_EQ(key, std::string("codex") + '\0' + "/home/u/.codex/sessions");
  for (const char* root :
       {"/home/u/.codex/sessions/", "~/.codex/sessions", "/home/u/./.codex//sessions"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(internal::sourceConfigKey("codex", root), key);
  }
  EXPECT_NE(internal::sourceConfigKey("pi", "/home/u/.codex/sessions"), key);

  std::vector<SourceConfig> list;
  // Three spellings of one root: the second codex entry has the identity of the first and is
  // dropped, hint included, while the pi entry differs in type and is kept. That leaves two
  // entries, with "first" surviving.
  internal::appendSourceConfig(list, "codex", "/home/u/.codex/sessions/", "", "first", "m");
  internal::appendSourceConfig(list, "codex", "~/.codex/sessions", "", "second", "m");
  internal::appendSourceConfig(list, "pi", "~/.codex/sessions", "", "third", "m");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].AccountHint, "first");
  EXPECT_EQ(list[1].SourceType, "pi");
}

TEST(ProfileHint, ParentDirectoryName) {
  EXPECT_EQ(internal::profileHint("/h/.codex-profiles/work/sessions"), "work");
  // The parent is "/" here, "." for the bare name below and a single blank in the last case. None
  // of them names a profile, so all three fall back to "local".
  EXPECT_EQ(internal::profileHint("/sessions"), "local");
  EXPECT_EQ(internal::profileHint("sessions"), "local");
  EXPECT_EQ(internal::profileHint("/h/ /sessions"), "local");
}

TEST(AgentLocations, VariablesInOrderOfPrecedence) {
  const std::string h = "/h";
  // One row per environment: fn is the location function under test, called with the same home for
  // every row, and want is the exact path it should return.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string (*fn)(std::string_view, const Getenv&);
    std::string want;
  };
  // A more specific variable wins and replaces more of the path: CLINE_DIR gets "data/sessions"
  // appended, CLINE_DATA_DIR just "sessions", and CLINE_SESSION_DATA_DIR is the final path once
  // trimmed and expanded. The OpenCode variables do not expand a tilde, so "~/o.db" counts as a
  // relative name and lands below the data directory.
  const std::vector<Case> cases = {
      {"cline default", {}, DefaultClineSource, "/h/.cline/data/sessions"},
      {"cline dir", {{"CLINE_DIR", "~/c"}}, DefaultClineSource, "/h/c/data/sessions"},
      {"cline data dir wins",
       {{"CLINE_DIR", "/c"}, {"CLINE_DATA_DIR", "/d"}},
       DefaultClineSource,
       "/d/sessions"},
      {"cline session dir",
       {{"CLINE_DATA_DIR", "/d"}, {"CLINE_SESSION_DATA_DIR", " ~/s "}},
       DefaultClineSource,
       "/h/s"},
      {"cline blank var", {{"CLINE_DIR", "  "}}, DefaultClineSource, "/h/.cline/data/sessions"},
      {"pi default", {}, DefaultPiSource, "/h/.pi/agent/sessions"},
      {"pi dir", {{"PI_CODING_AGENT_DIR", "~"}}, DefaultPiSource, "/h/sessions"},
      {"pi session dir",
       {{"PI_CODING_AGENT_DIR", "/p"}, {"PI_CODING_AGENT_SESSION_DIR", "/ps"}},
       DefaultPiSource,
       "/ps"},
      {"opencode default", {}, DefaultOpenCodeSource, "/h/.local/share/opencode"},
      {"opencode xdg", {{"XDG_DATA_HOME", "/x"}}, DefaultOpenCodeSource, "/x/opencode"},
      {"opencode xdg not expanded",
       {{"XDG_DATA_HOME", "~/x"}},
       DefaultOpenCodeSource,
       "~/x/opencode"},
      {"opencode memory db",
       {{"OPENCODE_DB", ":memory:"}},
       DefaultOpenCodeSource,
       "/h/.local/share/opencode"},
      {"opencode relative db",
       {{"OPENCODE_DB", "my.db"}},
       DefaultOpenCodeSource,
       "/h/.local/share/opencode/my.db"},
      {"opencode absolute db", {{"OPENCODE_DB", "/db/o.db"}}, DefaultOpenCodeSource, "/db/o.db"},
      {"opencode tilde db",
       {{"OPENCODE_DB", "~/o.db"}},
       DefaultOpenCodeSource,
       "/h/.local/share/opencode/~/o.db"},
      {"hermes default", {}, DefaultHermesSource, "/h/.hermes/state.db"},
      {"hermes home tilde", {{"HERMES_HOME", "~"}}, DefaultHermesSource, "/h/state.db"},
      {"t3 default", {}, DefaultT3CodeSource, "/h/.t3/userdata/state.sqlite"},
      {"t3 home", {{"T3CODE_HOME", "~/t"}}, DefaultT3CodeSource, "/h/t/userdata/state.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row sets HOME, so a tilde that expands must come from the home argument: "~/c" becomes
    // "/h/c".
    EXPECT_EQ(c.fn(h, MapEnv(c.env)), c.want);
  }
}

// Renders each entry as "type root hint" with the home prefix cut to "H", so the expected lists do
// not depend on the temporary directory's name. A root of <home>/.codex/sessions with hint "local"
// reads "codex H/.codex/sessions local".
std::vector<std::string> describe(const std::vector<SourceConfig>& list, const std::string& home) {
  std::vector<std::string> out;
  for (const SourceConfig& c : list) {
    std::string root = c.Root.starts_with(home) ? "H" + c.Root.substr(home.size()) : c.Root;
    out.push_back(c.SourceType + " " + root + " " + c.AccountHint);
    EXPECT_EQ(c.SourceName, "");
    EXPECT_EQ(c.MachineID, "machine_unconfigured");
  }
  return out;
}

TEST(DefaultSourceConfigs, EmptyHomeGivesEveryAgentSorted) {
  TempDir home;
  // Nothing exists below this home, yet the main locations are listed all the same; the sources
  // that depend on what is on disk are the ones left out.
  auto got = DefaultSourceConfigs(home.path(), MapEnv({}));
  EXPECT_THAT(
      describe(got, home.path()),
      ElementsAre("claude_code H/.claude/projects local", "cline H/.cline/data/sessions local",
                  "codex H/.codex/memories local", "codex H/.codex/sessions local",
                  "conductor H/Library/Application Support/com.conductor.app local",
                  "hermes H/.hermes/state.db local", "opencode H/.local/share/opencode local",
                  "pi H/.pi/agent/sessions local", "t3_code H/.t3/userdata/state.sqlite local"));
}

TEST(DefaultSourceConfigs, ProfilesLegacyClineAndDevDatabase) {
  TempDir home;
  home.Mkdir(".codex-profiles/work/sessions");
  home.Write(".codex-profiles/work/memories", "a file still counts");
  home.Mkdir(".codex-profiles/alt/sessions");
  home.Mkdir(".claude-profiles/team/projects");
  // A directory named state.db matches as well, just as the plain file "memories" does above:
  // profile matches go by name, not by kind.
  home.Mkdir("hh/profiles/p1/state.db");
  home.Mkdir(".t3/dev");
  home.Write(".t3/dev/state.sqlite");
  home.Mkdir(".cline/data/tasks");
  home.Mkdir("Library/Application Support/Cursor/User/globalStorage/saoudrizwan.claude-dev/tasks");
  home.Mkdir("elsewhere/tasks");
  // The Cursor task directory is a real directory and is listed; this one is a symbolic link to a
  // directory and must be absent from the result.
  home.Symlink(home.Path("elsewhere/tasks"),
               "Library/Application Support/Code/User/globalStorage/saoudrizwan.claude-dev/tasks");

  auto got = DefaultSourceConfigs(home.path(), MapEnv({{"HERMES_HOME", "~/hh"}}));
  // Roots sort by byte, which puts ".claude-profiles" before ".claude/": the two first differ at
  // "-" (0x2D) against "/" (0x2F).
  EXPECT_THAT(describe(got, home.path()),
              ElementsAre("claude_code H/.claude-profiles/team/projects team",
                          "claude_code H/.claude/projects local",
                          "cline H/.cline/data/sessions local", "cline H/.cline/data/tasks local",
                          "cline H/Library/Application "
                          "Support/Cursor/User/globalStorage/saoudrizwan.claude-dev/tasks local",
                          "codex H/.codex-profiles/alt/sessions alt",
                          "codex H/.codex-profiles/work/memories work",
                          "codex H/.codex-profiles/work/sessions work",
                          "codex H/.codex/memories local", "codex H/.codex/sessions local",
                          "conductor H/Library/Application Support/com.conductor.app local",
                          "hermes H/hh/profiles/p1/state.db p1", "hermes H/hh/state.db local",
                          "opencode H/.local/share/opencode local", "pi H/.pi/agent/sessions local",
                          "t3_code H/.t3/dev/state.sqlite dev",
                          "t3_code H/.t3/userdata/state.sqlite local"));
}

// A home whose name holds glob characters is a name, not a pattern: its
// profiles are found, and a sibling that the unescaped pattern would match
// is not.
TEST(DefaultSourceConfigs, ProfilesBelowAHomeWithGlobCharacters) {
  TempDir tmp;
  tmp.Mkdir("u[s]er/.claude-profiles/team/projects");
  // The decoy: read as a pattern, "u[s]er" matches "user" but not its own literal name, so an
  // unescaped home would find "other" and miss "team".
  tmp.Mkdir("user/.claude-profiles/other/projects");
  tmp.Mkdir("u[s]er/hh/profiles/p1/state.db");
  const std::string home = tmp.Path("u[s]er");
  auto got = DefaultSourceConfigs(home, MapEnv({{"HERMES_HOME", "~/hh"}}));
  std::vector<std::string> profiles;
  for (const std::string& d : describe(got, home)) {
    if (d.find("profiles") != std::string::npos) profiles.push_back(d);
  }
  EXPECT_THAT(profiles, ElementsAre("claude_code H/.claude-profiles/team/projects team",
                                    "hermes H/hh/profiles/p1/state.db p1"));
}

TEST(DefaultSourceConfigs, BlankHomeUsesSystemHomeAndDuplicatesCollapse) {
  TempDir home;
  auto env = MapEnv({{"HOME", home.path()}});
  // The blank argument has to be trimmed before the fallback to HOME applies; both calls get the
  // same environment, so the lists can differ only through the home argument.
  EXPECT_EQ(DefaultSourceConfigs("  ", env), DefaultSourceConfigs(home.path(), env));

  // The Cline sessions location spelled onto a legacy task directory is one source.
  home.Mkdir("c/data/tasks");
  // CLINE_DIR makes c/data/tasks a legacy location, and the session variable cleans to the same
  // path. The directory must exist for this to prove anything, since without it there would be one
  // Cline entry anyway.
  auto got = DefaultSourceConfigs(
      home.path(), MapEnv({{"CLINE_DIR", home.Path("c")},
                           {"CLINE_SESSION_DATA_DIR", home.Path("c/data/./tasks/")}}));
  int cline = 0;
  for (const SourceConfig& c : got) cline += c.SourceType == "cline";
  EXPECT_EQ(cline, 1);
}

}  // namespace
}  // namespace strovia::capture
