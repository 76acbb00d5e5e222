/*
 * Pins down the part bookkeeping with in-memory jobs, then checks against real files how parts are
 * read and how changed sources are noticed. The manifest test compares the whole serialized text,
 * so a renamed, added or reordered field fails it. The file tests write into the fixture's
 * directory, and each step there builds on the file and job left by the step before, so their
 * order matters.
 */
#include "core/artifactsync/upload_parts.h"

#include <gtest/gtest.h>

#include "core/artifactsync/part_reader.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/planner_testing.h"
#include "core/base/json/record.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::Hex;

// Passes as a checksum by shape alone: 64 hexadecimal digits. The bookkeeping tests compare no
// content with it.
const std::string kSum(64, 'a');

sqlite::ArtifactUpload JobOf(int64_t length, int64_t part_size = 0) {
  sqlite::ArtifactUpload j;
  j.ID = "artifact_x";
  j.ByteLength = length;
  j.PartSize = part_size;
  return j;
}

// Gives a part that passes all three validity conditions, with an ETag that differs by number.
sqlite::ArtifactUploadPart Valid(int64_t n) {
  return sqlite::ArtifactUploadPart{
      .PartNumber = n, .ETag = "e" + std::to_string(n), .Checksum = kSum, .Size = 1};
}

TEST(ManifestForJob, WritesTheJobAsTheCloudExpectsIt) {
  sqlite::ArtifactUpload j;
  j.SourceType = "codex";
  j.SourceID = "sid";
  // Left empty on purpose: the expected text below has no field for it. The parent generation is
  // not set either and is absent too.
  j.SourceSessionID = "";
  j.SessionID = "s1";
  j.Generation = 3;
  j.Kind = "growing_log_segment";
  j.Coverage = "segment";
  j.Checkpoint = "bytes:0:5:prefix:" + kSum;
  j.ByteLength = 5;
  j.Checksum = kSum;
  // The half second is given in nanoseconds and comes out as ".5", without trailing zeros.
  j.CapturedAt = base::Time::Unix(1767348000, 500000000);
  j.ParserHint = "codex-v7";
  j.ContentType = "application/x-ndjson";
  auto text = json::Marshal(manifestForJob("m1", j));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"identity":{"machineId":"m1","sourceType":"codex","sourceId":"sid","sessionId":"s1"},)"
      R"("artifactKind":"growing_log_segment","generation":3,)"
      R"("coverage":{"mode":"segment","checkpoint":"bytes:0:5:prefix:)" +
          kSum +
          R"(","final":false},)"
          R"("byteLength":5,"checksum":{"algorithm":"sha256","value":")" +
          kSum +
          R"("},)"
          R"("capturedAt":"2026-01-02T10:00:00.5Z",)"
          R"("parserHint":{"parserKey":"codex","parserVersion":"codex-v7","sourceFormat":"growing_log_segment",)"
          R"("encoding":"utf-8"},"contentType":"application/x-ndjson"})");

  struct Case {
    const char* name;
    std::string kind, coverage, content_type;
    uint64_t parent;
    bool final_;
    std::string encoding;
    std::optional<uint64_t> parent_written;
  };
  // The rows separate kind from coverage. A growing_log_segment with "complete" coverage is final,
  // so the kind alone does not make an artifact partial, and the sqlite_snapshot row has a JSON
  // content type yet no encoding.
  const Case cases[] = {
      {"immutable file", "immutable_file", "complete", "text/markdown", 0, true, "utf-8",
       std::nullopt},
      {"a later segment", "growing_log_segment", "segment", "application/x-ndjson", 4, false,
       "utf-8", 4},
      {"a Cline tar", "source_native_projection", "projection", "application/x-tar", 1, true, "",
       1},
      {"a whole Pi log", "growing_log_segment", "complete", "application/octet-stream", 0, true, "",
       std::nullopt},
      {"an older SQLite snapshot", "sqlite_snapshot", "projection", "application/json", 0, true, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job from the first half is reused, so each row must set all four fields or it would
    // inherit the row before.
    j.Kind = c.kind;
    j.Coverage = c.coverage;
    j.ContentType = c.content_type;
    j.ParentGeneration = c.parent;
    const Manifest m = manifestForJob("m1", j);
    EXPECT_EQ(m.Coverage.Final, c.final_);
    EXPECT_EQ(m.ParserHint.Encoding, c.encoding);
    EXPECT_EQ(m.Coverage.ParentGeneration, c.parent_written);
  }
}

TEST(PartSize, PlanThenJobThenFiveMiBAboveFiveMiB) {
  // Each call drops the source that won before: the plan's 100 beats the job's 7, then 7 beats the
  // default, and the default applies only above its own size.
  EXPECT_EQ(effectivePartSize(100, JobOf(12 << 20, 7)), 100);
  EXPECT_EQ(effectivePartSize(0, JobOf(12 << 20, 7)), 7);
  EXPECT_EQ(effectivePartSize(0, JobOf(12 << 20)), 5242880);
  EXPECT_EQ(effectivePartSize(0, JobOf(5242880)), 0);

  // 12 MiB without a part size anywhere: three parts of 5 MiB.
  sqlite::ArtifactUpload big = JobOf(12 << 20);
  EXPECT_EQ(missingParts(effectivePartSize(0, big), "", big), (std::vector<int>{1, 2, 3}));
  big.AcknowledgedParts = {Valid(1), Valid(2)};
  EXPECT_FALSE(completeSetReady(big, Plan{}));
  big.AcknowledgedParts.push_back(Valid(3));
  EXPECT_TRUE(completeSetReady(big, Plan{}));
  // Exactly 5 MiB: one part.
  sqlite::ArtifactUpload one = JobOf(5242880);
  // Nothing is listed as missing although part 1 is not held, because the effective size is 0 and
  // the mode is not "multipart". The next check shows that completeSetReady still refuses.
  EXPECT_EQ(missingParts(effectivePartSize(0, one), "", one), std::vector<int>{});
  EXPECT_FALSE(completeSetReady(one, Plan{}));
  one.AcknowledgedParts = {Valid(1)};
  EXPECT_TRUE(completeSetReady(one, Plan{}));
  // A multipart plan without any part size is never complete; one of 0
  // bytes always is.
  EXPECT_FALSE(completeSetReady(one, Plan{.UploadMode = "multipart"}));
  // The part size of 10 makes this multipart, and 0 bytes need 0 parts. Without a part size the
  // same empty job would need part 1.
  EXPECT_TRUE(completeSetReady(JobOf(0, 10), Plan{}));
  // With "multipart" and no part size, the count assumes 5 MiB parts.
  EXPECT_EQ(missingParts(0, "multipart", JobOf(11 << 20)), (std::vector<int>{1, 2, 3}));
}

TEST(Parts, PlaceholdersReceiptsAndMerges) {
  sqlite::ArtifactUpload j = JobOf(15, 5);
  // 0 and -1 are dropped, which leaves placeholders for 2 and then 1. That stored order is what
  // the index checks further down rely on.
  mergeAcknowledgedNumbers(j, {2, 0, -1, 1});
  // The "md5" label does not stop the receipt, since only the 64 digits are tested. It replaces
  // the placeholder of part 1, so the list stays at two entries.
  mergeAcknowledgedReceipts(j, {Receipt{.PartNumber = 1,
                                        .ETag = "e1",
                                        .ByteLength = 5,
                                        .Checksum = {.Algorithm = "md5", .Value = kSum}}});
  // Part 2 is a placeholder: the set is incomplete and 2 is still missing.
  EXPECT_EQ(acknowledgedSet(j), (std::set<int64_t>{1}));
  // The size 0 falls back to the job's 5, so 15 bytes make three parts: 1 is held, 2 is only a
  // placeholder and 3 has no entry.
  EXPECT_EQ(missingParts(0, "", j), (std::vector<int>{2, 3}));
  ASSERT_EQ(j.AcknowledgedParts.size(), 2u);

  // Receipts that are not usable change nothing.
  const std::string short_sum(63, 'b');
  // Each receipt breaks one condition: a checksum of 63 digits, a blank ETag and the number 0.
  mergeAcknowledgedReceipts(
      j, {Receipt{.PartNumber = 2, .ETag = "e2", .ByteLength = 5, .Checksum = {.Value = short_sum}},
          Receipt{.PartNumber = 2, .ETag = "  ", .ByteLength = 5, .Checksum = {.Value = kSum}},
          Receipt{.PartNumber = 0, .ETag = "e0", .ByteLength = 5, .Checksum = {.Value = kSum}}});
  EXPECT_EQ(acknowledgedSet(j), (std::set<int64_t>{1}));
  // A valid one replaces the placeholder, in place.
  mergeAcknowledgedReceipts(
      j, {Receipt{.PartNumber = 2, .ETag = "e2", .ByteLength = 5, .Checksum = {.Value = kSum}}});
  ASSERT_EQ(j.AcknowledgedParts.size(), 2u);
  EXPECT_EQ(j.AcknowledgedParts[0].PartNumber, 2);  // where its placeholder stood
  EXPECT_EQ(j.AcknowledgedParts[0].ETag, "e2");
  // A bare number arriving after the receipt adds no second entry for part 2.
  mergeAcknowledgedNumbers(j, {2});
  EXPECT_EQ(j.AcknowledgedParts.size(), 2u);

  std::vector<Receipt> receipts = receiptsForCompletion(j);
  ASSERT_EQ(receipts.size(), 2u);
  // Part 2 comes first because the stored order is kept, not sorted. Its receipt came in without
  // an algorithm name and leaves with "sha256".
  EXPECT_EQ(receipts[0], (Receipt{.PartNumber = 2,
                                  .ETag = "e2",
                                  .ByteLength = 5,
                                  .Checksum = {.Algorithm = "sha256", .Value = kSum}}));
}

// ReadPart opens one part, drains it through countingHashReader and returns the bytes, checking on
// the way that the reader's count and hash match what came out.
class PartReaderTest : public testing::PlannerTest {
 protected:
  std::string ReadPart(const sqlite::ArtifactUpload& job, int part, int64_t length,
                       int64_t part_size) {
    auto reader =
        openOperationReader(job, Operation{.PartNumber = part, .ContentLength = length}, part_size);
    EXPECT_TRUE(reader) << reader.error().message();
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded above and the helper leaves before touching the reader.
    if (!reader) return "";
    countingHashReader counted(**reader);
    std::string out;
    // A buffer this small splits a part over many reads: 1000 bytes take at least 143, so count
    // and hash must carry over from one read to the next.
    char buf[7];
    for (;;) {
      auto n = counted.Read(std::span<char>(buf, sizeof buf));
      EXPECT_TRUE(n);
      // Zero bytes mark the end of the part. A failed read also stops the loop, after being
      // recorded.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_EQ(counted.count(), static_cast<int64_t>(out.size()));
    EXPECT_EQ(counted.hex(), Hex(out));
    EXPECT_TRUE((*reader)->Close());
    return out;
  }
};

TEST_F(PartReaderTest, ReadsExactlyTheCheckpointedRange) {
  const std::string path = dir_ + "/t.jsonl";
  std::string bytes;
  // The pattern repeats every 26 bytes, and 1000 is not a multiple of 26, so a window that is off
  // by one part shows different letters.
  for (int i = 0; i < 4000; ++i) bytes += static_cast<char>('a' + i % 26);
  Write(path, bytes);
  sqlite::ArtifactUpload job;
  job.SourcePath = path;
  job.Coverage = "segment";
  job.Checkpoint = formatByteCheckpoint(1000, 4000, std::string(64, '0'), std::string(64, '0'));
  // Part 3 of parts of 1000 bytes of a segment starting at byte 1000.
  EXPECT_EQ(ReadPart(job, 3, 1000, 1000), bytes.substr(3000, 1000));
  // Part 1 begins at the segment's start, byte 1000, not at the start of the file.
  EXPECT_EQ(ReadPart(job, 1, 1000, 1000), bytes.substr(1000, 1000));
  // The window ends with the file.
  EXPECT_EQ(ReadPart(job, 3, 5000, 1000), bytes.substr(3000));

  // A spool file is read from its own start; a part above 1 needs a size.
  job.SpoolPath = dir_ + "/spool.bin";
  Write(job.SpoolPath, "0123456789");
  // The job still has its source path and checkpoint, but the spool file wins and the 1000 is not
  // added: part 2 of size 4 starts at byte 4.
  EXPECT_EQ(ReadPart(job, 2, 4, 4), "4567");
  // The offset of part 2 is one part size, so with a size of 0 it has no position.
  auto no_size = openOperationReader(job, Operation{.PartNumber = 2, .ContentLength = 4}, 0);
  ASSERT_FALSE(no_size);
  EXPECT_EQ(base::As<ClientError>(no_size.error())->Code, "control_protocol");
  job.SpoolPath = dir_ + "/gone.bin";
  // Part 1 needs no part size, so the missing file is the only thing that can fail here.
  auto gone = openOperationReader(job, Operation{.PartNumber = 1, .ContentLength = 4}, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(*base::As<ClientError>(gone.error()),
            (ClientError{.Code = "source_unavailable", .Retryable = true, .Stage = "upload"}));
}

TEST_F(PartReaderTest, SourceChecks) {
  const std::string path = dir_ + "/t.jsonl";
  // 70001 bytes, all of which the segment's checkpoint covers.
  const std::string planned = std::string(70000, 'x') + "\n";
  Write(path, planned);
  sqlite::ArtifactUpload segment;
  segment.SourcePath = path;
  segment.Coverage = "segment";
  segment.Checkpoint = formatByteCheckpoint(0, static_cast<int64_t>(planned.size()), Hex(planned),
                                            Hex(planned.substr(planned.size() - kTailWindow)));
  EXPECT_TRUE(sourceWatermarkMatches(segment));

  // The new line lies after byte 70001, outside the range the checkpoint describes.
  Write(path, planned + "{\"appended\":1}\n");
  EXPECT_TRUE(sourceWatermarkMatches(segment)) << "an appended transcript still holds the segment";
  EXPECT_TRUE(sourceBytesStillAvailable(segment));

  Write(path, planned.substr(0, 1000));
  EXPECT_FALSE(sourceWatermarkMatches(segment)) << "truncated below the segment's end";
  EXPECT_FALSE(sourceBytesStillAvailable(segment));

  std::string rewritten = planned;
  // The length stays the same, so only a comparison of content can notice this. That is why the
  // two checks below disagree.
  rewritten[planned.size() - 10] = 'y';
  Write(path, rewritten);
  EXPECT_FALSE(sourceWatermarkMatches(segment)) << "rewritten in the tail window";
  EXPECT_TRUE(sourceBytesStillAvailable(segment)) << "still long enough";

  // Whole files are compared by their watermark.
  sqlite::ArtifactUpload whole;
  whole.SourcePath = dir_ + "/MEMORY.md";
  whole.Coverage = "complete";
  Write(whole.SourcePath, "notes");
  auto info = base::Stat(whole.SourcePath);
  ASSERT_TRUE(info);
  // The watermark is the size, here 5, and the modification time in nanoseconds.
  whole.Watermark = fmt::format("5:{}", info->mod_time.UnixNanoseconds());
  EXPECT_TRUE(sourceWatermarkMatches(whole));
  EXPECT_TRUE(sourceBytesStillAvailable(whole));
  // Same bytes and same size, so only the modification time can tell the files apart. Unlike a
  // segment, a whole file then fails both checks.
  Write(whole.SourcePath, "notes");
  EXPECT_FALSE(sourceWatermarkMatches(whole));
  EXPECT_FALSE(sourceBytesStillAvailable(whole));

  // Spool-backed jobs never look at the source.
  whole.SpoolPath = dir_ + "/spool.bin";
  // The source was just seen as changed, and this test writes no spool file: having a spool path
  // is enough.
  EXPECT_TRUE(sourceWatermarkMatches(whole));
}

}  // namespace
}  // namespace strovia::artifactsync::internal
