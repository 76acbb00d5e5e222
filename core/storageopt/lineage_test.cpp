/*
 * Checks how checkpoint text is parsed and how upload rows are judged as proof that the cloud
 * holds a file's current bytes. The ledger cases build complete copies or segment chains through
 * the scratch fixture, alter them case by case, and pass them to verifiedLineage with the size and
 * hash of the file's content. An empty reason means the file is proven, and only then are artifact
 * ids and generation compared. The last test covers the ranges and checksums that a proven chain
 * hands on.
 */
#include "core/storageopt/lineage.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/storageopt/storageopt_testing.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::storageopt::internal {
namespace {

using testing::Sha256Hex;

const std::string kHexA(64, 'a');
// Capitals make the lowering of the prefix visible: 64 times B must come back as 64 times b.
const std::string kHexUpper(64, 'B');

TEST(ByteCheckpointTest, ReadsThePlannersForms) {
  struct Ok {
    std::string text;
    int64_t start, end;
    std::string prefix;
  } oks[] = {
      {"bytes:0:42", 0, 42, ""},
      {" bytes:10:20:prefix:" + kHexUpper + " ", 10, 20, std::string(64, 'b')},
      {"bytes:100:250:prefix:" + kHexA + ":tail:" + kHexUpper, 100, 250, kHexA},
  };
  // The blanks around the second text must be ignored, and the tail in the third is accepted
  // although ByteCheckpoint has no field for it.
  for (const Ok& c : oks) {
    SCOPED_TRACE(c.text);
    auto cp = parseByteCheckpoint(c.text);
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    EXPECT_EQ(cp->Start, c.start);
    EXPECT_EQ(cp->End, c.end);
    EXPECT_EQ(cp->Prefix, c.prefix);
  }

  // The message pins down which check rejects a text. A 63-digit tail or a word other than "tail"
  // is a shape error, while a 63-digit prefix or a misspelt "prefix" is a prefix error. The end of
  // twenty nines is above the int64_t maximum of 9223372036854775807 and must be refused, not
  // wrapped round.
  struct Bad {
    std::string text, error;
  } bads[] = {
      {"bytes:0", "checkpoint shape"},
      {"bytes:0:1:prefix", "checkpoint shape"},
      {"bytes:0:1:prefix:" + kHexA + ":tail:" + kHexA.substr(1), "checkpoint shape"},
      {"bytes:0:1:prefix:" + kHexA + ":tall:" + kHexA, "checkpoint shape"},
      {"source:0:1", "checkpoint kind"},
      {"bytes:-1:5", "checkpoint start"},
      {"bytes:x:5", "checkpoint start"},
      {"bytes:0:99999999999999999999", "checkpoint end"},
      {"bytes:0:5:prefix:" + kHexA.substr(1), "checkpoint prefix"},
      {"bytes:0:5:prefux:" + kHexA, "checkpoint prefix"},
  };
  for (const Bad& c : bads) {
    SCOPED_TRACE(c.text);
    auto cp = parseByteCheckpoint(c.text);
    ASSERT_FALSE(cp.has_value());
    EXPECT_EQ(cp.error().message(), c.error);
  }
}

// The ledger of one session's file, edited per case, judged against a file of
// `size` bytes whose hash is that of `file_bytes`.
TEST(VerifiedLineageTest, DecidesFromTheLedgerRows) {
  testing::Scratch s;
  const std::string path = s.root() + "/t.jsonl";
  const std::string bytes250(250, 'x');
  // The first 250 of these 300 bytes equal bytes250, so a chain that ends at 250 covers a true
  // beginning of this file but not all of it.
  std::string bytes300 = bytes250 + std::string(50, 'y');
  // It has the same length as bytes250, so only the checksum can tell the two apart.
  const std::string changed(250, 'z');

  schema::Session session;
  session.ID = "s1";
  session.SourceType = "codex";
  // This has to match the source session id in the fixture's rows for s1; a row with another id is
  // ignored, as a case below shows.
  session.SourceSessionID = "src-s1";

  auto complete = [&](std::string_view bytes, uint64_t gen = 1) {
    return s.CompleteUpload("s1", path, bytes, gen);
  };
  // Describes bytes a up to but not including b, so neighbours share a number: 0 to 100, then 100
  // to 250. The parent is the generation of the segment before, and 0 for the first.
  auto seg = [&](std::string_view bytes, int64_t a, int64_t b, uint64_t gen, uint64_t parent) {
    return s.SegmentUpload("s1", path, bytes, a, b, gen, parent);
  };
  using Rows = std::vector<sqlite::ArtifactUpload>;
  struct Case {
    const char* name;
    // A function gives each case fresh rows to edit when the loop calls it. The lambdas hold the
    // locals above by reference, so they must not outlive this test.
    std::function<Rows()> rows;
    std::string file;  // the file's current bytes
    std::string reason;
    std::vector<std::string> ids = {};
    uint64_t latest = 0;
  };
  const std::vector<Case> cases = {
      {"no rows", [] { return Rows{}; }, bytes250, "backup_incomplete"},
      {"rows of another path",
       [&] {
         // A row for another path is passed over rather than judged, so the result is the same as
         // for an empty ledger.
         auto r = complete(bytes250);
         r.SourcePath = s.root() + "/other.jsonl";
         return Rows{r};
       },
       bytes250, "backup_incomplete"},
      {"rows of another source session",
       [&] {
         auto r = complete(bytes250);
         r.SourceSessionID = "src-other";
         return Rows{r};
       },
       bytes250, "backup_incomplete"},
      {"one verified complete copy",
       [&] { return Rows{complete(bytes250)}; },
       bytes250,
       "",
       {"remote_s1_1"},
       1},
      {"checksum written with sha256: in capitals",
       [&] {
         // The prefix and the letter case are both changed, yet the checksum must still equal the
         // file's lowercase hex.
         auto r = complete(bytes250);
         r.Checksum = "sha256:" + base::ToUpper(r.Checksum);
         return Rows{r};
       },
       bytes250,
       "",
       {"remote_s1_1"},
       1},
      {"complete copy still uploaded",
       [&] {
         auto r = complete(bytes250);
         r.State = "uploaded";
         return Rows{r};
       },
       bytes250, "backup_not_verified"},
      {"complete copy without remote id",
       [&] {
         // A single blank must count as no remote id, so a test for the empty string alone would
         // not be enough.
         auto r = complete(bytes250);
         r.RemoteArtifactID = " ";
         return Rows{r};
       },
       bytes250, "backup_not_verified"},
      {"processing counts as verified",
       [&] {
         auto r = complete(bytes250);
         r.State = "processing";
         return Rows{r};
       },
       bytes250,
       "",
       {"remote_s1_1"},
       1},
      {"quarantined state",
       [&] {
         auto r = complete(bytes250);
         r.State = "quarantined";
         return Rows{r};
       },
       bytes250, "backup_not_verified"},
      {"verified but marked quarantined by the cloud",
       [&] {
         // The state still says "verified" here; the error code alone must overrule it, whatever
         // its capitals.
         auto r = complete(bytes250);
         r.LastErrorCode = "Quarantined";
         return Rows{r};
       },
       bytes250, "backup_not_verified"},
      {"newer complete copy differs, older one matches",
       [&] {
         // The highest generation decides. Generation 1 matches the file, but accepting it would
         // ignore that the newest complete copy holds other bytes.
         return Rows{complete(bytes250, 1), complete(changed, 2)};
       },
       bytes250, "source_changed_after_backup"},
      {"file changed after its backup", [&] { return Rows{complete(bytes250)}; }, changed,
       "source_changed_after_backup"},
      {"two verified segments",
       [&] {
         // The rows are given in reverse, and the ids must still come out in chain order, with 2
         // as the latest generation.
         return Rows{seg(bytes250, 100, 250, 2, 1), seg(bytes250, 0, 100, 1, 0)};
       },
       bytes250,
       "",
       {"remote_s1_1", "remote_s1_2"},
       2},
      {"segments with tail hashes",
       [&] {
         auto a = seg(bytes250, 0, 100, 1, 0);
         auto b = seg(bytes250, 100, 250, 2, 1);
         a.Checkpoint += ":tail:" + kHexA;
         b.Checkpoint += ":tail:" + kHexA;
         return Rows{a, b};
       },
       bytes250,
       "",
       {"remote_s1_1", "remote_s1_2"},
       2},
      {"chain shorter than the file",
       [&] {
         // The chain itself is sound but ends at 250 while the file has 300 bytes, so the reason
         // is a changed file and not a bad lineage.
         return Rows{seg(bytes300, 0, 100, 1, 0), seg(bytes300, 100, 250, 2, 1)};
       },
       bytes300, "source_changed_after_backup"},
      {"second segment's parent skips one",
       [&] {
         // Generation 2 must name generation 1 as its parent. The byte ranges fit together, so the
         // parent number alone breaks this chain.
         return Rows{seg(bytes250, 0, 100, 1, 0), seg(bytes250, 100, 250, 2, 0)};
       },
       bytes250, "backup_lineage_invalid"},
      {"first segment has a parent", [&] { return Rows{seg(bytes250, 0, 250, 2, 1)}; }, bytes250,
       "backup_lineage_invalid"},
      {"a gap between segments",
       [&] {
         // Bytes 100 to 119 are in neither segment, although generations and parents are in order.
         return Rows{seg(bytes250, 0, 100, 1, 0), seg(bytes250, 120, 250, 2, 1)};
       },
       bytes250, "backup_lineage_invalid"},
      {"both segments name one remote artifact",
       [&] {
         // Two segments cannot share one artifact, even when their ranges and generations form a
         // proper chain.
         auto a = seg(bytes250, 0, 100, 1, 0);
         auto b = seg(bytes250, 100, 250, 2, 1);
         b.RemoteArtifactID = a.RemoteArtifactID;
         return Rows{a, b};
       },
       bytes250, "backup_lineage_invalid"},
      {"byte length disagrees with the checkpoint",
       [&] {
         // The checkpoint spans 250 - 0 = 250 bytes, so a length of 249 contradicts it.
         auto a = seg(bytes250, 0, 250, 1, 0);
         a.ByteLength = 249;
         return Rows{a};
       },
       bytes250, "backup_lineage_invalid"},
      {"last segment without a prefix hash",
       [&] {
         // The three-part form parses, but without a prefix hash the end of a chain cannot prove
         // the whole file.
         auto a = seg(bytes250, 0, 250, 1, 0);
         a.Checkpoint = "bytes:0:250";
         return Rows{a};
       },
       bytes250, "backup_lineage_invalid"},
      {"tail hash of 63 digits",
       [&] {
         auto a = seg(bytes250, 0, 250, 1, 0);
         a.Checkpoint += ":tail:" + kHexA.substr(1);
         return Rows{a};
       },
       bytes250, "backup_lineage_invalid"},
      {"a segment not yet verified",
       [&] {
         // One unverified segment spoils the chain: bytes 100 to 250 would otherwise be taken as
         // stored while still on their way.
         auto b = seg(bytes250, 100, 250, 2, 1);
         b.State = "uploading";
         return Rows{seg(bytes250, 0, 100, 1, 0), b};
       },
       bytes250, "backup_not_verified"},
      {"a quarantined segment",
       [&] {
         auto a = seg(bytes250, 0, 100, 1, 0);
         a.State = "QUARANTINED";
         return Rows{a, seg(bytes250, 100, 250, 2, 1)};
       },
       bytes250, "backup_not_verified"},
      {"projection only",
       [&] {
         // With a coverage of "projection" the row is not weighed as a copy at all, so the reason
         // is "backup_incomplete" even though its state and checksum are good.
         auto r = complete(bytes250);
         r.Coverage = "projection";
         return Rows{r};
       },
       bytes250, "backup_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lineage got =
        verifiedLineage(c.rows(), session,
                        LineageFile{path, static_cast<int64_t>(c.file.size()), Sha256Hex(c.file)});
    EXPECT_EQ(got.Reason, c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(got.ArtifactIDs, c.ids);
      EXPECT_EQ(got.LatestGeneration, c.latest);
    }
  }
}

// Later steps compare the file piece by piece, so each checksum must belong to its own range and
// not to the whole file.
TEST(VerifiedLineageTest, AChainCarriesEachSegmentsRangeAndChecksum) {
  testing::Scratch s;
  const std::string path = s.root() + "/t.jsonl";
  const std::string bytes(250, 'q');
  schema::Session session;
  session.ID = "s1";
  session.SourceType = "codex";
  session.SourceSessionID = "src-s1";
  auto a = s.SegmentUpload("s1", path, bytes, 0, 100, 1, 0);
  auto b = s.SegmentUpload("s1", path, bytes, 100, 250, 2, 1);
  // The prefix is added to one row only; both checksums must still come out as bare hex.
  b.Checksum = "sha256:" + b.Checksum;
  Lineage got = verifiedLineage({a, b}, session, LineageFile{path, 250, Sha256Hex(bytes)});
  ASSERT_EQ(got.Reason, "");
  // An ASSERT, because the lines below index element 1.
  ASSERT_EQ(got.SegmentRanges.size(), 2u);
  EXPECT_EQ(got.SegmentRanges[1].Start, 100);
  EXPECT_EQ(got.SegmentRanges[1].End, 250);
  EXPECT_EQ(got.SegmentChecksums, (std::vector<std::string>{Sha256Hex(bytes.substr(0, 100)),
                                                            Sha256Hex(bytes.substr(100))}));
}

}  // namespace
}  // namespace strovia::storageopt::internal
