#include "cli/internal/cli/sync_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/setup_backup_command.h"
#include "cli/internal/clibase/cli_testing.h"
#include "core/base/json/record.h"
#include "core/setupbackup/bundle.h"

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

setupbackup::File FileOf(const std::string& path, const std::string& data) {
  return setupbackup::File{.Path = path, .Data = setupbackup::Bytes(data), .Checksum = setupbackup::Hash(data),
                           .Size = static_cast<int64_t>(data.size()), .Mode = 0600};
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

}  // namespace
}  // namespace strovia::cli
