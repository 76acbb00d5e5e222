/*
 * Checks the agent table against itself and against the words stored in the archive, so that a bad
 * row fails here and not in the code that reads it. Most tests loop over All(), so a new row is
 * covered without an edit, while the lookups by word, option and path are also held to fixed
 * examples. The tests only read the table and share nothing else but the word list below, so they
 * can run in any order. An agent with a new source type word must be added to that list too, or
 * the row count in the first test no longer matches.
 */
#include "core/agents/agents.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/schema/schema.h"

namespace strovia::agents {
namespace {

// The archive's source type words; "import" names sessions written by hand,
// not an agent.
constexpr std::string_view kSourceTypes[] = {"claude_code", "codex",  "cline",     "cursor",
                                             "pi",          "hermes", "conductor", "opencode",
                                             "t3_code",     "import"};

TEST(AgentRegistry, EverySourceTypeWordRoundTrips) {
  std::set<std::string_view> rows;
  for (std::string_view word : kSourceTypes) {
    SCOPED_TRACE(word);
    const Agent* agent = Find(word);
    // This word must stay without a row in both lookups. The early continue also keeps it out of
    // the set, whose size is compared with the table below.
    if (word == schema::kSourceImport) {
      EXPECT_EQ(agent, nullptr);
      EXPECT_EQ(FromOption(word), nullptr);
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->Word, word);
    // Compares addresses: both lookups must return the same row, not merely one with an equal
    // word.
    EXPECT_EQ(FromOption(word), agent);
    rows.insert(agent->Word);
  }
  // No row names a word outside the archive's enumeration, and each word has
  // one row.
  EXPECT_EQ(rows.size(), All().size());
  for (const Agent& agent : All()) {
    SCOPED_TRACE(agent.Word);
    auto parsed = schema::ParseSourceType(agent.Word);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, agent.Word);
  }
}

TEST(AgentRegistry, EveryRowHasItsOwnPlaceInHelp) {
  std::set<int> places;
  std::set<int> daemon_places;
  for (const Agent& agent : All()) {
    SCOPED_TRACE(agent.Word);
    EXPECT_GT(agent.HelpOrder, 0);
    // Places start at 1, so a row that leaves HelpOrder at its default 0 fails above. Gaps between
    // places are allowed.
    EXPECT_TRUE(places.insert(agent.HelpOrder).second) << "two rows share a place";
    EXPECT_GE(agent.DaemonHelpOrder, 0);
    // Several rows may share 0, so only positive places go into the set.
    if (agent.DaemonHelpOrder > 0) {
      EXPECT_TRUE(daemon_places.insert(agent.DaemonHelpOrder).second)
          << "two rows share a daemon help place";
    }
  }
}

TEST(AgentRegistry, EveryAliasNamesOneRow) {
  std::set<std::string> seen;
  for (const Agent& agent : All()) {
    // This insert is left unchecked. An alias equal to the word of a later row is still caught, by
    // the Find(alias) check below.
    seen.insert(std::string(agent.Word));
    for (std::string_view alias : agent.Aliases) {
      SCOPED_TRACE(alias);
      EXPECT_TRUE(seen.insert(std::string(alias)).second) << "named twice";
      EXPECT_EQ(FromOption(alias), &agent);
      // For the alias "claude" this looks up " CLAUDE" followed by a tab.
      EXPECT_EQ(FromOption(" " + base::ToUpper(alias) + "\t"), &agent);
      EXPECT_EQ(Find(alias), nullptr) << "an alias is not a stored word";
    }
  }
  // Only outer blanks and letter case are forgiven: "  Claude-Code " becomes "claude-code" and
  // matches, while "claude code" keeps its inner space and names no row.
  const struct {
    std::string_view option;
    std::string_view word;  // empty: no row
  } cases[] = {
      {"  Claude-Code ", "claude_code"},
      {"claude", "claude_code"},
      {"CLAUDE_CODE", "claude_code"},
      {"Hermes-Agent", "hermes"},
      {"hermes_agent", "hermes"},
      {"T3-Code", "t3_code"},
      {"t3code", "t3_code"},
      {"claude code", ""},
      {"gemini", ""},
      {"", ""},
      {"import", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const Agent* agent = FromOption(c.option);
    EXPECT_EQ(agent == nullptr ? std::string_view() : agent->Word, c.word);
  }
  EXPECT_EQ(Find("Codex"), nullptr) << "stored words match exactly";
}

// Each row's parser version is its own: two rows with one word would make a
// version bump of one agent re-read the other's files, or none at all.
TEST(AgentRegistry, ParserVersionsAreDistinct) {
  std::set<std::string_view> versions;
  for (const Agent& agent : All()) {
    SCOPED_TRACE(agent.Word);
    EXPECT_FALSE(agent.ParserVersion.empty());
    EXPECT_TRUE(versions.insert(agent.ParserVersion).second);
    // Goes into the same set as the parsers' own versions, so it must differ from those as well as
    // from other session-file versions.
    if (agent.SessionFiles != nullptr) {
      EXPECT_TRUE(versions.insert(agent.SessionFiles->ParserVersion).second);
      EXPECT_TRUE(agent.SessionFiles->ParserVersion.starts_with(agent.SessionFiles->VersionFamily));
      // Also rules out a blank VersionFamily, since every string starts with the empty one.
      EXPECT_FALSE(agent.ParserVersion.starts_with(agent.SessionFiles->VersionFamily))
          << "database snapshots would replay as session files";
    }
  }
}

// What every caller dereferences without checking: a row that breaks one of
// these would crash discovery, the importer or quarantine.
TEST(AgentRegistry, RowsCarryWhatTheirKindNeeds) {
  for (const Agent& agent : All()) {
    SCOPED_TRACE(agent.Word);
    // Compares two null tests, so exactly one pointer must be set: both null gives true and true,
    // both set gives false and false, and either fails.
    EXPECT_NE(agent.ParseFile == nullptr, agent.Database == nullptr)
        << "a file parser or a database";
    if (agent.Resumable) {
      EXPECT_NE(agent.ParseFile, nullptr);
    }
    if (agent.Database != nullptr) {
      EXPECT_NE(agent.Database->Walk, nullptr);
      EXPECT_NE(agent.Database->ParseSourceSnapshot, nullptr);
      if (const FailureBundle* bundle = agent.Database->Bundle) {
        EXPECT_FALSE(bundle->Format.empty());
        EXPECT_NE(bundle->Build, nullptr);
        EXPECT_NE(bundle->Parse, nullptr);
      }
    }
    if (const SessionFileOps* files = agent.SessionFiles) {
      EXPECT_NE(agent.Database, nullptr);
      // The pointers have different function types; the casts let one loop test them all. A
      // failure names the agent but not which pointer was null.
      for (const void* fn :
           {(const void*)files->IsSessionFile, (const void*)files->RelatedFiles,
            (const void*)files->ParseSessionFile, (const void*)files->ParseSourceSnapshot,
            (const void*)files->Bundle.Build, (const void*)files->Bundle.Parse}) {
        EXPECT_NE(fn, nullptr);
      }
    }
    if (agent.Memory != nullptr) {
      EXPECT_NE(agent.Memory->IsMemoryFile, nullptr);
      EXPECT_NE(agent.Memory->Detect, nullptr);
    }
    const DiscoveryRules& d = agent.Discovery;
    EXPECT_NE(d.CountsFile, nullptr);
    EXPECT_NE(d.DefaultRoots, nullptr);
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a layout is added. kWalk needs nothing beyond CountsFile, checked above for every row.
    switch (d.Layout) {
      case FileLayout::kPatterns:
      case FileLayout::kCandidates:
      case FileLayout::kSingleFile:
        EXPECT_FALSE(d.Paths.empty());
        break;
      case FileLayout::kTaskWalk:
        EXPECT_FALSE(d.TaskFiles.empty());
        break;
      case FileLayout::kWalk:
        break;
    }
    if (d.Watermark == WatermarkForm::kRelatedFiles) {
      EXPECT_NE(d.RelatedFiles, nullptr);
    }
    // Holds in one direction only: a database agent may still use another layout or watermark.
    if (d.Watermark == WatermarkForm::kDatabase || d.Layout == FileLayout::kSingleFile) {
      EXPECT_NE(agent.Database, nullptr);
    }
    for (const RecordRule& rule : agent.Detection.ByRecord) EXPECT_NE(rule.Matches, nullptr);
    if (agent.Detection.ByName != nullptr) {
      // The bound is strict: 51 is the lowest priority that passes, and a rule left at the default
      // 0 fails.
      EXPECT_GT(agent.Detection.NamePriority, 50);
    }
    if (agent.Resume != nullptr) {
      EXPECT_FALSE(agent.Resume->Command.empty());
    }
    EXPECT_FALSE(agent.DisplayName.empty());
    EXPECT_FALSE(agent.ListLabel.empty());
    EXPECT_FALSE(agent.DashboardID.empty());
    EXPECT_FALSE(agent.LocationHint.empty());
  }
}

// The kind depends on the row as well as the extension: ".json" is a projection for cline but an
// immutable file for cursor, and ".sqlite" is a database for t3_code but not for opencode.
// Upper-case endings such as ".JSONL" must match too, and the last two types have no row, so their
// extension makes no difference.
TEST(AgentRegistry, ArtifactKinds) {
  const struct {
    std::string_view type, path;
    ArtifactKind want;
  } cases[] = {
      {"codex", "/r/a.JSONL", ArtifactKind::kGrowingSegments},
      {"claude_code", "/r/memory/a.md", ArtifactKind::kImmutableFile},
      {"pi", "/r/a.jsonl", ArtifactKind::kGrowingWhole},
      {"cline", "/r/t/ui_messages.json", ArtifactKind::kProjection},
      {"cursor", "/r/export.json", ArtifactKind::kImmutableFile},
      {"opencode", "/r/storage/session/p/s.Json", ArtifactKind::kProjection},
      {"opencode", "/r/opencode.db", ArtifactKind::kDatabase},
      {"opencode", "/r/x.sqlite", ArtifactKind::kImmutableFile},
      {"t3_code", "/r/state.SQLITE", ArtifactKind::kDatabase},
      {"hermes", "/r/notes.txt", ArtifactKind::kImmutableFile},
      {"import", "/r/a.jsonl", ArtifactKind::kImmutableFile},
      {"gemini", "/r/a.db", ArtifactKind::kImmutableFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::string(c.path));
    EXPECT_EQ(ArtifactKindFor(c.type, c.path), c.want);
  }
}

}  // namespace
}  // namespace strovia::agents
