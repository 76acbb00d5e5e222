#include "core/restore/preview.h"

#include <gtest/gtest.h>

#include "core/restore/restore_errors.h"
#include "core/restore/runner_testing.h"

namespace strovia::restore {
namespace {

class RestorePreviewTest : public testing::RunnerFixture {};

// A segment with its byte offsets, as the uploader checkpoints it (the
// hashes are not read here).
Entry PreviewSegment(std::string id, uint64_t generation, int64_t start, int64_t end) {
  Entry e = testing::SourceEntry(std::move(id), std::string(static_cast<size_t>(end - start), 'x'),
                                 generation);
  e.Artifact->ArtifactKind = "growing_log_segment";
  e.Artifact->Coverage.Mode = "segment";
  e.Artifact->Coverage.Checkpoint = fmt::format("bytes:{}:{}", start, end);
  return e;
}

// Each entry the run would leave out is marked with why, in the manifest's
// order; what it restores, and entries without an artifact, are not.
TEST_F(RestorePreviewTest, MarksWhatTheRunWouldLeaveOut) {
  Entry huge = testing::SourceEntry("big", "b", 1, "sess-2");
  huge.Artifact->ByteLength = kDefaultMaxArtifactBytes + 1;
  Manifest m;
  m.ManifestID = "rm_1";
  m.Entries = {
      PreviewSegment("g3", 3, 200, 300),  // past the gap: generation 2 is not listed
      testing::SessionEntry(std::string(kNormalizedOnly), "sess-9"),
      PreviewSegment("g1", 1, 0, 100),
      PreviewSegment("g1", 1, 0, 100),  // the same version again
      testing::SourceEntry("odd", "o", 1, "sess-3", "not_an_agent"),
      huge,
  };
  auto skips = PreviewSkips(*store_, m, {});
  ASSERT_TRUE(skips) << skips.error().message();
  EXPECT_EQ(*skips, (std::vector<std::string>{kCodeGenerationMissing, "", "", "duplicate",
                                              kCodeParserUnsupported, kCodeArtifactLimit}));

  // A selection of the later segment alone is brought whole by a run that
  // brings what it continues, and left out by one that cannot.
  m.Entries = {PreviewSegment("g3", 3, 200, 300)};
  m.Scope.ArtifactIDs = {"g3"};
  EXPECT_EQ(*PreviewSkips(*store_, m, {}), std::vector<std::string>{""});
  EXPECT_EQ(*PreviewSkips(*store_, m, {.BringsEarlierGenerations = false}),
            std::vector<std::string>{kCodeGenerationMissing});
}

}  // namespace
}  // namespace strovia::restore
