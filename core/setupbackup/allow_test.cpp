/*
 * Pins the path rules with two tables, one for the shape of a path and one for what each agent may
 * bring. Every row goes through the public functions, so the tests also hold the order-free result
 * of the helpers behind them.
 */
#include "core/setupbackup/allow.h"

#include <gtest/gtest.h>

#include <string>

namespace strovia::setupbackup {
namespace {

TEST(SafePathTest, AcceptsOnlyCleanRelativePaths) {
  struct Case {
    std::string path;
    bool safe;
  };
  // The 1024 and 1025 byte rows sit on both sides of the length limit. "a..b/c" is accepted
  // because two dots inside a longer name are not a parent step. The NUL row gives its length,
  // since a plain literal would be read as just "a".
  const Case cases[] = {
      {"a/b", true},
      {"a", true},
      {"a..b/c", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {".", false},
      {"a/./b", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
      {"/a", false},
      {"..", false},
      {"../a", false},
      {"a/../b", false},
      {"a/..", false},
      {"a\\b", false},
      {"c:x", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SafePath(c.path), c.safe);
  }
}

TEST(AllowedTest, KnownSetupEntriesOnlyAndNothingSecretLooking) {
  struct Case {
    std::string agent;
    std::string path;
    bool allowed;
  };
  // Most refusals here sit below an allowed folder, so they fail on a segment or an ending and not
  // for want of an entry. In plugins/a/auth/token.md it is the folder "auth" that is refused, as
  // "token.md" is on no list. settings.local.json meets no refusal and fails because it is not an
  // entry.
  const Case cases[] = {
      {"codex", "config.toml", true},
      {"codex", "Config.toml", false},  // entries match exactly
      {"codex", "AGENTS.md", true},
      {"codex", "CLAUDE.md", false},
      {"codex", "skills/x/SKILL.md", true},
      {"codex", "plugins/p/manifest.json", true},
      {"codex", "commands/review.md", false},
      {"codex", "skills", false},  // the folder itself holds no bytes
      {"codex", "skills/x/.env.local", false},
      {"codex", "skills/x/.env", false},
      {"codex", "skills/x/secrets.txt", false},
      {"codex", "skills/MySecretNotes/a.md", false},
      {"codex", "plugins/Credentials/a.md", false},  // segment test ignores case
      {"codex", "skills/x/data.sqlite3", false},
      {"codex", "skills/x/DATA.DB", false},
      {"codex", "skills/x/history.jsonl", false},
      {"codex", "skills/x/run.log", false},
      {"codex", "plugins/x/yarn.lock", false},
      {"codex", "skills/sessions/a.md", false},
      {"codex", "skills/x/../config.toml", false},
      {"claude", "commands/review.md", true},
      {"claude", "agents/reviewer.md", true},
      {"claude", "settings.json", true},
      {"claude", "CLAUDE.md", true},
      {"claude", "settings.local.json", false},
      {"claude", "config.toml", false},
      {"claude", "skills/node_modules/x.js", false},
      {"claude", "plugins/a/.git/config", false},
      {"claude", "plugins/a/auth/token.md", false},
      {"claude", "plugins/a/AUTH.JSON", false},
      {"claude", "plugins/a/tokens.json", false},
      {"claude", "plugins/a/machine.json", false},
      {"claude", "skills/Logs/a.md", false},
      {"claude", "skills/caf\xc3\xa9/SKILL.md", true},
      {"claude", "skills/caf\xe9/SKILL.md", false},  // not UTF-8: JSON cannot carry the name
      {"cursor", "skills/x/SKILL.md", false},
      {"", "CLAUDE.md", false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, which would otherwise show just two booleans.
    SCOPED_TRACE(c.agent + " " + c.path);
    EXPECT_EQ(Allowed(c.agent, c.path), c.allowed);
  }
}

}  // namespace
}  // namespace strovia::setupbackup
