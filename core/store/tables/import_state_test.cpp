#include <gtest/gtest.h>

#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import_state.h"

namespace strovia::sqlite {
namespace {

ImportState State(const std::string& type, const std::string& path) {
  ImportState s;
  s.SourceType = type;
  s.SourcePath = path;
  return s;
}

ImportFailure Failure(const std::string& type, const std::string& path, const std::string& error) {
  ImportFailure f;
  f.SourceType = type;
  f.SourcePath = path;
  f.Error = error;
  return f;
}

class ImportStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }
  std::unique_ptr<Store> store_;
};

TEST_F(ImportStateTest, UpsertReplacesEveryValueAndStampsZeroTimes) {
  EXPECT_TRUE(testing::IsNotFound(sqlite::GetImportState(store(), "codex", "/a.jsonl")));

  ImportState s{"codex", "/a.jsonl", "w1", "v1", 900, "h1", "s1", true, {}};
  ASSERT_TRUE(sqlite::UpsertImportState(store(), s));
  auto got = sqlite::GetImportState(store(), "codex", "/a.jsonl");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ParseOffset, 900);
  EXPECT_TRUE(got->RawPreserved);
  // The clock's time, in UTC to the nanosecond.
  EXPECT_EQ(got->LastImportedAt, testing::TestClock().Now());

  const base::Time later = base::Time::Unix(1767400000, 123456789);
  ASSERT_TRUE(sqlite::UpsertImportState(
      store(), {"codex", "/a.jsonl", "w2", "v2", 10, "h2", "s2", false, later}));
  got = sqlite::GetImportState(store(), "codex", "/a.jsonl");
  ASSERT_TRUE(got);
  const ImportState& r = *got;
  EXPECT_EQ(r.SourceType, "codex");
  EXPECT_EQ(r.Watermark, "w2");
  EXPECT_EQ(r.ParserVersion, "v2");
  EXPECT_EQ(r.ParseOffset, 10);
  EXPECT_EQ(r.PrefixHash, "h2");
  EXPECT_EQ(r.SessionID, "s2");
  EXPECT_FALSE(r.RawPreserved);
  EXPECT_EQ(r.LastImportedAt, later);
  EXPECT_EQ(sqlite::ListImportStates(store())->size(), 1u);
}

// The kind written is the kind read, wherever the file lies: a path says
// nothing of it once a kind is recorded, and a later write replaces it.
TEST_F(ImportStateTest, TheRecordedKindIsReadWhateverThePath) {
  const std::string restored_dir = copies::RestoredCopiesDir("/d");
  const struct {
    std::string type;
    std::string path;
    copies::CopyKind first;
    copies::CopyKind then;
  } cases[] = {
      {"codex", restored_dir + "/session-1.jsonl", copies::CopyKind::AgentFile,
       copies::CopyKind::RestoredCopy},
      {"import", copies::PulledCopyPath("/d", "s1"), copies::CopyKind::RestoredCopy,
       copies::CopyKind::PulledCopy},
      {"import", "/elsewhere/copy.jsonl", copies::CopyKind::PulledCopy,
       copies::CopyKind::AgentFile},
      {"claude_code", "/p/s.jsonl", copies::CopyKind::StoredRows, copies::CopyKind::RestoredCopy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (copies::CopyKind kind : {c.first, c.then}) {
      ImportState s;
      s.SourceType = c.type;
      s.SourcePath = c.path;
      s.SessionID = "s1";
      s.Kind = kind;
      ASSERT_TRUE(sqlite::UpsertImportState(store(), s));
      auto got = sqlite::GetImportState(store(), c.type, c.path);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Kind, kind);
    }
  }
  auto of_session = sqlite::ListImportStatesOfSession(store(), "s1");
  ASSERT_TRUE(of_session);
  ASSERT_EQ(of_session->size(), std::size(cases));
  for (const ImportState& s : *of_session) {
    for (const auto& c : cases) {
      if (c.path == s.SourcePath) {
        EXPECT_EQ(s.Kind, c.then) << s.SourcePath;
      }
    }
  }
}

TEST_F(ImportStateTest, RequiredKeysAndOrder) {
  struct Case {
    ImportState state;
    std::string want;
  };
  const Case cases[] = {
      {State("", "/p"), "import state source type is required"},
      {State("codex", ""), "import state source path is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = sqlite::UpsertImportState(store(), c.state);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto f = sqlite::UpsertImportFailure(store(), Failure("codex", "", "x"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "import failure source path is required");
  EXPECT_EQ(store().CountRows("import_state").value_or(-1), 0);
  EXPECT_EQ(store().CountRows("import_failures").value_or(-1), 0);

  for (auto [type, path] : {std::pair{"codex", "/b"}, {"claude_code", "/z"}, {"codex", "/a"}}) {
    ASSERT_TRUE(sqlite::UpsertImportState(store(), State(type, path)));
  }
  std::vector<std::string> keys;
  auto states = sqlite::ListImportStates(store());
  ASSERT_TRUE(states);
  for (const ImportState& s : *states) keys.push_back(s.SourceType + s.SourcePath);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude_code/z", "codex/a", "codex/b"}));
}

TEST_F(ImportStateTest, FailuresUpsertListAndDelete) {
  ImportFailure f{"codex", "/b", "w", "bad line", "/blobs/x", "sha", 12, {}, {{"k", "v"}}};
  ASSERT_TRUE(sqlite::UpsertImportFailure(store(), f));
  ASSERT_TRUE(sqlite::UpsertImportFailure(store(), Failure("claude_code", "/z", "first")));
  ImportFailure again = f;
  again.Error = "worse";
  again.Metadata = {};
  ASSERT_TRUE(sqlite::UpsertImportFailure(store(), again));

  auto list = sqlite::ListImportFailures(store());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SourceType, "claude_code");
  EXPECT_EQ((*list)[1].Error, "worse");
  EXPECT_EQ((*list)[1].BlobPath, "/blobs/x");
  EXPECT_EQ((*list)[1].Bytes, 12);
  EXPECT_TRUE((*list)[1].Metadata.empty());
  EXPECT_EQ((*list)[1].FailedAt, testing::TestClock().Now());

  ASSERT_TRUE(sqlite::CommitWrite(store(), "test", [](sqlite::Tx& tx) -> base::Status {
    TRY(sqlite::DeleteImportFailure(tx, "codex", "/b"));
    return sqlite::DeleteImportFailure(tx, "codex", "/never");
  }));
  EXPECT_EQ(sqlite::ListImportFailures(store())->size(), 1u);
}

TEST_F(ImportStateTest, BadStoredValues) {
  testing::ExecOrDie(store(),
                     "INSERT INTO import_failures(source_type, source_path, failed_at, metadata) "
                     "VALUES('codex', '/p', 'yesterday', '{broken')");
  auto list = sqlite::ListImportFailures(store());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE((*list)[0].FailedAt.IsZero());
  EXPECT_TRUE((*list)[0].Metadata.empty());

  testing::ExecOrDie(store(),
                     "INSERT INTO import_state(source_type, source_path, last_imported_at) "
                     "VALUES('vim', '/p', '')");
  auto got = sqlite::GetImportState(store(), "vim", "/p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unknown source type \"vim\"");
  EXPECT_FALSE(sqlite::ListImportStates(store()));
}

}  // namespace
}  // namespace strovia::sqlite
