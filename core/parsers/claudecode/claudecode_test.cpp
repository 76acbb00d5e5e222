/*
 * Checks the transcript parser against hand-written fixtures, damaged copies of them and real
 * transcripts. One fixture is compared field by field; the others look at resuming from an offset,
 * the fallback identity, reader errors, truncated files and records glued together on one line.
 * Resuming needs the earlier pass's counts as SeqBase and EventBase, and the tests show that the
 * ids then run on as in a full parse. Files that a test alters are written to a temporary
 * directory, so the fixtures stay as they are.
 */
#include "core/parsers/claudecode/claudecode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/realworld_testing.h"
#include "core/parsers/parsers_testing.h"

namespace strovia::parsers::claudecode {
namespace {

using parsers::testing::ReadFileOrEmpty;
using parsers::testing::TempDir;

const std::string kTestdata = STROVIA_TESTDATA_DIR;
// The lower-case form of the fixture's session id; SourceSessionID keeps the upper-case spelling,
// as SessionFixture checks.
const std::string kSessionID = "claude_code:7f1c2a9e-0b6d-4c1e-9a53-2d8e4b6f1a00";

base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Byte offset just after the first n lines.
int64_t OffsetAfterLines(const std::string& content, int n) {
  size_t at = 0;
  // Each round steps just past the next newline. The content must have at least n of them: after
  // the last one find gives npos, and npos + 1 starts again at 0.
  for (int i = 0; i < n; ++i) at = content.find('\n', at) + 1;
  return static_cast<int64_t>(at);
}

TEST(ParseFileFromOffset, SessionFixture) {
  ParseOptions options;
  options.AccountHint = "acct";
  options.MachineID = "m1";
  // Has to lose against the cwd in the records, while the remote set next is expected in the
  // result.
  options.ProjectPath = "/fallback";
  options.RepoRemote = "git@example.com:dev/shop.git";
  std::string path = kTestdata + "/session.jsonl";
  auto got = ParseFileFromOffset(path, 0, options);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const ParsedSession& p = *got;
  EXPECT_EQ(p.RawPath, path);
  EXPECT_EQ(p.ParserVersion, "claude_code-v3");
  EXPECT_EQ(p.ParseOffset, static_cast<int64_t>(ReadFileOrEmpty(path).size()));
  EXPECT_FALSE(p.PartialTail);

  const schema::Session& s = p.Session;
  EXPECT_EQ(s.ID, kSessionID);
  EXPECT_EQ(s.SourceType, "claude_code");
  EXPECT_EQ(s.SourceSessionID, "7F1C2A9E-0B6D-4C1E-9A53-2D8E4B6F1A00");
  EXPECT_EQ(s.AccountHint, "acct");
  EXPECT_EQ(s.MachineID, "m1");
  EXPECT_EQ(s.ProjectPath, "/home/dev/shop");
  EXPECT_EQ(s.RepoRemote, "git@example.com:dev/shop.git");
  EXPECT_EQ(s.Branch, "main");
  EXPECT_EQ(s.Title, "Shop file listing");
  EXPECT_EQ(s.Status, "active");
  // The +01:00 record is the earliest instant; custom titles never widen the span.
  EXPECT_EQ(s.StartedAt, At("2026-03-01T08:01:00Z"));
  // The time keeps the zone it was written in: 3600 seconds is +01:00, so 09:01 there is the 08:01
  // UTC expected above.
  EXPECT_EQ(s.StartedAt.Offset(), 3600);
  EXPECT_EQ(s.UpdatedAt, At("2026-03-01T09:00:10Z"));
  EXPECT_EQ(s.MessageCount, 6);
  EXPECT_EQ(s.EventCount, 3);
  // The whole map is compared, so a stray key would fail too.
  EXPECT_EQ(s.Metadata,
            (schema::StringMap{{"parser_version", "claude_code-v3"}, {"source_path", path}}));

  struct Want {
    std::string role, text, source_id;
  };
  // One row per message, in file order. The rows with an empty text come from records that have a
  // role but nothing the parser takes as text; they still use up a Seq. Commands show up in the
  // text after the words of the same turn.
  const Want want[] = {
      {"user", "List the files please", "u-0001"},
      {"assistant", "Let me look.\n[tool_use Bash] ls", "a-0001"},
      {"user", "", "u-0002"},
      {"assistant", "Two files: a.txt and b.txt.", "a-0002"},
      {"system", "", "s-0001"},
      {"assistant", "Cleaning up.\n[tool_use Bash] rm -rf build\n[tool_use Bash] git status",
       "a-0003"},
  };
  ASSERT_EQ(p.Messages.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const schema::Message& m = p.Messages[i];
    EXPECT_EQ(m.ID, PositionalMessageID(kSessionID, static_cast<int64_t>(i)));
    EXPECT_EQ(m.SessionID, kSessionID);
    EXPECT_EQ(m.Seq, static_cast<int64_t>(i));
    EXPECT_EQ(m.Role, want[i].role);
    EXPECT_EQ(m.Text, want[i].text);
    EXPECT_EQ(m.Metadata, (schema::StringMap{{"source_message_id", want[i].source_id}}));
  }
  EXPECT_EQ(p.Messages[1].CreatedAt, At("2026-03-01T09:00:05.25Z"));

  // The number is the index of the message the command belongs to. Two commands in one turn give
  // two events that share message 5.
  const std::pair<std::string, int> events[] = {{"ls", 1}, {"rm -rf build", 5}, {"git status", 5}};
  ASSERT_EQ(p.Events.size(), std::size(events));
  for (size_t i = 0; i < std::size(events); ++i) {
    SCOPED_TRACE(i);
    const schema::Event& e = p.Events[i];
    EXPECT_EQ(e.ID, PositionalEventID(kSessionID, static_cast<int64_t>(i)));
    EXPECT_EQ(e.SessionID, kSessionID);
    EXPECT_EQ(e.MessageID, p.Messages[events[i].second].ID);
    EXPECT_EQ(e.Type, "shell_command");
    EXPECT_EQ(e.Command, events[i].first);
    EXPECT_EQ(e.Risk, "low");
    // Fields that a shell command does not fill must stay empty.
    EXPECT_TRUE(e.FilePath.empty());
    EXPECT_TRUE(e.Text.empty());
    EXPECT_TRUE(e.Metadata.empty());
  }
  // An event takes the time of its record, fraction of a second included.
  EXPECT_EQ(p.Events[0].At, At("2026-03-01T09:00:05.25Z"));
}

TEST(ParseFileFromOffset, ResumeContinuesNumbering) {
  std::string path = kTestdata + "/session.jsonl";
  std::string content = ReadFileOrEmpty(path);
  int64_t offset = OffsetAfterLines(content, 7);  // up to the turn_duration record
  ParseOptions options;
  // Message numbering goes on at 5, which matches the rows before the offset. The event base of 7
  // is higher than the fixture needs, which shows that the parser takes the base as given and does
  // not work it out from the file.
  options.SeqBase = 5;
  options.EventBase = 7;
  auto got = ParseFileFromOffset(path, offset, options);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const ParsedSession& p = *got;
  EXPECT_EQ(p.Session.ID, kSessionID);
  // The parser remembers nothing between calls, so this title was read from the records after the
  // offset.
  EXPECT_EQ(p.Session.Title, "Shop file listing");
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(p.Messages[0].ID, kSessionID + ":message:0005");
  EXPECT_EQ(p.Messages[0].Seq, 5);
  ASSERT_EQ(p.Events.size(), 2u);
  EXPECT_EQ(p.Events[0].ID, kSessionID + ":event:0007");
  EXPECT_EQ(p.Events[1].ID, kSessionID + ":event:0008");
  EXPECT_EQ(p.Events[0].MessageID, p.Messages[0].ID);
  // Base plus new rows: 5 + 1 messages here and 7 + 2 events below.
  EXPECT_EQ(p.Session.MessageCount, 6);
  EXPECT_EQ(p.Session.EventCount, 9);
  // Only the new records make the span.
  EXPECT_EQ(p.Session.StartedAt, At("2026-03-01T08:01:00Z"));
  // One time makes up the whole span. It lies before times already seen in the skipped part, so
  // joining it with a stored span is left to the caller.
  EXPECT_EQ(p.Session.UpdatedAt, At("2026-03-01T08:01:00Z"));
  EXPECT_EQ(p.ParseOffset, static_cast<int64_t>(content.size()));

  // A range with no records gives the offset-only result.
  auto empty = ParseFileFromOffset(path, static_cast<int64_t>(content.size()), options);
  // Starting at the very end of the file is a normal case, not a failure.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Session.ID.empty());
  EXPECT_EQ(empty->ParseOffset, static_cast<int64_t>(content.size()));
  EXPECT_EQ(empty->ParserVersion, "claude_code-v3");
  EXPECT_EQ(empty->RawPath, path);
  EXPECT_TRUE(empty->Messages.empty());
}

TEST(ParseFileFromOffset, FileStemIsTheFallbackIdentity) {
  ParseOptions options;
  options.ProjectPath = "/fallback";
  options.Branch = "dev";
  // No record here names a session, so the file name without ".jsonl" becomes the identity, and
  // the project path and branch come from the options.
  auto got = ParseFileFromOffset(kTestdata + "/no-session-id.jsonl", 0, options);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const ParsedSession& p = *got;
  EXPECT_EQ(p.Session.ID, "claude_code:no-session-id");
  EXPECT_EQ(p.Session.SourceSessionID, "no-session-id");
  EXPECT_EQ(p.Session.ProjectPath, "/fallback");
  EXPECT_EQ(p.Session.Branch, "dev");
  EXPECT_TRUE(p.Session.Title.empty());
  ASSERT_EQ(p.Messages.size(), 2u);
  // The word in the record is not a known role, but the text is enough to keep the message.
  EXPECT_EQ(p.Messages[0].Role, "unknown");
  EXPECT_EQ(p.Messages[0].Text, "A line from a role nobody knows");
  // A record without an id of its own leaves the metadata empty rather than holding an empty
  // entry.
  EXPECT_TRUE(p.Messages[0].Metadata.empty());
  EXPECT_EQ(p.Messages[1].Role, "user");
  EXPECT_EQ(p.Messages[1].Text, "typed by hand");
  EXPECT_EQ(p.Messages[1].Metadata.at("source_message_id"), "m-2");
  EXPECT_EQ(p.Session.StartedAt, At("2026-02-01T08:00:00Z"));
  EXPECT_EQ(p.Session.UpdatedAt, At("2026-02-01T08:00:01Z"));

  // An explicit id takes the place of the file stem. It is trimmed for SourceSessionID, and the
  // session id made from it is also lower-cased, with "_" for the space.
  options.SourceSessionID = " Explicit ID ";
  auto named = ParseFileFromOffset(kTestdata + "/no-session-id.jsonl", 0, options);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->Session.ID, "claude_code:explicit_id");
  EXPECT_EQ(named->Session.SourceSessionID, "Explicit ID");
}

TEST(ParseFileFromOffset, ReaderErrorsComeBackUnchanged) {
  TempDir dir;
  // The second line is valid JSON but an array, not an object, and that is enough to make the file
  // malformed.
  std::string bad = dir.Write("bad.jsonl", "{\"type\":\"user\"}\n[1]\n");
  auto got = ParseFileFromOffset(bad, 0, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsMalformed(got.error()));
  // Lines count from 1 and the file goes by its bare name. The reason after the colon is left
  // open, so its wording may change.
  EXPECT_TRUE(got.error().message().starts_with("parse claude_code bad.jsonl line 2: "));

  auto missing = ParseFileFromOffset(dir.path() + "/none.jsonl", 0, {});
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened says nothing about its content, so this is a plain error.
  EXPECT_FALSE(IsMalformed(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("open claude_code file: "));
}

// Cutting the fixture anywhere (every line end and its neighbours, and a
// stride through each line) never fails, never finds more than the whole
// file, and a cut at a line end reads cleanly.
TEST(ParseFileFromOffset, TruncatedAnywhere) {
  std::string content = ReadFileOrEmpty(kTestdata + "/session.jsonl");
  ASSERT_FALSE(content.empty());
  TempDir dir;
  // Carried from one cut to the next: a longer prefix may not give fewer rows than a shorter one.
  // This relies on the offsets coming in rising order.
  size_t previous_messages = 0, previous_events = 0;
  for (size_t cut : parsers::testing::TruncationOffsets(content)) {
    SCOPED_TRACE(cut);
    std::string path = dir.Write("cut.jsonl", content.substr(0, cut));
    auto got = ParseFileFromOffset(path, 0, {});
    // A cut inside a record looks like a line still being written, so it must not be reported as
    // malformed.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // 6 messages and 3 events are what the complete fixture holds.
    EXPECT_LE(got->Messages.size(), 6u);
    EXPECT_LE(got->Events.size(), 3u);
    EXPECT_GE(got->Messages.size(), previous_messages);
    EXPECT_GE(got->Events.size(), previous_events);
    previous_messages = got->Messages.size();
    previous_events = got->Events.size();
    // A cut at a line end leaves no unfinished record, so the parser must have used each byte up
    // to the cut.
    if (cut == content.size() || (cut > 0 && content[cut - 1] == '\n')) {
      EXPECT_FALSE(got->PartialTail);
      EXPECT_EQ(got->ParseOffset, static_cast<int64_t>(cut));
    }
  }
  // Holds only if the last cut is the whole file, which proves that the run went all the way.
  EXPECT_EQ(previous_messages, 6u);
  EXPECT_EQ(previous_events, 3u);
}

// Two records that racing writes left on one line read as if the line had
// been broken between them, from the start and when resumed before them.
TEST(ParseFileFromOffset, RecordsGluedOnOneLineAllImport) {
  const std::string glued = ReadFileOrEmpty(kTestdata + "/session-glued.jsonl");
  // Points at the closing brace of the first record; the second one starts at the next byte.
  const size_t seam = glued.find("}{\"parentUuid\"");
  ASSERT_NE(seam, std::string::npos);
  TempDir dir;
  // The reference copy has a newline put in at the seam. It keeps the fixture's file name, so an
  // identity taken from the file stem could not differ between the two.
  const std::string split =
      dir.Write("session-glued.jsonl", glued.substr(0, seam + 1) + "\n" + glued.substr(seam + 1));
  // Flattens messages and events to strings, so that one comparison covers ids, order, texts and
  // the link from event to message.
  auto rows = [](const ParsedSession& p) {
    std::vector<std::string> out;
    for (const auto& m : p.Messages) out.push_back(m.ID + " " + m.Role + " " + m.Text);
    for (const auto& e : p.Events)
      out.push_back(e.ID + " " + e.Type + " " + e.Command + " " + e.MessageID);
    return out;
  };

  auto got = ParseFileFromOffset(kTestdata + "/session-glued.jsonl", 0, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto want = ParseFileFromOffset(split, 0, {});
  ASSERT_TRUE(want.has_value()) << want.error().message();
  EXPECT_EQ(got->Messages.size(), 4u);
  EXPECT_EQ(got->Events.size(), 1u);
  EXPECT_EQ(rows(*got), rows(*want));
  EXPECT_EQ(got->Session.UpdatedAt, At("2026-03-02T09:00:06Z"));
  // Counted in bytes of the glued file, which is one byte shorter than the split copy.
  EXPECT_EQ(got->ParseOffset, static_cast<int64_t>(glued.size()));

  // Starts after the first line, before the glued one, so one of the four messages drops out and
  // both glued records are still read.
  auto resumed =
      ParseFileFromOffset(kTestdata + "/session-glued.jsonl", OffsetAfterLines(glued, 1), {});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(resumed->Messages.size(), 3u);
  EXPECT_EQ(resumed->Events.size(), 1u);
}

// ---- real transcripts written by the agent ----

const std::string kRealworld = std::string(STROVIA_REALWORLD_DIR) + "/claude_code";

TEST(RealTranscripts, AllParse) {
  STROVIA_REQUIRE_REALWORLD();
  // The directory iterator below throws when its folder does not exist; this gives a readable
  // failure instead.
  ASSERT_TRUE(std::filesystem::exists(kRealworld)) << kRealworld;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kRealworld)) {
    if (entry.path().extension() != ".jsonl") continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    auto got = ParseFileFromOffset(entry.path().string(), 0, {});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // An empty id would mean the offset-only result, that is, a file in which no record was found.
    EXPECT_FALSE(got->Session.ID.empty());
    EXPECT_FALSE(got->PartialTail);
    EXPECT_GT(got->Messages.size(), 0u);
    EXPECT_FALSE(got->Session.StartedAt.IsZero());
    EXPECT_FALSE(got->Session.ProjectPath.empty());
    // Equal here because SeqBase is 0; after a resume the count would also include the earlier
    // messages.
    EXPECT_EQ(got->Session.MessageCount, static_cast<int64_t>(got->Messages.size()));
    for (const schema::Message& m : got->Messages) {
      // "tool" is a role the parser knows, but it is not expected in these transcripts.
      EXPECT_TRUE(m.Role == "user" || m.Role == "assistant" || m.Role == "system" ||
                  m.Role == "unknown")
          << m.Role;
    }
  }
  // Without a lower bound an empty folder would pass, since the loop would check nothing.
  EXPECT_GE(files, 10);
}

TEST(RealTranscripts, MainSessionWithShellCommand) {
  STROVIA_REQUIRE_REALWORLD();
  std::string path = kRealworld +
                     "/codemie-write-edit-bash-flat-agents/-tmp-private/"
                     "4c2ddfdc-b619-4525-8d03-1950fb1b0257.jsonl";
  auto got = ParseFileFromOffset(path, 0, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Session.ID, "claude_code:4c2ddfdc-b619-4525-8d03-1950fb1b0257");
  EXPECT_EQ(got->Session.ProjectPath, "/tmp/private");
  // Searched for by its command, so the test does not depend on where the event stands in the
  // list.
  bool found = false;
  for (const schema::Event& e : got->Events) {
    if (e.Command == "rm hello.js") {
      found = true;
      EXPECT_FALSE(e.MessageID.empty());
    }
  }
  EXPECT_TRUE(found);
  // The same command must also be readable in a message, with the tool's name in front of it.
  bool line = false;
  for (const schema::Message& m : got->Messages) {
    if (m.Text.find("[tool_use Bash] rm hello.js") != std::string::npos) line = true;
  }
  EXPECT_TRUE(line);
}

// turn-1.jsonl is a byte prefix of turn-2.jsonl: resuming at its end gives
// exactly the tail of a full parse, ids included.
TEST(RealTranscripts, ResumeMatchesFullParse) {
  STROVIA_REQUIRE_REALWORLD();
  std::string dir = kRealworld + "/codemie-incremental-append";
  std::string first = ReadFileOrEmpty(dir + "/turn-1.jsonl");
  auto head = ParseFileFromOffset(dir + "/turn-1.jsonl", 0, {});
  ASSERT_TRUE(head.has_value()) << head.error().message();
  // The first file must be used up to its last byte, as the resume below starts exactly there.
  ASSERT_EQ(head->ParseOffset, static_cast<int64_t>(first.size()));

  ParseOptions resume;
  // The counts of a result are running totals, so they can be passed on as the next bases without
  // any arithmetic.
  resume.SeqBase = head->Session.MessageCount;
  resume.EventBase = head->Session.EventCount;
  // An offset from one file fits the other because the bytes up to it are the same in both.
  auto tail = ParseFileFromOffset(dir + "/turn-2.jsonl", head->ParseOffset, resume);
  ASSERT_TRUE(tail.has_value()) << tail.error().message();
  auto full = ParseFileFromOffset(dir + "/turn-2.jsonl", 0, {});
  ASSERT_TRUE(full.has_value()) << full.error().message();

  EXPECT_EQ(tail->Session.ID, full->Session.ID);
  // The tail holds the new rows alone, yet its totals must match the full parse, since the bases
  // are added in.
  EXPECT_EQ(tail->Session.MessageCount, full->Session.MessageCount);
  EXPECT_EQ(tail->Session.EventCount, full->Session.EventCount);
  EXPECT_EQ(tail->ParseOffset, full->ParseOffset);
  // Has to stop the test on failure: the loop below uses the sum to index into the messages of the
  // full parse.
  ASSERT_EQ(head->Messages.size() + tail->Messages.size(), full->Messages.size());
  for (size_t i = 0; i < tail->Messages.size(); ++i) {
    const schema::Message& a = tail->Messages[i];
    const schema::Message& b = full->Messages[head->Messages.size() + i];
    EXPECT_EQ(a.ID, b.ID);
    EXPECT_EQ(a.Text, b.Text);
    EXPECT_EQ(a.Role, b.Role);
  }
  // Makes sure that the loop above compared something.
  EXPECT_GT(tail->Messages.size(), 0u);
}

}  // namespace
}  // namespace strovia::parsers::claudecode
