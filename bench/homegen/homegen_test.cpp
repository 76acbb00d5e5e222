/*
 * Generates small homes in temporary directories and checks them from the outside: repeatable
 * bytes, sizes and paths that match the bookkeeping, and transcripts that the real parsers can
 * read. One test also grows each file and parses on from the old end, which ties the generator's
 * byte counts to the parsers' offsets. The word-frequency test skips the disk and asks for turns
 * directly.
 */
#include "bench/homegen/homegen.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/parsers/claudecode/claudecode.h"
#include "core/parsers/codex/codex.h"
#include "tests/support/temp_dir.h"

namespace strovia::homegen {
namespace {

using testsupport::TempDir;

// The cap on file size spreads the total over several files. Generate alternates agents by index,
// so a home needs at least two files to hold both.
HomeOptions Small() {
  HomeOptions o;
  o.TotalBytes = 600 * kKiB;
  o.MaxFileBytes = 200 * kKiB;
  return o;
}

base::Result<parsers::ParsedSession> Parse(const Transcript& t, int64_t offset,
                                           parsers::ParseOptions o = {}) {
  // Replaces whatever titles the caller set, but only in this by-value copy.
  o.CodexTitles = std::make_shared<schema::StringMap>();
  if (t.SourceType == "codex") return parsers::codex::ParseFileFromOffset(t.Path, offset, o);
  return parsers::claudecode::ParseFileFromOffset(t.Path, offset, o);
}

std::map<std::string, std::string> Contents(const Home& home) {
  std::map<std::string, std::string> out;
  for (const Transcript& t : home.Files) {
    auto data = base::ReadFile(t.Path);
    EXPECT_TRUE(data) << t.Path;
    // Keys are relative to the root, so homes written under a and b can compare equal. A failed
    // read is recorded as a test failure and leaves an empty entry.
    out[t.Path.substr(home.Root.size())] = data ? *data : "";
  }
  return out;
}

TEST(HomegenTest, SameOptionsSameBytesAndASeedChangesThem) {
  TempDir tmp;
  auto a = Generate(tmp / "a", Small());
  auto b = Generate(tmp / "b", Small());
  HomeOptions other = Small();
  other.Seed = 2;
  auto c = Generate(tmp / "c", other);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(Contents(*a), Contents(*b));
  EXPECT_NE(Contents(*a), Contents(*c));
}

TEST(HomegenTest, TheHomeHasTheAskedSizeInBothAgentsLayouts) {
  TempDir tmp;
  auto home = Generate(tmp / "home", Small());
  ASSERT_TRUE(home) << home.error().message();
  int64_t sum = 0;
  std::map<std::string, int> per_agent;
  for (const Transcript& t : home->Files) {
    SCOPED_TRACE(t.Path);
    auto size = std::filesystem::file_size(t.Path);
    // Checked per file against the disk, so the sum compared with home->Bytes below stands for
    // real bytes too.
    EXPECT_EQ(static_cast<int64_t>(size), t.Bytes);
    EXPECT_GE(t.Bytes, Small().MinFileBytes);
    sum += t.Bytes;
    ++per_agent[t.SourceType];
    const std::string dir =
        t.SourceType == "codex" ? home->CodexSessions() : home->ClaudeProjects();
    EXPECT_TRUE(t.Path.starts_with(dir + "/")) << dir;
    EXPECT_TRUE(t.Path.ends_with(t.SessionID + ".jsonl"));
  }
  EXPECT_EQ(sum, home->Bytes);
  EXPECT_GE(home->Bytes, Small().TotalBytes);
  EXPECT_GT(per_agent["codex"], 0);
  EXPECT_GT(per_agent["claude_code"], 0);
}

// Every file reads as a whole session of its agent, and a
// grown file resumes where the first read stopped; the agents ran commands.
TEST(HomegenTest, TranscriptsParseAndGrowAsTheAgentsWriteThem) {
  TempDir tmp;
  auto home = Generate(tmp / "home", Small());
  ASSERT_TRUE(home) << home.error().message();
  size_t events = 0;
  for (Transcript& t : home->Files) {
    SCOPED_TRACE(t.Path);
    auto first = Parse(t, 0);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->Session.SourceSessionID.ends_with(t.SessionID))
        << first->Session.SourceSessionID;
    EXPECT_EQ(first->ParseOffset, t.Bytes);
    EXPECT_FALSE(first->PartialTail);
    // A lower bound, since a turn may parse into more than two messages.
    EXPECT_GE(static_cast<int64_t>(first->Messages.size()), 2 * t.Turns);
    events += first->Events.size();

    const int64_t before = t.Bytes, turns = t.Turns;
    // One byte past the current size makes Grow append exactly one turn, however long that turn
    // is.
    ASSERT_TRUE(Grow(t, before + 1));
    EXPECT_EQ(t.Turns, turns + 1);
    parsers::ParseOptions resume;
    // The bases carry the numbering across the two reads: after 12 messages, the first resumed one
    // must have Seq 12.
    resume.SeqBase = static_cast<int64_t>(first->Messages.size());
    resume.EventBase = static_cast<int64_t>(first->Events.size());
    // Calling back() on an empty vector is undefined, hence the guard.
    if (!first->Messages.empty()) resume.LastMessage = first->Messages.back();
    auto rest = Parse(t, before, resume);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(rest->ParseOffset, t.Bytes);
    ASSERT_FALSE(rest->Messages.empty());
    EXPECT_EQ(rest->Messages.front().Seq, resume.SeqBase);
  }
  EXPECT_GT(events, home->Files.size());  // shell commands, a few per file
}

TEST(HomegenTest, TheCommonWordIsCommonAndTheRareWordRare) {
  int64_t turns = 0, with_common = 0, rare = 0;
  for (const char* agent : {"claude_code", "codex"}) {
    // Path stays empty because nothing is written; the fixed seed makes the counts repeatable.
    Transcript t;
    t.SourceType = agent;
    t.Seed = 99;
    for (int64_t i = 0; i < 100; ++i) {
      const std::string lines = TurnLines(t, i);
      ++turns;
      // Counts turns that contain the word, not its occurrences.
      if (lines.find(kCommonWord) != std::string::npos) ++with_common;
      if (lines.find(kRareWord) != std::string::npos) ++rare;
    }
  }
  EXPECT_GT(with_common * 2, turns);  // in most turns
  // With 200 turns over both agents, at most 3 may hold the rare word: 3 * 50 is 150, while 4 * 50
  // is no longer below 200.
  EXPECT_LT(rare * 50, turns);        // in few
}

}  // namespace
}  // namespace strovia::homegen
