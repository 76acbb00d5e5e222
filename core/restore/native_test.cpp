// Native restore of a transcript into its source root: what it refuses
// before writing anything, what it writes, and what it leaves behind.
#include "core/restore/native.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"
#include "core/store/cloudledger/restore_state.h"

namespace strovia::restore {
namespace {

namespace fp = base::filepath;
using base::testing::MustRead;
using testing::FakeDownloader;
using testing::ManifestOf;
using testing::Sha256Hex;
using testing::SourceEntry;

// These are 77 bytes in three lines of 33, 22 and 22 bytes. The cuts used below at 20 and 50 fall
// inside the first and second lines, so a restore that joined segments by line instead of by byte
// would not give this text back.
const std::string kBytes =
    "{\"type\":\"session_meta\",\"id\":\"s\"}\n{\"type\":\"turn\",\"n\":1}\n{\"type\":\"turn\","
    "\"n\":2}\n";

// A segment of `whole` from `from` to `to`, generation `gen` after `parent`.
Entry Segment(std::string id, const std::string& whole, size_t from, size_t to, uint64_t gen,
              uint64_t parent) {
  // The range is half open: from 20 to 50 gives the 30 bytes 20 through 49. The entry is built
  // from the slice alone, then marked as a segment and given its parent, so neighbouring segments
  // share their boundary number without sharing a byte.
  Entry e = SourceEntry(std::move(id), whole.substr(from, to - from), gen);
  e.Artifact->Coverage.Mode = "segment";
  e.Artifact->ParentGeneration = parent;
  return e;
}

// Names come back as a set because readdir promises no order. A directory that cannot be opened
// gives the same empty set as one without entries, so an empty answer does not prove that the
// directory exists.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

class NativeRestoreTest : public testing::RunnerFixture {
 protected:
  // The table tests call this again at the top of every case, on top of the call the framework
  // makes. It therefore removes what an earlier case may have left, such as a restored file, a
  // link inside the root or the directory outside it, and replaces the downloader so that recorded
  // calls and served bytes start afresh.
  void SetUp() override {
    RunnerFixture::SetUp();
    root_ = fp::Join(tmp_.path(), "codex-home/sessions");
    ASSERT_TRUE(base::RemoveAll(fp::Join(tmp_.path(), "codex-home")));
    ASSERT_TRUE(base::RemoveAll(fp::Join(tmp_.path(), "elsewhere")));
    dir_ = fp::Join(root_, "2026/01/02");
    ASSERT_TRUE(base::MkdirAll(dir_));
    down_ = FakeDownloader();
  }

  // Size and checksum are both taken from the bytes argument, so a target always agrees with
  // itself. A test makes it disagree with the cloud by building the entries from other bytes, or
  // by changing a field afterwards.
  NativeRestoreTarget Target(const std::vector<std::string>& ids,
                             const std::string& bytes = kBytes) {
    return NativeRestoreTarget{.SessionID = "sess-1",
                               .SourceType = "codex",
                               .SourceRoot = root_,
                               .SourcePath = fp::Join(dir_, "rollout-s.jsonl"),
                               .SourceBytes = static_cast<int64_t>(bytes.size()),
                               .SourceChecksum = Sha256Hex(bytes),
                               .ArtifactIDs = ids,
                               .SourceMode = 0};
  }
  // Serves each entry's own bytes.
  void Serve(const Entry& e, const std::string& bytes) { down_.Put(e, bytes); }

  NativeOutcome Run(const std::vector<Entry>& entries, const NativeRestoreTarget& target) {
    return runner().RestoreNative(ctx_, &down_, ManifestOf(entries), target);
  }
  // True means a row for rm_1 is still stored. A missing row and a failed read both return false,
  // but the failed read also fails the test, so an expected absence cannot pass on a database
  // error. The out parameters are optional and stay unchanged when false is returned.
  bool ManifestRow(std::string* state = nullptr, std::string* code = nullptr) {
    auto got = sqlite::IfFound(sqlite::GetRestoreManifestState(*store_, "rm_1"));
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) return false;
    if (state) *state = (*got)->State;
    if (code) *code = (*got)->ErrorCode;
    return true;
  }

  std::string root_;
  std::string dir_;
  FakeDownloader down_;
};

TEST_F(NativeRestoreTest, WritesTheTranscriptBackByteForByteAndLeavesNothingBehind) {
  // Offsets index kBytes, with the end excluded. A gen of 0 is a marker here, not a generation
  // sent to the runner: it picks the complete-copy helper with its default generation, since a
  // manifest entry that really has generation 0 is refused.
  struct Piece {
    std::string id;
    size_t from, to;
    uint64_t gen, parent;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;  // one complete copy when its only piece has no parent and gen 0
    uint32_t mode;
    mode_t want_mode;
  };
  const size_t n = kBytes.size();
  // The second case cuts the file into 20, 30 and 27 bytes and lists the last piece first. Joining
  // in list order would put byte 50 at the front and fail the checksum, so success shows that the
  // generations decide the order.
  const Case cases[] = {
      {"one complete copy, mode 0 means 0600", {{"art-1", 0, n, 0, 0}}, 0, 0600},
      {"three segments joined in generation order, listed out of order",
       {{"art-3", 50, n, 3, 2}, {"art-1", 0, 20, 1, 0}, {"art-2", 20, 50, 2, 1}},
       0644,
       0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<Entry> entries;
    std::vector<std::string> ids;
    for (const Piece& p : c.pieces) {
      Entry e = p.gen == 0 ? SourceEntry(p.id, kBytes)
                           : Segment(p.id, kBytes, p.from, p.to, p.gen, p.parent);
      // The download is registered by slice, not with the whole text, so the bytes served match
      // the length of the piece's own entry.
      down_.Put(e, kBytes.substr(p.from, p.to - p.from));
      ids.push_back(p.id);
      entries.push_back(std::move(e));
    }
    // Another kind of entry in the manifest is not the target's business.
    entries.push_back(testing::SessionEntry("normalized_only", "sess-1"));
    NativeRestoreTarget target = Target(ids);
    target.SourceMode = c.mode;

    NativeOutcome out = Run(entries, target);
    ASSERT_TRUE(out.Err) << out.Err.error().message();
    // Artifacts is compared with the number of target ids, not of manifest entries: the segmented
    // case has four entries but expects 3, because the normalized-only one is not used.
    EXPECT_EQ(out.Result, (NativeRestoreResult{.ManifestID = "rm_1",
                                               .SessionID = "sess-1",
                                               .Path = target.SourcePath,
                                               .Bytes = static_cast<int64_t>(kBytes.size()),
                                               .Artifacts = static_cast<int64_t>(ids.size()),
                                               .CleanupPending = false}));
    EXPECT_EQ(MustRead(target.SourcePath), kBytes);
    struct stat st {};
    ASSERT_EQ(::stat(target.SourcePath.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field and leaves the
    // permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, c.want_mode);
    // Only the file: no temporary name in the agent's directory, no row, no
    // durable copy, no scratch space.
    EXPECT_EQ(Names(dir_), std::set<std::string>{"rollout-s.jsonl"});
    EXPECT_FALSE(ManifestRow());
    auto rows = sqlite::ListRestoreStagingStates(*store_, "rm_1");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(Names(Data("restored-source-artifacts")).empty());
    // The artifacts entry is expected to stay under restore-staging; anything else there would be
    // working space that this restore failed to remove.
    EXPECT_EQ(Names(Data("restore-staging")), std::set<std::string>{"artifacts"});
  }
}

TEST_F(NativeRestoreTest, RefusesTargetsAndDestinationsBeforeWritingAnything) {
  // adjust receives a target that would succeed and spoils one thing, either in the target or on
  // disk, so the expected error can be put down to that change. It runs after SetUp, since it
  // needs the root and directory to exist.
  struct Case {
    const char* name;
    std::function<void(NativeRestoreTarget&, const std::string& root, const std::string& dir)>
        adjust;
    std::string want;  // the error's text
  };
  const std::string conflict = ErrRestoreConflict.message();
  const Case cases[] = {
      {"blank session", [](auto& t, auto&, auto&) { t.SessionID = " "; }, "native_target_invalid"},
      {"blank root", [](auto& t, auto&, auto&) { t.SourceRoot = ""; }, "native_target_invalid"},
      {"negative size", [](auto& t, auto&, auto&) { t.SourceBytes = -1; }, "native_target_invalid"},
      {"blank checksum", [](auto& t, auto&, auto&) { t.SourceChecksum = "\t"; },
       "native_target_invalid"},
      {"only blank ids",
       [](auto& t, auto&, auto&) {
         t.ArtifactIDs = {" ", ""};
       },
       "native_target_invalid"},
      {"a cursor target", [](auto& t, auto&, auto&) { t.SourceType = "cursor"; },
       "native_target_unsupported"},
      {"a .json file",
       [](auto& t, auto&, auto& dir) { t.SourcePath = fp::Join(dir, "rollout-s.json"); },
       "native_target_unsupported"},
      {"outside the root",
       [](auto& t, auto& root, auto&) {
         t.SourcePath = fp::Join(fp::Dir(root), "other/rollout.jsonl");
       },
       "native_target_unsafe"},
      {"dot-dot out of the root",
       [](auto& t, auto& root, auto&) { t.SourcePath = root + "/../x.jsonl"; },
       "native_target_unsafe"},
      {"the directory is gone",
       [](auto& t, auto&, auto& dir) { t.SourcePath = fp::Join(dir, "gone/rollout-s.jsonl"); },
       "native_target_unsafe"},
      {"the directory links out of the root",
       [](auto& t, auto& root, auto&) {
         // Two steps up from the root is the temporary directory itself, so this directory lies
         // outside codex-home too. The path set below still begins with the root as text, so a
         // purely lexical check would accept it; it is refused once the link is resolved.
         const std::string outside = fp::Join(fp::Dir(fp::Dir(root)), "elsewhere");
         ASSERT_TRUE(base::MkdirAll(outside));
         ASSERT_EQ(::symlink(outside.c_str(), fp::Join(root, "escape").c_str()), 0);
         t.SourcePath = fp::Join(root, "escape/rollout-s.jsonl");
       },
       "native_target_unsafe"},
      {"a file already there",
       [](auto& t, auto&, auto&) { ASSERT_TRUE(base::WriteFile(t.SourcePath, "mine")); }, conflict},
      {"a directory already there",
       [](auto& t, auto&, auto&) { ASSERT_TRUE(base::MkdirAll(t.SourcePath)); }, conflict},
      {"a dangling link already there",
       [](auto& t, auto&, auto&) {
         // The link's target does not exist, so a check that follows links would report the name
         // as free. The name itself is taken, and that is what makes it a conflict.
         ASSERT_EQ(::symlink("/nonexistent/x", t.SourcePath.c_str()), 0);
       },
       conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Entry e = SourceEntry("art-1", kBytes);
    Serve(e, kBytes);
    NativeRestoreTarget target = Target({"art-1"});
    c.adjust(target, root_, dir_);
    NativeOutcome out = Run({e}, target);
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().message(), c.want);
    // The manifest id is reported even for a refused target, while the size stays 0 because no
    // file was put in place.
    EXPECT_EQ(out.Result.ManifestID, "rm_1");
    EXPECT_EQ(out.Result.Bytes, 0);
    // No ledger row and no download call together show that the refusal came before the restore
    // had recorded or fetched anything.
    EXPECT_FALSE(ManifestRow());
    EXPECT_TRUE(down_.calls().empty());
  }
  // Capitals in the extension and the source type are the same target.
  SetUp();
  Entry e = SourceEntry("art-1", kBytes);
  Serve(e, kBytes);
  // Both spellings become the single id art-1 once trimmed and deduplicated, which matches the one
  // manifest entry. Without that step the second id would look like a missing artifact.
  NativeRestoreTarget target = Target({" art-1 ", "art-1"});
  target.SourceType = " Codex";
  target.SourcePath = fp::Join(dir_, "rollout-s.JSONL");
  NativeOutcome out = Run({e}, target);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(MustRead(target.SourcePath), kBytes);
}

TEST_F(NativeRestoreTest, TheManifestMustBeExactlyTheRecordedArtifacts) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
    std::vector<std::string> ids;
    std::string want;
  };
  const std::string unavailable = ErrRestoreUnavailable.message();
  auto complete = [](std::string id, uint64_t gen = 1) {
    return SourceEntry(std::move(id), kBytes, gen);
  };
  const size_t n = kBytes.size();
  const Case cases[] = {
      {"an artifact the target does not name",
       [&] {
         // The two complete copies would also break the lineage rule, so the scope error expected
         // here shows that scope is checked first.
         return std::vector<Entry>{complete("art-1"), complete("art-x", 2)};
       },
       {"art-1"},
       "native_manifest_scope_mismatch"},
      {"another session's artifact",
       [&] {
         Entry e = complete("art-1");
         e.Artifact->SessionID = "sess-2";
         return std::vector<Entry>{e};
       },
       {"art-1"},
       "native_manifest_scope_mismatch"},
      {"another source type",
       [&] {
         Entry e = complete("art-1");
         e.Artifact->SourceType = "claude_code";
         return std::vector<Entry>{e};
       },
       {"art-1"},
       "native_manifest_scope_mismatch"},
      {"an artifact of the target is missing",
       [&] { return std::vector<Entry>{complete("art-1")}; },
       {"art-1", "art-2"},
       unavailable},
      {"only other classifications",
       [&] {
         // An entry of another classification is passed over instead of being reported as out of
         // scope, so art-1 then counts as missing.
         Entry e = complete("art-1");
         e.Classification = "unavailable";
         return std::vector<Entry>{e};
       },
       {"art-1"},
       unavailable},
      {"generation 0",
       [&] { return std::vector<Entry>{complete("art-1", 0)}; },
       {"art-1"},
       "native_manifest_invalid"},
      {"a blank checksum",
       [&] {
         Entry e = complete("art-1");
         e.Artifact->Checksum = " ";
         return std::vector<Entry>{e};
       },
       {"art-1"},
       "native_manifest_invalid"},
      {"two artifacts with one generation",
       [&] {
         // The pieces cover all 77 bytes, 20 and 57, and both have parent 0. The repeated
         // generation is reported as an invalid manifest, before the chain itself is judged.
         return std::vector<Entry>{Segment("art-1", kBytes, 0, 20, 1, 0),
                                   Segment("art-2", kBytes, 20, n, 1, 0)};
       },
       {"art-1", "art-2"},
       "native_manifest_invalid"},
      {"the same artifact twice",
       [&] {
         // Generations, parents and total size form a sound chain here, so the repeated id is the
         // one thing left to refuse.
         return std::vector<Entry>{Segment("art-1", kBytes, 0, 20, 1, 0),
                                   Segment("art-1", kBytes, 20, n, 2, 1)};
       },
       {"art-1"},
       "native_manifest_invalid"},
      {"a parent generation that skips one",
       [&] {
         // The sizes add up to 77, but generation 3 names 1 as its parent where the entry before
         // it is 2. A size check alone would let this through.
         return std::vector<Entry>{Segment("art-1", kBytes, 0, 20, 1, 0),
                                   Segment("art-2", kBytes, 20, 50, 2, 1),
                                   Segment("art-3", kBytes, 50, n, 3, 1)};
       },
       {"art-1", "art-2", "art-3"},
       "native_manifest_lineage_invalid"},
      {"a first segment with a parent",
       [&] {
         // Generation 3 does follow 2 and the sizes fit, but the first segment names a parent that
         // the manifest does not hold, so the chain has no beginning.
         return std::vector<Entry>{Segment("art-1", kBytes, 0, 20, 2, 1),
                                   Segment("art-2", kBytes, 20, n, 3, 2)};
       },
       {"art-1", "art-2"},
       "native_manifest_lineage_invalid"},
      {"a complete copy after a segment",
       [&] {
         return std::vector<Entry>{Segment("art-1", kBytes, 0, 20, 1, 0), complete("art-2", 2)};
       },
       {"art-1", "art-2"},
       "native_manifest_lineage_invalid"},
      {"a segment after a complete copy",
       [&] {
         return std::vector<Entry>{complete("art-1"), Segment("art-2", kBytes, 20, n, 2, 1)};
       },
       {"art-1", "art-2"},
       "native_manifest_lineage_invalid"},
      {"two complete copies",
       [&] {
         return std::vector<Entry>{complete("art-1"), complete("art-2", 2)};
       },
       {"art-1", "art-2"},
       "native_manifest_lineage_invalid"},
      {"segments short of the size",
       [&] {
         // The lengths are 20 and 56, which makes 76 against a target of 77.
         return std::vector<Entry>{Segment("art-1", kBytes, 0, 20, 1, 0),
                                   Segment("art-2", kBytes, 20, n - 1, 2, 1)};
       },
       {"art-1", "art-2"},
       "native_manifest_lineage_invalid"},
      {"segments past the size",
       [&] {
         // Raising the recorded length from 57 to 58 makes the total 78, one past the target. The
         // refusal has to come from the manifest's numbers, as no bytes are fetched.
         Entry last = Segment("art-2", kBytes, 20, n, 2, 1);
         last.Artifact->ByteLength += 1;
         return std::vector<Entry>{Segment("art-1", kBytes, 0, 20, 1, 0), last};
       },
       {"art-1", "art-2"},
       "native_manifest_lineage_invalid"},
      {"a complete copy of another size",
       [&] {
         Entry e = complete("art-1");
         e.Artifact->ByteLength -= 1;
         return std::vector<Entry>{e};
       },
       {"art-1"},
       "native_manifest_lineage_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    NativeOutcome out = Run(c.entries(), Target(c.ids));
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().message(), c.want);
    EXPECT_FALSE(ManifestRow());
    EXPECT_TRUE(down_.calls().empty());
    EXPECT_TRUE(Names(dir_).empty());
  }
}

TEST_F(NativeRestoreTest, ExpiryAndLimitsAreCheckedBeforeAnyRow) {
  struct Case {
    const char* name;
    std::function<void(Options&)> options;
    std::function<void(Manifest&)> manifest;
    std::string want;
  };
  const Case cases[] = {
      {"expired at this instant", nullptr, [](Manifest& m) { m.ExpiresAt = testing::kNow; },
       "restore rm_1: manifest_expired"},
      {"an artifact over the limit", [](Options& o) { o.MaxArtifactBytes = 10; }, nullptr,
       "restore art-1: artifact_limit"},
      {"the chain over the staging limit", [](Options& o) { o.MaxStagingBytes = 30; }, nullptr,
       "restore rm_1: staging_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Reset(c.options);
    Manifest m = ManifestOf(
        {Segment("art-1", kBytes, 0, 20, 1, 0), Segment("art-2", kBytes, 20, kBytes.size(), 2, 1)});
    if (c.manifest) c.manifest(m);
    NativeOutcome out = runner().RestoreNative(ctx_, &down_, m, Target({"art-1", "art-2"}));
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().message(), c.want);
    EXPECT_FALSE(ManifestRow());
    EXPECT_TRUE(down_.calls().empty());
  }
  SetUp();
  NativeOutcome out = runner().RestoreNative(ctx_, nullptr, ManifestOf({}), Target({"art-1"}));
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Err.error().message(), "restore downloader is required");
}

TEST_F(NativeRestoreTest, BytesThatAreNotTheRecordedFileAreNeverWritten) {
  // Two segments that each verify against the cloud's own checksums, but
  // together are not the file that was offloaded.
  std::string other = kBytes;
  other[25] = 'X';
  Entry first = Segment("art-1", other, 0, 20, 1, 0);
  Entry second = Segment("art-2", other, 20, other.size(), 2, 1);
  down_.Put(first, other.substr(0, 20));
  down_.Put(second, other.substr(20));
  NativeOutcome out = Run({first, second}, Target({"art-1", "art-2"}));
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(base::Is(out.Err.error(), ErrRestoreChecksumMismatch));
  std::string state, code;
  ASSERT_TRUE(ManifestRow(&state, &code));
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(code, "checksum_mismatch");
  EXPECT_TRUE(Names(dir_).empty());
  // The verified downloads stay for the next attempt.
  EXPECT_EQ(Names(Data("restored-source-artifacts")).size(), 2u);
}

TEST_F(NativeRestoreTest, AFileThatAppearsWhileDownloadingWinsAndIsKept) {
  Entry e = SourceEntry("art-1", kBytes);
  NativeRestoreTarget target = Target({"art-1"});
  // The agent writes its own file while the cloud copy is on its way.
  down_.SetServe([&](const DownloadOperation& op, int64_t offset, DownloadWriter* w) {
    EXPECT_TRUE(base::WriteFile(target.SourcePath, "agent's new file\n"));
    return down_.Ranged(op, offset, w);
  });
  down_.Put(e, kBytes);
  NativeOutcome out = Run({e}, target);
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(base::Is(out.Err.error(), ErrRestoreConflict));
  EXPECT_EQ(MustRead(target.SourcePath), "agent's new file\n");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"rollout-s.jsonl"});
  std::string state, code;
  ASSERT_TRUE(ManifestRow(&state, &code));
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(code, "conflict");
  EXPECT_EQ(out.Result.Artifacts, 1);
  EXPECT_EQ(out.Result.Bytes, 0);
}

TEST_F(NativeRestoreTest, AFailedDownloadIsRecordedAndTheNextAttemptFinishes) {
  Entry e = SourceEntry("art-1", kBytes);
  NativeRestoreTarget target = Target({"art-1"});
  down_.SetServe(
      [](const DownloadOperation&, int64_t, DownloadWriter*) -> base::Result<DownloadResult> {
        return base::Fail(base::NewError("download_unavailable"));
      });
  NativeOutcome out = Run({e}, target);
  ASSERT_FALSE(out.Err);
  std::string state, code;
  ASSERT_TRUE(ManifestRow(&state, &code));
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(code, "download_unavailable");
  EXPECT_TRUE(Names(dir_).empty());

  down_.SetServe(nullptr);
  down_.Put(e, kBytes);
  out = Run({e}, target);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(MustRead(target.SourcePath), kBytes);
  EXPECT_FALSE(ManifestRow());
}

}  // namespace
}  // namespace strovia::restore
