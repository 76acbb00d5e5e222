/*
 * Checks the identity and checkpoint texts, and with them the planner's error codes, the removal
 * of spool files and the hashing of file ranges. Expected ids are hashed in the tests from literal
 * bytes rather than through the functions under test, so a changed separator or field order shows
 * up as a failure. The file tests each work in their own TempDir. Table cases carry a
 * SCOPED_TRACE, so a failure names its input.
 */
#include "core/artifactsync/planner_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/artifactsync/client/client_error.h"
#include "core/artifactsync/file_hash.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/spool_path.h"
#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/cloudsync/state.h"
#include "tests/support/temp_dir.h"

namespace strovia::artifactsync::internal {
namespace {

// Parentheses matter here: with braces the string would hold the two characters "@" and "a"
// instead of 64 digits.
const std::string kHexA(64, 'a');
// Upper case on purpose: the parser accepts hex digits in either case and returns them as given.
const std::string kHexB(64, 'B');

TEST(ByteCheckpoint, ParsesOnlyTheSegmentForms) {
  struct Case {
    std::string text;
    bool ok;
    int64_t start, end;
    std::string tail;
  };
  // Each refused text breaks one rule: too few parts, a hash of 63 or 62 digits, a negative start,
  // an end before the start, a wrong word in place of "prefix" or "tail", a number that is not
  // one, or a "g" among the hex digits.
  const Case cases[] = {
      {"bytes:0:10", false, 0, 0, ""},
      {"bytes:0:10:prefix:" + kHexA, true, 0, 10, ""},
      {"bytes:4:10:prefix:" + kHexA + ":tail:" + kHexB, true, 4, 10, kHexB},
      {"bytes:0:10:prefix:" + kHexA.substr(1), false, 0, 0, ""},
      {"bytes:-1:10:prefix:" + kHexA, false, 0, 0, ""},
      {"bytes:11:10:prefix:" + kHexA, false, 0, 0, ""},
      {"bytes:0:10:prefix:" + kHexA + ":tail:" + kHexA.substr(2), false, 0, 0, ""},
      {"bytes:0:10:suffix:" + kHexA, false, 0, 0, ""},
      {"bytes:0:10:prefix:" + kHexA + ":tall:" + kHexB, false, 0, 0, ""},
      {"bytes:0:x:prefix:" + kHexA, false, 0, 0, ""},
      {"bytes:0:10:prefix:" + std::string(63, 'a') + "g", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cp = parseByteCheckpointDetails(c.text);
    // ASSERT rather than EXPECT, since the lines below read either the error or the value and must
    // not touch the one that is absent.
    ASSERT_EQ(cp.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(cp.error().message(), "invalid checkpoint");
      continue;
    }
    EXPECT_EQ(cp->start, c.start);
    EXPECT_EQ(cp->end, c.end);
    EXPECT_EQ(cp->tail_hash, c.tail);
  }
}

TEST(ByteCheckpoint, FormatRoundTrips) {
  const std::string text = formatByteCheckpoint(3, 9, kHexA, kHexB);
  EXPECT_EQ(text, "bytes:3:9:prefix:" + kHexA + ":tail:" + kHexB);
  auto cp = parseByteCheckpointDetails(text);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->prefix_hash, kHexA);
  // An empty tail hash leaves out the whole ":tail:" part, so the result has five parts and not
  // seven with an empty end.
  EXPECT_EQ(formatByteCheckpoint(0, 9, kHexA, ""), "bytes:0:9:prefix:" + kHexA);
  EXPECT_EQ(formatWholeFileCheckpoint(42), "bytes:0:42");
}

TEST(ArtifactIdentity, HashesTheDocumentedTexts) {
  const std::string source_id = sourceIdentity("codex", "/x/../x/a.jsonl");
  // The explicit length keeps the bytes after the NUL: 5 for "codex", 1 for the NUL and 10 for
  // "/x/a.jsonl" make 16. Without it the string would end at "codex".
  EXPECT_EQ(source_id, base::HexEncode(base::Sha256(std::string("codex\0/x/a.jsonl", 16))));
  // The generation enters as decimal digits.
  const std::string id = artifactJobID("codex", "sid", "sess", 10);
  // The literal is split before "10" because "\010" would be read as one octal escape. The length
  // is 6 + 4 + 5 bytes for the three fields with their NULs, plus 2 digits, so 17. Count again
  // when a field changes.
  const std::string hashed =
      base::HexEncode(base::Sha256(std::string("codex\0sid\0sess\0"
                                               "10",
                                               17)));
  EXPECT_EQ(id, "artifact_" + hashed.substr(0, 40));
  EXPECT_NE(artifactJobID("codex", "sid", "sess", 1), id);

  // Planned now, the machine follows the generation; without one the id
  // is the form above.
  const std::string hashed_on =
      base::HexEncode(base::Sha256(std::string("codex\0sid\0sess\0"
                                               "10\0m-1",
                                               21)));
  // The machine adds a NUL and three characters to the 17 bytes above, hence the length of 21.
  EXPECT_EQ(machineArtifactJobID("codex", "sid", "sess", 10, "m-1"),
            "artifact_" + hashed_on.substr(0, 40));
  EXPECT_NE(machineArtifactJobID("codex", "sid", "sess", 10, "m-2"),
            machineArtifactJobID("codex", "sid", "sess", 10, "m-1"));
  EXPECT_EQ(machineArtifactJobID("codex", "sid", "sess", 10, " "), id);
}

TEST(ArtifactIdentity, PathWithin) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // The absolute paths keep the result independent of the working directory. "/ab" against "/a"
  // guards the slash check, "/" the special case for the root directory, and the blank entries the
  // rule that an empty side is never a match.
  const Case cases[] = {
      {"/a/b", "/a", true},      {"/a", "/a", true},     {"/ab", "/a", false},
      {"/a/b/../c", "/a", true}, {"/b", "/a", false},    {"/a/b", "/", true},
      {"/a/b", "", false},       {"/a/b", "   ", false}, {"", "/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(pathWithin(c.path, c.root), c.within);
  }
  EXPECT_EQ(normalizeLocalPath("  "), "");
  EXPECT_EQ(normalizeLocalPath("/a//b/./c/"), "/a/b/c");
}

TEST(ArtifactIdentity, KindsAndContentTypes) {
  struct Case {
    const char* type;
    const char* path;
    bool database;
    bool growing;
  };
  // The extension alone does not decide: ".jsonl" of "pi" and ".db" of "cursor" are neither kind,
  // and "opencode" takes ".db" but not ".sqlite". The upper-case names check that case is ignored.
  const Case cases[] = {
      {"codex", "/r/a.JSONL", false, true},
      {"claude_code", "/r/a.jsonl", false, true},
      {"pi", "/r/a.jsonl", false, false},
      {"codex", "/r/memories/a.md", false, false},
      {"hermes", "/r/state.DB", true, false},
      {"t3_code", "/r/state.sqlite", true, false},
      {"conductor", "/r/conductor.db", true, false},
      {"opencode", "/r/opencode.db", true, false},
      {"opencode", "/r/x.sqlite", false, false},
      {"cursor", "/r/a.db", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.path);
    capture::SourceFile f;
    f.SourceType = c.type;
    f.Path = c.path;
    EXPECT_EQ(isDatabaseArtifact(f), c.database);
    EXPECT_EQ(isGrowingJSONL(f), c.growing);
  }
  EXPECT_EQ(contentTypeForFile("/a.JSONL", kKindGrowingLogSegment), "application/x-ndjson");
  EXPECT_EQ(contentTypeForFile("/a.Json", kKindImmutableFile), "application/json");
  EXPECT_EQ(contentTypeForFile("/a.md", kKindImmutableFile), "text/markdown");
  EXPECT_EQ(contentTypeForFile("/a.txt", kKindImmutableFile), "application/octet-stream");
  // The kind wins over the extension, which would otherwise give "application/octet-stream".
  EXPECT_EQ(contentTypeForFile("/a.tar", kKindSourceNativeProjection), "application/json");
}

TEST(PlannerError, CodesAndDiskPressure) {
  const base::Error coded = newPlannerError("source_changed", true, errSourceChanged);
  EXPECT_EQ(coded.message(), "source_changed");
  EXPECT_TRUE(base::Is(coded, errSourceChanged));
  // An empty code still has to yield a readable message.
  EXPECT_EQ(newPlannerError("", false).message(), "artifact planning failed");
  const base::Error wrapped = base::Wrap(coded, "plan");
  // The code is found through the wrapping, and the fallback is used only when the chain holds no
  // known code, as with "other" two lines down.
  EXPECT_EQ(plannerErrorCode(wrapped, "fallback"), "source_changed");
  EXPECT_EQ(plannerErrorCode(base::Wrap(errDiskPressure, "spool"), "x"), "disk_pressure");
  EXPECT_EQ(plannerErrorCode(base::NewError("other"), "snapshot_failed"), "snapshot_failed");

  // Disk pressure is recognized in three forms: the plain error under a wrap, a planner error with
  // that code, and a client error with that code.
  EXPECT_TRUE(isDiskPressureError(base::Wrap(errDiskPressure, "x")));
  EXPECT_TRUE(isDiskPressureError(newPlannerError("disk_pressure", true)));
  EXPECT_TRUE(isDiskPressureError(NewClientError(ClientError{.Code = "disk_pressure"})));
  EXPECT_FALSE(isDiskPressureError(newPlannerError("source_changed", true, errSourceChanged)));

  EXPECT_EQ(sourceArtifactGateCode(base::Wrap(cloudsync::ErrSourceArtifactsReconfirm, "g")),
            "source_artifacts_consent_required");
  EXPECT_EQ(sourceArtifactGateCode(cloudsync::ErrCloudSyncDisabled), "sync_disabled");
  EXPECT_EQ(sourceArtifactGateCode(base::NewError("parse cloud sync state: bad")),
            "sync_state_unavailable");
}

using testsupport::TempDir;

// The stream is closed when the function returns, so the bytes can be read back at once.
// Truncating lets a table of cases reuse one path without leftovers from a longer case.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(SpoolPath, RemovesOnlyInsideTheSpool) {
  TempDir dir;
  const std::string spool = spoolDirectory(dir.path());
  std::filesystem::create_directories(spool);
  std::filesystem::create_directories(dir.path() + "/artifact-spool-other");
  WriteBytes(spool + "/job.bin", "x");
  WriteBytes(dir.path() + "/artifact-spool-other/job.bin", "x");
  WriteBytes(dir.path() + "/victim", "x");

  // The refused paths are the spool itself, with and without a slash, a file in a sibling
  // directory whose name begins alike, and a path that starts inside the spool but climbs out
  // through "..".
  for (const std::string& refused :
       {spool, spool + "/", dir.path() + "/artifact-spool-other/job.bin", spool + "/../victim"}) {
    SCOPED_TRACE(refused);
    auto st = removeSpoolPath(dir.path(), refused);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "spool_path_out_of_scope");
  }
  // A refusal must also leave the disk alone, so the files outside are checked after the calls.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/victim"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/artifact-spool-other/job.bin"));
  // A doubled slash still names a file inside the spool, and removing it a second time succeeds,
  // so cleanup can be repeated.
  EXPECT_TRUE(removeSpoolPath(dir.path(), spool + "//job.bin"));
  EXPECT_FALSE(std::filesystem::exists(spool + "/job.bin"));
  EXPECT_TRUE(removeSpoolPath(dir.path(), spool + "/job.bin")) << "already gone";
}

TEST(FileHash, LastCompleteLineAcrossBlocks) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  struct Case {
    std::string bytes;
    int64_t want;
  };
  // The wanted offset is one past the last line feed, or 0 without one. In "a\nb\npartial" that
  // feed is byte 3, so the answer is 4. In the last case the feed is the final byte of the first
  // block, which tests the block edge.
  const Case cases[] = {
      {"", 0},
      {"no line feed", 0},
      {"a\n", 2},
      {"a\nb\npartial", 4},
      // The line feed lies two blocks before the end.
      {"x\n" + std::string(2 * kReadBlock + 5, 'y'), 2},
      {std::string(kReadBlock - 1, 'z') + "\n" + std::string(10, 'q'), kReadBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    WriteBytes(path, c.bytes);
    auto got = lastCompleteLineOffset(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(lastCompleteLineOffset(dir.path() + "/missing"));
}

TEST(FileHash, RangesPrefixesAndTails) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  std::string bytes;
  // 70000 bytes are more than the 65536 of the tail window, so a tail can start inside the file.
  // The repeating alphabet makes a range shifted by one byte hash differently.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  WriteBytes(path, bytes);
  auto hex = [](std::string_view s) { return base::HexEncode(base::Sha256(s)); };

  auto range = hashFileRange(path, 100, 300000);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->bytes, 70000 - 100) << "a short file is counted, not refused";
  EXPECT_EQ(range->hex, hex(std::string_view(bytes).substr(100)));

  EXPECT_EQ(hashFilePrefix(path, 10), hex(bytes.substr(0, 10)));
  // One byte past the end already counts as too long. The prefix hash reports this as "", while
  // the tail hash at the end of this test fails.
  EXPECT_EQ(hashFilePrefix(path, 70001), "");
  EXPECT_EQ(hashFilePrefix(dir.path() + "/missing", 1), "");

  auto tail = hashFileTail(path, 69000);
  ASSERT_TRUE(tail);
  // The window is [3464, 69000), since 69000 - 65536 = 3464. With an end of 5 it is cut off at the
  // start of the file and covers [0, 5).
  EXPECT_EQ(*tail, hex(std::string_view(bytes).substr(69000 - kTailWindow, kTailWindow)));
  auto small = hashFileTail(path, 5);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, hex(bytes.substr(0, 5)));
  EXPECT_FALSE(hashFileTail(path, 70001));
}

}  // namespace
}  // namespace strovia::artifactsync::internal
