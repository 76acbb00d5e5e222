/*
 * Checks each watermark form against real files in temporary directories whose times are set by
 * hand, so the expected texts can be written out exactly. The plain and database forms are
 * compared literally, and the related-files form against a digest rebuilt here from the same
 * records. The later tests change one file at a time and require the watermark to move, or to stay
 * when the file is not covered. One test calls Cline's file listing directly, since the digest
 * alone would not show which files went in.
 */
#include "core/capture/watermark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/capture/capture_testing.h"
#include "core/parsers/cline/cline.h"

namespace strovia::capture::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::SetMtime;
using testing::TempDir;

// Folds a failure into the text, so a failed comparison prints the error message instead of
// reading a value that is not there.
std::string must(const base::Result<std::string>& r) {
  return r ? *r : "<error: " + r.error().message() + ">";
}

TEST(FileWatermark, SizeAndNanosecondTime) {
  TempDir dir;
  const std::string f = dir.Write("a.jsonl", "hello");
  ASSERT_TRUE(SetMtime(f, 1700000000, 123456789));
  EXPECT_EQ(must(sourceFileWatermark("codex", f)), "5:1700000000123456789");
  // One nanosecond later must already give another text, so the time may not be rounded anywhere
  // on the way.
  ASSERT_TRUE(SetMtime(f, 1700000000, 123456790));
  EXPECT_EQ(must(sourceFileWatermark("codex", f)), "5:1700000000123456790");
  // Times before 1970 count back from zero: -2 s plus 500000000 ns is -1.5 s, written as
  // -1500000000.
  ASSERT_TRUE(SetMtime(f, -2, 500000000));
  EXPECT_EQ(must(sourceFileWatermark("import", f)), "5:-1500000000");
  ASSERT_TRUE(SetMtime(f, 0));
  EXPECT_EQ(must(fileWatermark(f)), "5:0");

  base::Result<std::string> missing = sourceFileWatermark("pi", dir.Path("none.jsonl"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "stat source file: stat " + dir.Path("none.jsonl") + ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(DatabaseWatermark, WriteAheadLogPart) {
  TempDir dir;
  // Each type gets its own directory, so the log written in one round cannot turn the next round's
  // "missing" into a size and time.
  for (const char* type : {"conductor", "hermes", "t3_code", "opencode"}) {
    SCOPED_TRACE(type);
    const std::string db = dir.Write(std::string(type) + "/state.db", "db");
    ASSERT_TRUE(SetMtime(db, 10));
    EXPECT_EQ(must(sourceFileWatermark(type, db)), "2:10000000000:wal:missing");
    const std::string wal = dir.Write(std::string(type) + "/state.db-wal", "wal!");
    ASSERT_TRUE(SetMtime(wal, 11));
    // The -shm file adds nothing: the expected text holds only the database's 2 bytes and the
    // log's 4, each with its time.
    dir.Write(std::string(type) + "/state.db-shm", "ignored");
    EXPECT_EQ(must(sourceFileWatermark(type, db)), "2:10000000000:wal:4:11000000000");
  }
  // The log's failure other than absence is reported.
  const std::string db = dir.Write("odd/x.db", "");
  dir.Write("odd/x.db-wal/inside", "");
  ASSERT_TRUE(sourceFileWatermark("hermes", db).has_value())
      << "a directory log still has a status";
  const std::string blocked = dir.Write("blocked/x.db", "");
  // The target is relative, so the link points at itself. stat then fails with something other
  // than "not found", which must surface as an error and not read as "missing".
  ASSERT_EQ(::symlink("x.db-wal", dir.Path("blocked/x.db-wal").c_str()), 0);  // a loop
  base::Result<std::string> loop = sourceFileWatermark("hermes", blocked);
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().message(),
              ::testing::StartsWith("stat source WAL " + blocked + "-wal: "));
}

// Builds the hashed records separately from the code under test: path, NUL, size, NUL, time,
// newline. The pair's second half is the plain form, cut at its first colon, so "3:5000000007"
// gives size 3 and time 5000000007. The files must come in the order the listing returns them.
std::string digestOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string input;
  for (const auto& [path, sizeAndTime] : files) {
    auto colon = sizeAndTime.find(':');
    input +=
        path + '\0' + sizeAndTime.substr(0, colon) + '\0' + sizeAndTime.substr(colon + 1) + "\n";
  }
  return "related-sha256:" + base::HexEncode(base::Sha256(input));
}

TEST(ClineWatermark, RelatedFileRecords) {
  TempDir dir;
  const std::string task = dir.Write("data/tasks/t1/api_conversation_history.json", "[1]");
  const std::string ui = dir.Write("data/tasks/t1/ui_messages.json", "[]");
  // 5 s and 7 ns make 5000000007; the 3 bytes are the text "[1]".
  ASSERT_TRUE(SetMtime(task, 5, 7));
  ASSERT_TRUE(SetMtime(ui, 6));
  EXPECT_EQ(must(sourceFileWatermark("cline", task)),
            digestOf({{task, "3:5000000007"}, {ui, "2:6000000000"}}));

  // A name that is neither a task file nor a session file is covered alone, so the digest holds
  // one record of size 0.
  const std::string lonely = dir.Write("x/notes.jsonl", "");
  ASSERT_TRUE(SetMtime(lonely, 1));
  EXPECT_EQ(must(sourceFileWatermark("cline", lonely)), digestOf({{lonely, "0:1000000000"}}));

  // A link itself is left out of its own list: the digest of empty input when alone.
  const std::string link = dir.Symlink(lonely, "y/s1.messages.json");
  EXPECT_EQ(must(sourceFileWatermark("cline", link)),
            "related-sha256:" + base::HexEncode(base::Sha256("")));
}

TEST(RelatedClineFiles, Candidates) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    std::vector<const char*> present;  // created as regular files besides the file itself
    std::vector<const char*> want;
  };
  // The expected lists are in byte order and include the file itself. In the first case
  // abc.messages.json brings in abc.json, its name without the suffix, and sess.json, named after
  // the directory, but not other.json. In the second the suffix is cut only in its exact case, so
  // the candidate is the whole name plus .json. In the legacy case the history is looked for in
  // P/state, P and P/tasks, and taskHistory.json sorts before tasks/ because H comes before s.
  const std::vector<Case> cases = {
      {"current session",
       "s/sess/abc.messages.json",
       {"s/sess/abc.json", "s/sess/sess.json", "s/sess/other.json"},
       {"s/sess/abc.json", "s/sess/abc.messages.json", "s/sess/sess.json"}},
      {"suffix in other case keeps the whole name",
       "s/d/ABC.Messages.JSON",
       {"s/d/ABC.json", "s/d/ABC.Messages.JSON.json", "s/d/d.json"},
       {"s/d/ABC.Messages.JSON", "s/d/ABC.Messages.JSON.json", "s/d/d.json"}},
      {"legacy task",
       "P/tasks/t/ui_messages.json",
       {"P/tasks/t/claude_messages.json", "P/tasks/t/task_metadata.json",
        "P/state/taskHistory.json", "P/taskHistory.json", "P/tasks/taskHistory.json",
        "P/tasks/t/other.json"},
       {"P/state/taskHistory.json", "P/taskHistory.json", "P/tasks/t/claude_messages.json",
        "P/tasks/t/task_metadata.json", "P/tasks/t/ui_messages.json", "P/tasks/taskHistory.json"}},
      {"other file alone", "o/t/x.jsonl", {"o/t/t.json", "o/t/ui_messages.json"}, {"o/t/x.jsonl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps files of an earlier one from turning up as candidates.
    TempDir root;
    root.Write(c.file);
    for (const char* p : c.present) root.Write(p);
    std::vector<std::string> want;
    for (const char* w : c.want) want.push_back(root.Path(w));
    EXPECT_THAT(parsers::cline::RelatedFiles(root.Path(c.file)).value(), ElementsAreArray(want));
  }

  // Candidates that are directories or links are left out.
  TempDir root;
  const std::string f = root.Write("t/api_conversation_history.json");
  root.Mkdir("t/ui_messages.json");
  root.Symlink(f, "t/claude_messages.json");
  // The path goes in with a "./" step and comes back without it, so two spellings of one file give
  // the same record.
  EXPECT_THAT(parsers::cline::RelatedFiles(root.Path("t/./api_conversation_history.json")).value(),
              ElementsAre(f));
}

TEST(ClineWatermark, ChangesWithEveryRelatedFile) {
  TempDir dir;
  const std::string task = dir.Write("P/tasks/t/api_conversation_history.json", "[]");
  auto wm = [&] { return must(sourceFileWatermark("cline", task)); };
  std::string last = wm();
  // Moves the baseline forward after each check, so every step is compared with the state just
  // before it and not with the first one.
  auto changed = [&](const char* what) {
    std::string now = wm();
    EXPECT_NE(now, last) << what;
    last = now;
  };
  const std::string meta = dir.Write("P/tasks/t/task_metadata.json", "{}");
  changed("metadata created");
  // Only the time changes here; the size stays 2.
  ASSERT_TRUE(SetMtime(meta, 99));
  changed("metadata touched");
  const std::string history = dir.Write("P/state/taskHistory.json", "[]");
  changed("state history created");
  // The text grows from 2 to 3 bytes, so the watermark differs even if both writes get the same
  // time.
  dir.Write("P/state/taskHistory.json", "[1]");
  changed("state history grew");
  // The listing leaves out candidates that do not exist, so a deleted history drops its record and
  // causes no stat error.
  ASSERT_TRUE(base::Remove(history).has_value());
  changed("state history deleted");
  dir.Write("P/tasks/taskHistory.json", "[]");
  changed("tasks history created");
  dir.Write("P/tasks/t/ui_messages.json", "[]");
  changed("sibling created");
  // The new file also changes the directory's own time, which no record holds, so the watermark
  // stays.
  dir.Write("P/tasks/t/unrelated.txt", "x");
  EXPECT_EQ(wm(), last);
}

// A legacy session is spread over directories: the session file leads to message/ses_1, and each
// message there to part/msg_1. That is why the message is written before its part, and why a
// change two steps away must still show.
TEST(OpenCodeWatermark, LegacySessionAndItsFiles) {
  TempDir dir;
  const std::string session = dir.Write("S/storage/session/p1/ses_1.json", "{}");
  // Returns the result itself rather than its text, because the last step inspects the error.
  auto wm = [&] { return sourceFileWatermark("opencode", session); };
  std::string last = must(wm());
  ASSERT_THAT(last, ::testing::StartsWith("related-sha256:"));
  dir.Write("S/storage/message/ses_1/msg_1.json", "{}");
  EXPECT_NE(must(wm()), last);
  last = must(wm());
  const std::string part = dir.Write("S/storage/part/msg_1/prt_1.json", "{}");
  EXPECT_NE(must(wm()), last);
  last = must(wm());
  dir.Write("S/storage/part/msg_1/prt_1.json", "{\"x\":1}");
  EXPECT_NE(must(wm()), last);
  last = must(wm());
  ASSERT_TRUE(base::Remove(part).has_value());
  EXPECT_NE(must(wm()), last);

  // Not a legacy session path: the database form, whatever the type.
  const std::string json = dir.Write("S/other.JSON", "{}");
  ASSERT_TRUE(SetMtime(json, 3));
  // The .JSON ending passes the extension check, which ignores case; the database form comes from
  // no agent claiming the path.
  EXPECT_EQ(must(sourceFileWatermark("t3_code", json)), "2:3000000000:wal:missing");

  // The session file is listed by its path even when it is gone, so the failure comes from the
  // stat of a related file and carries the agent's display name.
  ASSERT_TRUE(base::Remove(session).has_value());
  base::Result<std::string> gone = wm();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "stat related OpenCode source " + session + ": stat " +
                                        session + ": no such file or directory");
}

}  // namespace
}  // namespace strovia::capture::internal
