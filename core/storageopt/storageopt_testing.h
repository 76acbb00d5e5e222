// A scratch home for storage-optimization tests: an archive, a Codex source
// root, transcripts with chosen times, upload-ledger rows that prove (or fail
// to prove) a cloud copy, and a clock that tests move.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/schema/records_testing.h"
#include "core/storageopt/engine.h"
#include "core/storageopt/planner.h"
#include "core/storageopt/policy.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/source_offloads.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "tests/support/clock.h"

namespace strovia::storageopt::testing {

inline std::string Sha256Hex(std::string_view bytes) {
  return base::HexEncode(base::Sha256(bytes));
}

// 2026-03-01T00:00:00Z: "now" in every test unless moved.
inline base::Time TestNow() { return base::Time::Unix(1772323200); }
// Long before any 30-day window of TestNow().
inline base::Time LongAgo() { return base::Time::Unix(1767225600); }  // 2026-01-01

inline void SetModTime(const std::string& path, base::Time t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t.UnixSeconds();
  times[0].tv_nsec = times[1].tv_nsec = t.Nanosecond();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A hasher that counts the files it reads.
struct CountingHasher {
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  FileHasher fn() const {
    auto counter = reads;
    return [counter](const std::string& path) {
      ++*counter;
      return hashRegularFile(path);
    };
  }
};

class Scratch {
 public:
  Scratch() : clock_(TestNow()) {
    home_ = dir_.path() + "/home";
    root_ = home_ + "/.codex/sessions";
    data_dir_ = home_ + "/.strovia";
    EXPECT_TRUE(base::MkdirAll(root_).has_value());
    EXPECT_TRUE(base::MkdirAll(data_dir_).has_value());
    auto store = sqlite::Store::Open(data_dir_ + "/strovia.db", clock_);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (store) store_ = std::move(*store);
    sources_ = {capture::SourceConfig{"codex", root_, "", "local", "machine_test"}};
  }

  const std::string& home() const { return home_; }
  const std::string& root() const { return root_; }
  const std::string& data_dir() const { return data_dir_; }
  sqlite::Store& store() { return *store_; }
  testsupport::FakeClock& clock() { return clock_; }
  std::vector<capture::SourceConfig>& sources() { return sources_; }
  HashCache& hashes() { return *hashes_; }
  // Replaces the cache with one that reads through `hasher`.
  void UseHasher(FileHasher hasher) { hashes_ = std::make_unique<HashCache>(std::move(hasher)); }

  Planner MakePlanner() {
    return Planner{
        .Store = store_.get(), .Sources = sources_, .Now = &clock_, .Hashes = hashes_.get()};
  }
  Engine MakeEngine() {
    return Engine{.Store = store_.get(),
                  .DataDir = data_dir_,
                  .Sources = sources_,
                  .Now = &clock_,
                  .Hashes = hashes_.get()};
  }

  // Writes `bytes` at `path` (made absolute under the root when relative)
  // with its modification time.
  std::string WriteTranscript(const std::string& path, std::string_view bytes,
                              base::Time mod_time = LongAgo()) {
    const std::string abs = path.empty() || path[0] == '/' ? path : root_ + "/" + path;
    EXPECT_TRUE(base::MkdirAll(base::filepath::Dir(abs)).has_value());
    EXPECT_TRUE(base::WriteFile(abs, bytes).has_value()) << abs;
    SetModTime(abs, mod_time);
    return abs;
  }

  // An archived session whose "source_path" is `path` ("" for none).
  void AddSession(const std::string& id, const std::string& path, base::Time updated_at = LongAgo(),
                  const std::string& source_type = "codex") {
    sqlite::SessionImport in;
    in.Session = schema::testing::MakeSession(id, {.SourceType = source_type,
                                                   .MachineID = "machine_test",
                                                   .StartedAt = updated_at,
                                                   .UpdatedAt = updated_at});
    if (!path.empty()) in.Session.Metadata["source_path"] = path;
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // A transcript under the root, its session and one verified complete copy:
  // an eligible session. Returns the file's path.
  std::string AddBackedUp(const std::string& id, std::string_view bytes,
                          base::Time when = LongAgo()) {
    const std::string path = WriteTranscript(id + ".jsonl", bytes, when);
    AddSession(id, path, when);
    AddUpload(CompleteUpload(id, path, bytes));
    return path;
  }

  sqlite::ArtifactUpload CompleteUpload(const std::string& session, const std::string& path,
                                        std::string_view bytes, uint64_t generation = 1) {
    sqlite::ArtifactUpload u = BaseUpload(session, path, generation);
    u.Coverage = "complete";
    u.Kind = "immutable_file";
    u.Checkpoint = "bytes:0:" + std::to_string(bytes.size());
    u.ByteLength = static_cast<int64_t>(bytes.size());
    u.Checksum = Sha256Hex(bytes);
    return u;
  }

  // One segment [start, end) of `bytes`, as the upload planner writes it.
  sqlite::ArtifactUpload SegmentUpload(const std::string& session, const std::string& path,
                                       std::string_view bytes, int64_t start, int64_t end,
                                       uint64_t generation, uint64_t parent) {
    sqlite::ArtifactUpload u = BaseUpload(session, path, generation);
    u.Coverage = "segment";
    u.Kind = "growing_log_segment";
    u.ParentGeneration = parent;
    u.Checkpoint = "bytes:" + std::to_string(start) + ":" + std::to_string(end) +
                   ":prefix:" + Sha256Hex(bytes.substr(0, end));
    u.ByteLength = end - start;
    u.Checksum = Sha256Hex(bytes.substr(start, end - start));
    return u;
  }

  void AddUpload(const sqlite::ArtifactUpload& u) {
    auto st = sqlite::UpsertArtifactUpload(*store_, u);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  void EnablePolicy(int64_t keep_days = 30) {
    auto p = ConfigurePolicy(data_dir_, DefaultPolicy(), true, keep_days, clock_.Now());
    ASSERT_TRUE(p.has_value()) << p.error().message();
  }

  sqlite::SourceOffload Offload(const std::string& session) {
    auto got = sqlite::GetSourceOffload(*store_, session);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(sqlite::SourceOffload{});
  }

  // The session's audit actions (":code" appended when there is one), in
  // byte order: rows written within one clock reading have no order of
  // their own.
  std::vector<std::string> AuditActions(const std::string& session) {
    std::vector<std::string> out;
    auto rows = sqlite::ListSourceOffloadAudits(*store_, session);
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& a : *rows)
        out.push_back(a.Action + (a.ErrorCode.empty() ? "" : ":" + a.ErrorCode));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  sqlite::ArtifactUpload BaseUpload(const std::string& session, const std::string& path,
                                    uint64_t generation) {
    sqlite::ArtifactUpload u;
    u.ID = "artifact_" + session + "_" + std::to_string(generation);
    u.SourceType = "codex";
    u.SourceRoot = root_;
    u.SourcePath = path;
    u.SourceID = Sha256Hex(path);
    u.SourceSessionID = "src-" + session;
    u.SessionID = session;
    u.Generation = generation;
    u.RemoteArtifactID = "remote_" + session + "_" + std::to_string(generation);
    u.State = "verified";
    return u;
  }

  base::testing::TempDir dir_{"storageopt"};
  testsupport::FakeClock clock_;
  std::string home_, root_, data_dir_;
  std::unique_ptr<sqlite::Store> store_;
  std::vector<capture::SourceConfig> sources_;
  std::unique_ptr<HashCache> hashes_ = std::make_unique<HashCache>();
};

// A native restore that writes back the bytes the test's cloud holds for a
// session, linking a private temporary file into place so that it never
// replaces anything.
struct FakeNativeRestore {
  std::map<std::string, std::string> cloud;  // session id -> bytes
  int calls = 0;

  NativeRestore fn() {
    return
        [this](const base::Context&, const RestoreTarget& t) -> base::Result<NativeRestoreOutcome> {
          ++calls;
          auto it = cloud.find(t.SessionID);
          if (it == cloud.end()) return base::Fail(base::NewError("not in the cloud"));
          const std::string tmp = t.SourcePath + ".restore-tmp";
          TRY(base::WriteFile(tmp, it->second, t.SourceMode == 0 ? 0600 : (t.SourceMode & 0777)));
          const int rc = ::link(tmp.c_str(), t.SourcePath.c_str());
          const int link_errno = errno;
          (void)base::Remove(tmp);
          if (rc != 0) return base::Fail(base::ErrnoError("link", t.SourcePath, link_errno));
          return NativeRestoreOutcome{static_cast<int64_t>(it->second.size()), false};
        };
  }
};

}  // namespace strovia::storageopt::testing
