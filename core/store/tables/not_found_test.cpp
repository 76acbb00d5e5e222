// Every lookup of the store reports a missing row the same way: ErrNotFound,
// recognisable by identity, wrapped with the kind and id of what was missing.
#include <functional>

#include <gtest/gtest.h>

#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/restore_state.h"
#include "core/store/cloudledger/source_offloads.h"
#include "core/store/layout/fts.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/daemon_health.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sqlite {
namespace {

// Only the outcome of a lookup matters here, not its value.
template <typename T>
base::Status Outcome(base::Result<T> r) {
  // The error is handed on without a further wrap, so the identity and message checks see what the
  // lookup itself returned. Dropping the value lets lookups of different result types share the
  // one signature in Case.
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Gives each test a fresh in-memory store holding a single session, "quiet". That makes it
// possible to tell a session that exists but is empty from one that was never stored, "nope".
class NotFoundTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use store() without
  // checking the pointer.
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
    // One session without messages or findings: its empty lists are answers,
    // not misses.
    SessionImport quiet;
    quiet.Session = testing::MakeSession("quiet");
    ASSERT_TRUE(sqlite::ImportSession(*store_, quiet));
  }
  Store& store() { return *store_; }
  std::unique_ptr<Store> store_;
};

TEST_F(NotFoundTest, EveryLookupWrapsErrNotFoundWithWhatWasMissing) {
  struct Case {
    const char* name;
    std::function<base::Status(Store&)> lookup;
    // The whole message, compared exactly. Text keys appear in quotes and numbers bare, as in "r9"
    // "a9" 2.
    const char* message;
  };
  // What counts as a miss depends on what was asked. The last message of "quiet" is one, since a
  // single row was wanted, while listing the messages fails only for the unknown "nope". Daemon
  // health takes no key, yet its message still names "local".
  const Case cases[] = {
      {"session", [](Store& s) { return Outcome(s.GetSession("nope")); },
       R"(not found: session "nope")"},
      {"last message", [](Store& s) { return Outcome(s.GetLastMessage("quiet")); },
       R"(not found: last message for session "quiet")"},
      {"messages of an unknown session", [](Store& s) { return Outcome(s.ListMessages("nope")); },
       R"(not found: session "nope")"},
      {"findings of an unknown session",
       [](Store& s) { return Outcome(sqlite::ListRedactionFindingsForSession(s, "nope")); },
       R"(not found: session "nope")"},
      {"redaction finding", [](Store& s) { return Outcome(sqlite::GetRedactionFinding(s, "f9")); },
       R"(not found: redaction finding "f9")"},
      {"chunk embedding",
       [](Store& s) { return Outcome(sqlite::GetChunkEmbedding(s, "c9", "v1")); },
       R"(not found: chunk embedding "c9" "v1")"},
      {"artifact", [](Store& s) { return Outcome(sqlite::GetArtifact(s, "a9")); },
       R"(not found: artifact "a9")"},
      {"import state",
       [](Store& s) { return Outcome(sqlite::GetImportState(s, "codex", "/x.jsonl")); },
       R"(not found: import state "codex" "/x.jsonl")"},
      {"daemon health", [](Store& s) { return Outcome(sqlite::GetDaemonHealth(s)); },
       R"(not found: daemon health "local")"},
      {"artifact upload", [](Store& s) { return Outcome(sqlite::GetArtifactUpload(s, "u9")); },
       R"(not found: artifact upload "u9")"},
      {"latest artifact upload",
       [](Store& s) { return Outcome(sqlite::FindLatestArtifactUpload(s, "codex", "src", "s9")); },
       R"(not found: artifact upload for "codex" "src" "s9")"},
      {"restore manifest",
       [](Store& s) { return Outcome(sqlite::GetRestoreManifestState(s, "r9")); },
       R"(not found: restore manifest "r9")"},
      {"restore staging",
       [](Store& s) { return Outcome(sqlite::GetRestoreStagingState(s, "r9", "a9", 2)); },
       R"(not found: restore staging "r9" "a9" 2)"},
      {"reusable restore staging",
       [](Store& s) { return Outcome(sqlite::FindRestoreStagingState(s, "a9", 2, "sum")); },
       R"(not found: restore staging for "a9" 2 "sum")"},
      {"source offload of a session without one",
       [](Store& s) { return Outcome(sqlite::GetSourceOffload(s, "quiet")); },
       R"(not found: source offload "quiet")"},
      {"full-text merge setting", [](Store& s) { return Outcome(sqlite::FTSAutomerge(s)); },
       R"(not found: fts setting "automerge")"},
  };
  for (const Case& c : cases) {
    // Names the case in each failure below, as the cases share the same assertions.
    SCOPED_TRACE(c.name);
    base::Status st = c.lookup(store());
    // Has to be an ASSERT: the lines after it read the error, which is there only if the lookup
    // failed.
    ASSERT_FALSE(st.has_value());
    // `Is` finds the sentinel beneath the wrapping, whereas SameAs below compares the outer error
    // itself. Together they show that the error is ErrNotFound with something added.
    EXPECT_TRUE(base::Is(st.error(), ErrNotFound));
    EXPECT_EQ(st.error().message(), c.message);
    // The wrapping names what was missing; the sentinel itself never escapes.
    EXPECT_FALSE(st.error().SameAs(ErrNotFound));
  }
}

// The counterpart of the "nope" cases above: the same two list calls on a stored session succeed
// with empty lists. A caller can therefore take a failure with ErrNotFound to mean that the
// session itself is missing.
TEST_F(NotFoundTest, AQuietSessionListsNothingWithoutFailing) {
  auto messages = store().ListMessages("quiet");
  ASSERT_TRUE(messages) << messages.error().message();
  EXPECT_TRUE(messages->empty());
  auto findings = sqlite::ListRedactionFindingsForSession(store(), "quiet");
  ASSERT_TRUE(findings) << findings.error().message();
  EXPECT_TRUE(findings->empty());
}

// IfFound gives a result with an optional inside: the outer layer tells whether the lookup worked,
// the inner one whether there was a row. The four parts cover a miss, a hit, another error, and an
// error that merely reads like a miss.
TEST_F(NotFoundTest, IfFoundTurnsOnlyTheMissBlank) {
  auto missing = IfFound(store().GetSession("nope"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  auto present = IfFound(store().GetSession("quiet"));
  ASSERT_TRUE(present) << present.error().message();
  // Checked before the value is read through both layers on the next line.
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ((*present)->ID, "quiet");

  // Any other failure passes through unchanged.
  const base::Error broken = base::NewError("disk I/O error");
  // The result is built by hand, so no store has to be made to fail. Its value type does not
  // matter, since it holds an error.
  auto failed = IfFound(base::Result<int>(base::Fail(broken)));
  ASSERT_FALSE(failed);
  // Identity, not just equal text: a wrapped or rebuilt error would fail here.
  EXPECT_TRUE(failed.error().SameAs(broken));
  // Text alone does not make a miss.
  auto lookalike = IfFound(base::Result<int>(base::Fail(base::NewError("not found"))));
  EXPECT_FALSE(lookalike);
}

}  // namespace
}  // namespace strovia::sqlite
