#include <gtest/gtest.h>

#include "core/exporter/exporter_testing.h"
#include "core/exporter/internal.h"
#include "core/store/sqlite/redaction_review.h"

namespace strovia::exporter {
namespace {

using testing::kAWSKey;
using testing::kAWSMarker;
using testing::kOtherAWSKey;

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
  const schema::StringMap want = {
      {kAWSMarker, "first"},
      {kAWSMarker + "#2", "second " + kAWSMarker},
      {kAWSMarker + "#2#2", "literal"},
      {"plain", ""},
  };
  EXPECT_EQ(redactStringMap(in), want);
  EXPECT_TRUE(redactStringMap({}).empty());
}

// Every free-text field loses its secret, and so does the id the agent (or
// an MCP client) gave its session; the archive's identifiers, enumerations,
// counts, hashes and times keep theirs, even when they hold one.
TEST(RedactRecords, OnlyFreeTextFieldsChange) {
  const std::string s = kAWSKey;
  const std::string r = kAWSMarker;
  const schema::StringMap meta = {{"k", s}};
  const schema::StringMap redacted_meta = {{"k", r}};
  const base::Time t = base::Time::Unix(1767348000);

  schema::Session session{s, s, s, s, s, s, s, s, s, s, t, t, 3, 4, s, meta};
  schema::Session got_session = redactExportSession(session);
  EXPECT_EQ(got_session.ID, s);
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
  EXPECT_EQ(got_message.ID, s);
  EXPECT_EQ(got_message.SessionID, s);
  EXPECT_EQ(got_message.Role, s);
  EXPECT_EQ(got_message.Text, r);
  EXPECT_EQ(got_message.Metadata, redacted_meta);

  schema::Event got_event = redactExportEvent(schema::Event{s, s, s, s, s, s, s, s, t, meta});
  EXPECT_EQ(got_event.ID, s);
  EXPECT_EQ(got_event.SessionID, s);
  EXPECT_EQ(got_event.MessageID, s);
  EXPECT_EQ(got_event.Type, s);
  EXPECT_EQ(got_event.Command, r);
  EXPECT_EQ(got_event.FilePath, r);
  EXPECT_EQ(got_event.Text, r);
  EXPECT_EQ(got_event.Risk, s);
  EXPECT_EQ(got_event.Metadata, redacted_meta);

  schema::Chunk got_chunk =
      redactExportChunk(schema::Chunk{s, s, s, s, 1, 2, {s}, {s, "x"}, {}, meta});
  EXPECT_EQ(got_chunk.ID, s);
  EXPECT_EQ(got_chunk.SessionID, s);
  EXPECT_EQ(got_chunk.Type, s);
  EXPECT_EQ(got_chunk.Text, r);
  EXPECT_EQ(got_chunk.Symbols, schema::TextList{r});
  EXPECT_EQ(got_chunk.FilePaths, (schema::TextList{r, "x"}));
  EXPECT_TRUE(got_chunk.Commands.empty());
  EXPECT_EQ(got_chunk.Metadata, redacted_meta);

  schema::Artifact got_artifact =
      redactExportArtifact(schema::Artifact{s, s, s, s, s, true, 9, s, t, meta});
  EXPECT_EQ(got_artifact.ID, s);
  EXPECT_EQ(got_artifact.SessionID, s);
  EXPECT_EQ(got_artifact.ContentHash, s);
  EXPECT_EQ(got_artifact.LocalPath, r);
  EXPECT_EQ(got_artifact.RemoteKey, r);
  EXPECT_EQ(got_artifact.Codec, s);
  EXPECT_EQ(got_artifact.Metadata, redacted_meta);

  sqlite::RedactionReview got_finding =
      redactExportFinding(sqlite::RedactionReview{s, s, s, s, s, s, s, {1, 2}, s, t, meta});
  EXPECT_EQ(got_finding.ID, s);
  EXPECT_EQ(got_finding.SessionID, s);
  EXPECT_EQ(got_finding.SessionTitle, r);
  EXPECT_EQ(got_finding.SourceType, s);
  EXPECT_EQ(got_finding.ChunkID, s);
  EXPECT_EQ(got_finding.RuleID, s);
  EXPECT_EQ(got_finding.Severity, s);
  EXPECT_EQ(got_finding.Status, s);
  EXPECT_EQ(got_finding.Metadata, redacted_meta);
}

}  // namespace
}  // namespace strovia::exporter
