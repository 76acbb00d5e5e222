/*
 * Checks that secrets are taken out of records on their way into an export. The first tests cover
 * the building blocks: RedactStandard on plain text, then the helpers for lists and for string
 * maps. The later ones pass whole records through the redactExport functions, which return the
 * redacted record, and compare the result field by field. One sample key and its marker run
 * through the tests, so plain equality shows whether a field was redacted.
 */
#include <gtest/gtest.h>

#include "core/exporter/exporter_testing.h"
#include "core/exporter/internal.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::exporter {
namespace {

using testing::kAWSKey;
using testing::kAWSMarker;
using testing::kOtherAWSKey;

// The last case holds two different keys that give the same marker. The " and " between them must
// survive, which shows that each match is replaced on its own and not the whole span from the
// first to the last.
TEST(RedactStandardInExport, ReplacesEachSecretAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"nothing to see", "nothing to see"},
      {"id=" + kAWSKey + " ok", "id=" + kAWSMarker + " ok"},
      {kAWSKey + " and " + kOtherAWSKey, kAWSMarker + " and " + kAWSMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact::RedactStandard(c.in), c.want);
  }
}

TEST(RedactStringSlice, KeepsLengthAndEmptiness) {
  // An empty string inside a list stays as an element, so a list of three still has three entries
  // in the same positions.
  EXPECT_TRUE(redactStringSlice({}).empty());
  EXPECT_EQ(redactStringSlice({"a", kAWSKey, ""}), (schema::TextList{"a", kAWSMarker, ""}));
}

TEST(RedactStringMap, CollidingKeysAreNumberedInSortedOrder) {
  // Both secret keys redact to the marker: the first in byte order keeps it,
  // the second becomes "#2"; a stored key that already reads "<marker>#2"
  // is then numbered from its own text.
  const schema::StringMap in = {
      {kOtherAWSKey, "second " + kAWSKey},
      {kAWSKey, "first"},
      {kAWSMarker + "#2", "literal"},
      {"plain", ""},
  };
  // Values are redacted as well as keys, and the clash loses no entry: four go in and four come
  // out. The literal key ends in "#2#2" because the second secret key already holds the marker
  // with "#2".
  const schema::StringMap want = {
      {kAWSMarker, "first"},
      {kAWSMarker + "#2", "second " + kAWSMarker},
      {kAWSMarker + "#2#2", "literal"},
      {"plain", ""},
  };
  EXPECT_EQ(redactStringMap(in), want);
  EXPECT_TRUE(redactStringMap({}).empty());
}

// Every free-text field loses its secret; so does every id that holds a
// credential, the same way in each (the credential rules alone read ids);
// enumerations, counts, hashes and times keep theirs, even when they hold one.
TEST(RedactRecords, OnlyFreeTextFieldsChange) {
  // The secret is the whole value, so a redacted field must equal the marker exactly and an
  // untouched one the key. The records are filled by position, which ties each value to the order
  // of the struct's members.
  const std::string s = kAWSKey;
  const std::string r = kAWSMarker;
  const schema::StringMap meta = {{"k", s}};
  const schema::StringMap redacted_meta = {{"k", r}};
  const base::Time t = base::Time::Unix(1767348000);

  schema::Session session{s, s, s, s, s, s, s, s, s, s, t, t, 3, 4, s, meta};
  schema::Session got_session = redactExportSession(session);
  EXPECT_EQ(got_session.ID, r);
  EXPECT_EQ(got_session.SourceType, s);
  EXPECT_EQ(got_session.SourceSessionID, r);
  EXPECT_EQ(got_session.AccountHint, r);
  EXPECT_EQ(got_session.MachineID, s);
  EXPECT_EQ(got_session.ProjectPath, r);
  EXPECT_EQ(got_session.RepoRemote, r);
  EXPECT_EQ(got_session.Branch, r);
  EXPECT_EQ(got_session.Title, r);
  EXPECT_EQ(got_session.Status, s);
  EXPECT_EQ(got_session.StartedAt, t);
  EXPECT_EQ(got_session.MessageCount, 3);
  EXPECT_EQ(got_session.EventCount, 4);
  EXPECT_EQ(got_session.ContentHash, s);
  EXPECT_EQ(got_session.Metadata, redacted_meta);

  schema::Message got_message = redactExportMessage(schema::Message{s, s, 7, s, s, t, meta});
  EXPECT_EQ(got_message.ID, r);
  EXPECT_EQ(got_message.SessionID, r);
  EXPECT_EQ(got_message.Role, s);
  EXPECT_EQ(got_message.Text, r);
  EXPECT_EQ(got_message.Metadata, redacted_meta);

  schema::Event got_event = redactExportEvent(schema::Event{s, s, s, s, s, s, s, s, t, meta});
  EXPECT_EQ(got_event.ID, r);
  EXPECT_EQ(got_event.SessionID, r);
  EXPECT_EQ(got_event.MessageID, r);
  EXPECT_EQ(got_event.Type, s);
  EXPECT_EQ(got_event.Command, r);
  EXPECT_EQ(got_event.FilePath, r);
  EXPECT_EQ(got_event.Text, r);
  EXPECT_EQ(got_event.Risk, s);
  EXPECT_EQ(got_event.Metadata, redacted_meta);

  // Lists are redacted element by element: the "x" beside the secret stays as it is, and an empty
  // list stays empty.
  schema::Chunk got_chunk =
      redactExportChunk(schema::Chunk{s, s, s, s, 1, 2, {s}, {s, "x"}, {}, meta});
  EXPECT_EQ(got_chunk.ID, r);
  EXPECT_EQ(got_chunk.SessionID, r);
  EXPECT_EQ(got_chunk.Type, s);
  EXPECT_EQ(got_chunk.Text, r);
  EXPECT_EQ(got_chunk.Symbols, schema::TextList{r});
  EXPECT_EQ(got_chunk.FilePaths, (schema::TextList{r, "x"}));
  EXPECT_TRUE(got_chunk.Commands.empty());
  EXPECT_EQ(got_chunk.Metadata, redacted_meta);

  schema::Artifact got_artifact =
      redactExportArtifact(schema::Artifact{s, s, s, s, s, true, 9, s, t, meta});
  EXPECT_EQ(got_artifact.ID, r);
  EXPECT_EQ(got_artifact.SessionID, r);
  EXPECT_EQ(got_artifact.ContentHash, s);
  EXPECT_EQ(got_artifact.LocalPath, r);
  EXPECT_EQ(got_artifact.RemoteKey, r);
  EXPECT_EQ(got_artifact.Codec, s);
  EXPECT_EQ(got_artifact.Metadata, redacted_meta);

  sqlite::RedactionReview got_finding =
      redactExportFinding(sqlite::RedactionReview{s, s, s, s, s, s, s, {1, 2}, s, t, meta});
  EXPECT_EQ(got_finding.ID, r);
  EXPECT_EQ(got_finding.SessionID, r);
  EXPECT_EQ(got_finding.SessionTitle, r);
  EXPECT_EQ(got_finding.SourceType, s);
  EXPECT_EQ(got_finding.ChunkID, r);
  EXPECT_EQ(got_finding.RuleID, s);
  EXPECT_EQ(got_finding.Severity, s);
  EXPECT_EQ(got_finding.Status, s);
  EXPECT_EQ(got_finding.Metadata, redacted_meta);
}

// An agent's own session id is often long and random: the entropy rule
// would take it, and then two sessions would leave with one id. Ids leave
// as stored unless a credential rule finds one in them.
TEST(RedactRecords, IdsLeaveAsStoredButForACredential) {
  const std::string rollout = "019b7c2e-4f1a-7d3c-9e8b-5a6f2d1c0b9e-Zq7xK2pL9mV4nR8s";
  // Keeps the test meaningful: if the standard rules left this id alone, the cases below could not
  // tell the treatment of ids from that of free text.
  ASSERT_NE(redact::RedactStandard(rollout), rollout) << "the entropy rule takes this id";
  const std::string note = "import:note:deploy-" + kAWSKey;
  const std::string note_shown = "import:note:deploy-" + kAWSMarker;
  const base::Time t = base::Time::Unix(1767348000);
  struct Case {
    std::string id, want;
  } cases[] = {{rollout, rollout}, {note, note_shown}, {"codex:" + rollout, "codex:" + rollout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    schema::Session session{c.id, "codex",  c.id, "", "", "", "", "",
                            "",   "active", t,    t,  1,  0,  "", {}};
    schema::Session got = redactExportSession(session);
    EXPECT_EQ(got.ID, c.want);
    EXPECT_EQ(got.SourceSessionID, c.want);
    // The message id is the session id plus a suffix. In the note case the credential sits in the
    // middle, so only the match may be replaced: the "import:note:deploy-" before it and the ":m1"
    // after it both stay.
    schema::Message m =
        redactExportMessage(schema::Message{c.id + ":m1", c.id, 0, "user", "", t, {}});
    EXPECT_EQ(m.SessionID, got.ID) << "a message still names its session";
    EXPECT_EQ(m.ID, c.want + ":m1");
  }
}

}  // namespace
}  // namespace strovia::exporter
