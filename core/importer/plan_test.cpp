/*
 * Checks the two prefix hashes, the choice of resumable sources and the incremental plan built on
 * them. The hash tests compare against digests computed directly from the bytes written. The plan
 * tests share a fixture holding one stored session and a transcript, together with a state that
 * can be resumed; the cases then spoil that state one way at a time and expect a full parse.
 */
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/importer/importer_testing.h"
#include "core/importer/internal.h"
#include "core/store/tables/import.h"

namespace strovia::importer::internal {
namespace {

using testing::TempDir;
using testing::WriteText;

// The letters repeat every 26 bytes, so slices taken at different places usually differ. The
// window at 34464 starts with "o" (34464 % 26 = 14), not with the "a" that opens the file, and a
// window read from the wrong end would be noticed.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(PrefixHashTest, WindowAndPrefixForms) {
  TempDir dir;
  const std::string path = dir.File("t.jsonl");
  const std::string data = Bytes(100000);
  WriteText(path, data);
  const std::string hex = "sha256w:";
  EXPECT_EQ(HashFileWindow(path, 100).value(),
            hex + base::HexEncode(base::Sha256(data.substr(0, 100))));
  // Past 65536 bytes the window leaves the start of the file behind: for 100000 it covers offsets
  // 34464 to 99999.
  EXPECT_EQ(HashFileWindow(path, 100000).value(),
            hex + base::HexEncode(base::Sha256(data.substr(100000 - 65536, 65536))));
  // An absent file succeeds at offset 0 because an empty window needs no open.
  EXPECT_EQ(HashFileWindow(dir.File("absent"), 0).value(), hex + base::HexEncode(base::Sha256("")));
  EXPECT_EQ(HashFilePrefix(path, 10).value(), base::ContentHash(data.substr(0, 10)));
  EXPECT_EQ(HashFilePrefix(path, 200000).value(), base::ContentHash(data))
      << "short file hashes whole";

  // The stored text names the form to recompute.
  EXPECT_EQ(HashStoredPrefix(path, 10, "sha256w:x").value(), HashFileWindow(path, 10).value());
  EXPECT_EQ(HashStoredPrefix(path, 10, "sha256:x").value(), HashFilePrefix(path, 10).value());
  EXPECT_EQ(HashStoredPrefix(path, 10, "md5:x").value(), HashFilePrefix(path, 10).value());

  const struct {
    base::Result<std::string> got;
    std::string want;
  } failures[] = {
      {HashFileWindow(path, -1), "prefix offset cannot be negative"},
      {HashFilePrefix(path, -1), "prefix offset cannot be negative"},
      {HashFileWindow(path, 100001), "hash source window: "},
      {HashFileWindow(dir.File("absent"), 5), "open source window: "},
      {HashFilePrefix(dir.File("absent"), 5), "open source prefix: "},
  };
  for (const auto& f : failures) {
    // Must be an ASSERT, since the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(f.got) << f.want;
    EXPECT_TRUE(f.got.error().message().starts_with(f.want)) << f.got.error().message();
  }
}

TEST(SupportsIncrementalTest, OnlyCodexAndClaudeTranscripts) {
  EXPECT_TRUE(SupportsIncremental("codex", "/a/r.jsonl"));
  EXPECT_TRUE(SupportsIncremental("claude_code", "/a/r.jsonl"));
  EXPECT_FALSE(SupportsIncremental("codex", "/a/memory.MD"));
  EXPECT_FALSE(SupportsIncremental("pi", "/a/r.jsonl"));
  EXPECT_FALSE(SupportsIncremental("cline", "/a/x.messages.json"));
}

class PlanImportTest : public ::testing::Test {
 protected:
  // Stores a session with two message rows and a declared count of five events, but no event rows.
  // The count of five expected from the plan therefore has to come from the session row.
  void SetUp() override {
    store_ = testing::OpenStore(dir_.File("strovia.db"));
    path_ = dir_.File("t.jsonl");
    WriteText(path_, Bytes(1000));
    sqlite::SessionImport in;
    in.Session.ID = "codex:s1";
    in.Session.SourceType = "codex";
    in.Session.SourceSessionID = "s1";
    in.Session.Status = "active";
    in.Session.MessageCount = 2;
    in.Session.EventCount = 5;
    for (int i = 0; i < 2; ++i) {
      schema::Message m;
      m.ID = "codex:s1:message:000" + std::to_string(i);
      m.SessionID = "codex:s1";
      m.Seq = i;
      m.Role = "user";
      m.Text = "hi " + std::to_string(i);
      in.Messages.push_back(m);
    }
    ASSERT_TRUE(sqlite::ImportSession(*store_, in));
  }

  // A state that allows resuming at 600.
  sqlite::ImportState State() {
    sqlite::ImportState s;
    s.SourceType = "codex";
    s.SourcePath = path_;
    s.ParserVersion = "codex-v7";
    s.ParseOffset = 600;
    // Computed from the file as it stands, so the state matches until a test changes one or the
    // other.
    s.PrefixHash = HashFileWindow(path_, 600).value();
    s.SessionID = "codex:s1";
    return s;
  }
  // The parser version passed here equals the one in State(), so a version mismatch arises only
  // when a test alters the state. A failed plan is reported and replaced by a default one, which
  // lets the calling test go on.
  ImportPlan Plan(std::optional<sqlite::ImportState> state, const std::string& path = "") {
    ImportOptions o;
    o.Path = path.empty() ? path_ : path;
    o.ImportState = std::move(state);
    auto plan = PlanImport(*store_, "codex", "codex-v7", o);
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? *plan : ImportPlan{};
  }

  // Declared before the store: members are destroyed in reverse order, so the store goes before
  // the directory that holds its database.
  TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
  std::string path_;
};

TEST_F(PlanImportTest, ResumesAnUnchangedPrefix) {
  ImportPlan plan = Plan(State());
  EXPECT_EQ(plan.ResumeOffset, 600);
  EXPECT_EQ(plan.StoredMessageCount, 2);
  EXPECT_EQ(plan.StoredEventCount, 5);
  EXPECT_FALSE(plan.Replace);
  EXPECT_EQ(plan.SessionID(), "codex:s1");
  ASSERT_TRUE(plan.LastMessage);
  // The stored messages have Seq 0 and 1, so the last one is 1.
  EXPECT_EQ(plan.LastMessage->Seq, 1);

  // The legacy prefix form still resumes.
  auto legacy = State();
  legacy.PrefixHash = HashFilePrefix(path_, 600).value();
  EXPECT_FALSE(Plan(legacy).Replace);
}

// Each case starts from a fresh resumable state and changes just what its name says. Offset 1001
// is one byte more than the file holds. Only the parser change with its session still stored keeps
// an id, because that branch alone looks up the session before giving up on resuming.
TEST_F(PlanImportTest, FullParseCases) {
  const struct {
    std::string name;
    std::function<void(sqlite::ImportState&)> change;
    bool tracked;  // the full parse still keeps the stored session's id
  } cases[] = {
      {"no session id", [](auto& s) { s.SessionID = ""; }, false},
      {"parser changed", [](auto& s) { s.ParserVersion = "codex-v6"; }, true},
      {"parser changed, session gone",
       [](auto& s) { s.ParserVersion = "codex-v6", s.SessionID = "codex:gone"; }, false},
      {"zero offset", [](auto& s) { s.ParseOffset = 0; }, false},
      {"blank hash", [](auto& s) { s.PrefixHash = ""; }, false},
      {"file shorter than offset", [](auto& s) { s.ParseOffset = 1001; }, false},
      {"hash differs", [](auto& s) { s.PrefixHash = "sha256w:00"; }, false},
      {"unknown hash form", [](auto& s) { s.PrefixHash = "xyz"; }, false},
      {"session gone", [](auto& s) { s.SessionID = "codex:gone"; }, false},
  };
  for (const auto& c : cases) {
    auto state = State();
    c.change(state);
    ImportPlan plan = Plan(state);
    EXPECT_TRUE(plan.Replace) << c.name;
    EXPECT_EQ(plan.ResumeOffset, 0) << c.name;
    EXPECT_EQ(plan.StoredMessageCount, 0) << c.name;
    EXPECT_FALSE(plan.LastMessage) << c.name;
    EXPECT_EQ(plan.SessionID(), c.tracked ? "codex:s1" : "") << c.name;
  }
  EXPECT_TRUE(Plan(std::nullopt).Replace);

  // A memory file is never resumed.
  const std::string md = dir_.File("m.md");
  WriteText(md, Bytes(1000));
  auto state = State();
  // The hash is right for this file and the content is long enough, so the extension is the one
  // thing that prevents resuming.
  state.PrefixHash = HashFileWindow(md, 600).value();
  EXPECT_TRUE(Plan(state, md).Replace);

  // A file that cannot be examined ends the plan.
  ImportOptions o;
  o.Path = dir_.File("absent.jsonl");
  // The state passes the checks made before the file is touched, so the plan reaches the stat
  // call. Its failure is an error, not a full parse.
  o.ImportState = State();
  auto missing = PlanImport(*store_, "codex", "codex-v7", o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("stat source file: "));
}

}  // namespace
}  // namespace strovia::importer::internal
