// Helpers for the runner's tests: a runner over a scratch archive, entries
// of artifacts held in memory, a downloader that serves them, and tar
// archives written byte by byte (so that a test can make any member a
// hostile tar could hold).
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"
#include "core/store/cloudledger/restore_state.h"
#include "core/store/sqlite/store.h"

namespace strovia::restore::testing {

inline const base::Time kNow = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z

inline std::string Sha256Hex(std::string_view bytes) {
  return base::HexEncode(base::Sha256(bytes));
}

// A source-backed entry of `bytes`, downloadable from "mem://<id>/<generation>".
inline Entry SourceEntry(std::string id, std::string_view bytes, uint64_t generation = 1,
                         std::string session = "sess-1", std::string source_type = "codex") {
  Artifact a;
  a.ArtifactID = std::move(id);
  a.MachineID = "machine_a";
  a.SourceType = std::move(source_type);
  a.SourceID = "src-1";
  a.SourceSessionID = "rollout-" + session;
  a.SessionID = std::move(session);
  a.Generation = generation;
  a.ArtifactKind = "immutable_file";
  a.Coverage.Mode = "complete";
  a.ParserVersion = "codex-v7";
  a.ContentType = "application/x-ndjson";
  a.ByteLength = static_cast<int64_t>(bytes.size());
  a.Checksum = "sha256:" + Sha256Hex(bytes);
  DownloadOperation op{.URL = fmt::format("mem://{}/{}", a.ArtifactID, generation),
                       .Method = "GET",
                       .ExpiresAt = kNow.Add(base::kHour),
                       .ContentLength = a.ByteLength};
  return Entry{
      .Artifact = std::move(a), .Classification = std::string(kSourceBacked), .Download = op};
}

inline Entry SessionEntry(std::string classification, std::string session_id) {
  return Entry{.Session = LegacySession{.SessionID = std::move(session_id)},
               .Classification = std::move(classification)};
}

inline Manifest ManifestOf(std::vector<Entry> entries, std::string id = "rm_1") {
  return Manifest{.ManifestID = std::move(id),
                  .CreatedAt = kNow.Add(-base::kMinute),
                  .ExpiresAt = kNow.Add(base::kHour),
                  .Scope = Scope{.Mode = "whole"},
                  .Entries = std::move(entries)};
}

// Serves objects from memory by URL, as a server honouring ranges would.
// `serve` replaces that for a test that needs a failure.
class FakeDownloader : public Downloader {
 public:
  struct Call {
    std::string url;
    int64_t offset = 0;
    int64_t content_length = 0;
  };
  using Serve = std::function<base::Result<DownloadResult>(const DownloadOperation&, int64_t,
                                                           DownloadWriter*)>;

  void Put(const Entry& e, std::string bytes) { objects_[e.Download->URL] = std::move(bytes); }
  void Put(std::string url, std::string bytes) { objects_[std::move(url)] = std::move(bytes); }
  void SetServe(Serve serve) { serve_ = std::move(serve); }
  const std::vector<Call>& calls() const { return calls_; }

  // The stored object from `offset` on, written as it is.
  base::Result<DownloadResult> Ranged(const DownloadOperation& op, int64_t offset,
                                      DownloadWriter* w) {
    auto it = objects_.find(op.URL);
    if (it == objects_.end()) return base::Fail(base::NewError("download_unavailable"));
    std::string_view rest = std::string_view(it->second).substr(static_cast<size_t>(offset));
    TRY(w->Write(rest));
    return DownloadResult{.StartOffset = offset, .Bytes = static_cast<int64_t>(rest.size())};
  }

  base::Result<DownloadResult> Download(const base::Context&, const DownloadOperation& op,
                                        int64_t offset, DownloadWriter* writer) override {
    calls_.push_back(Call{op.URL, offset, op.ContentLength});
    if (serve_) return serve_(op, offset, writer);
    return Ranged(op, offset, writer);
  }

 private:
  std::map<std::string, std::string> objects_;
  std::vector<Call> calls_;
  Serve serve_;
};

// A FakeDownloader that can also renew a signed download.
class RefreshingDownloader final : public FakeDownloader, public DownloadRefresher {
 public:
  std::function<base::Result<DownloadOperation>(std::string_view, uint64_t)> refresh;
  int refreshes = 0;
  base::Result<DownloadOperation> RefreshRestoreDownload(const base::Context&, std::string_view,
                                                         std::string_view artifact_id,
                                                         uint64_t generation) override {
    ++refreshes;
    return refresh(artifact_id, generation);
  }
};

// A runner over a fresh archive in a temporary data directory, its clock
// fixed at kNow.
class RunnerFixture : public ::testing::Test {
 protected:
  // Also called again by a test that runs several cases: each starts from an
  // empty archive and data directory.
  void SetUp() override {
    runner_.reset();
    store_.reset();
    for (std::string_view name : {"data", "strovia.db", "strovia.db-wal", "strovia.db-shm"})
      ASSERT_TRUE(base::RemoveAll(base::filepath::Join(tmp_.path(), name)));
    data_dir_ = base::filepath::Join(tmp_.path(), "data");
    auto store = sqlite::Store::Open(base::filepath::Join(tmp_.path(), "strovia.db"));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    Reset();
  }
  void Reset(std::function<void(Options&)> adjust = nullptr) {
    Options o{.Store = store_.get(), .DataDir = data_dir_, .Now = [this] { return now_; }};
    if (adjust) adjust(o);
    auto runner = NewRunner(std::move(o));
    ASSERT_TRUE(runner) << runner.error().message();
    runner_.emplace(std::move(*runner));
  }
  Runner& runner() { return *runner_; }
  // The manifest row that staging rows belong to, as Apply writes it first.
  void RecordManifest(std::string_view id) {
    auto st = sqlite::UpsertRestoreManifestState(
        *store_, sqlite::RestoreManifestState{.ID = std::string(id),
                                              .RemoteManifestID = std::string(id),
                                              .State = "running",
                                              .Scope = "",
                                              .ErrorCode = "",
                                              .CreatedAt = kNow,
                                              .UpdatedAt = kNow,
                                              .ExpiresAt = kNow.Add(base::kHour)});
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string Data(std::string_view rel) const { return base::filepath::Join(data_dir_, rel); }
  std::string DurablePath(const Entry& e) const {
    const Artifact& a = *e.Artifact;
    return Data(fmt::format("restored-source-artifacts/{}-g{}{}", safeID(a.ArtifactID),
                            a.Generation, sourceExtension(a)));
  }
  std::string PartPath(const Entry& e) const {
    const Artifact& a = *e.Artifact;
    return Data("restore-staging/artifacts/" +
                safeID(fmt::format("{}\x1f{}\x1f{}", a.ArtifactID, a.Generation, a.Checksum)) +
                ".part");
  }
  std::optional<sqlite::RestoreStagingState> Row(std::string_view restore_id, const Entry& e) {
    auto got = sqlite::IfFound(sqlite::GetRestoreStagingState(
        *store_, std::string(restore_id), e.Artifact->ArtifactID, e.Artifact->Generation));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Every path below the temporary directory, relative to it, sorted.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
      const std::string abs = base::filepath::Join(tmp_.path(), rel);
      auto info = base::Lstat(abs);
      if (!info) return;
      if (!rel.empty()) out.push_back(rel);
      if (!info->IsDir()) return;
      std::vector<std::string> names;
      if (DIR* d = ::opendir(abs.c_str())) {
        while (struct dirent* ent = ::readdir(d)) {
          std::string n = ent->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
      }
      for (const std::string& n : names) walk(rel.empty() ? n : rel + "/" + n);
    };
    walk("");
    std::sort(out.begin(), out.end());
    return out;
  }

  base::testing::TempDir tmp_{"restore"};
  std::string data_dir_;
  std::unique_ptr<sqlite::Store> store_;
  std::optional<Runner> runner_;
  base::Time now_ = kNow;
  const base::Context ctx_ = base::Context::Background();
};

// ---- tar archives, byte by byte ----

struct TarMember {
  std::string name;
  // '0' file, '1' hard link, '2' symbolic link, '3' character device,
  // '4' block device, '5' directory, '6' named pipe, 'x' pax header
  char type = '0';
  std::string body{};
  std::optional<int64_t>
      declared_size{};  // the header's size when it should differ from the body's
  std::string link{};
};

inline void TarField(std::string& block, size_t at, size_t width, std::string_view value) {
  block.replace(at, std::min(width, value.size()), value.substr(0, width));
}
inline void TarOctal(std::string& block, size_t at, size_t width, int64_t value) {
  TarField(block, at, width, fmt::format("{:0{}o}", value, width - 1));
}

inline std::string Tar(const std::vector<TarMember>& members);

// A pax extended header that carries a name too long for the ustar field.
inline std::string PaxPath(const std::string& name) {
  const std::string tail = " path=" + name + "\n";
  size_t len = tail.size() + 1;
  while (std::to_string(len).size() + tail.size() != len) ++len;
  const std::string record = std::to_string(len) + tail;
  std::string header = Tar({{.name = "PaxHeader", .type = 'x', .body = record}});
  return header.substr(0, header.size() - 1024);  // without the end marker
}

// A ustar stream of the members and the end-of-archive marker. Bodies are
// written as given and padded to whole blocks; a name longer than 100 bytes
// goes into a pax extended header before its member.
inline std::string Tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& m : members) {
    if (m.name.size() > 100) out += PaxPath(m.name);
    std::string h(512, '\0');
    TarField(h, 0, 100, m.name);
    TarOctal(h, 100, 8, m.type == '5' ? 0700 : 0600);
    TarOctal(h, 108, 8, 0);
    TarOctal(h, 116, 8, 0);
    TarOctal(h, 124, 12, m.declared_size.value_or(static_cast<int64_t>(m.body.size())));
    TarOctal(h, 136, 12, 0);
    h[156] = m.type;
    TarField(h, 157, 100, m.link);
    TarField(h, 257, 6, std::string_view("ustar\0", 6));
    TarField(h, 263, 2, "00");
    TarField(h, 148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    TarField(h, 148, 8, fmt::format("{:06o}", sum));
    h[154] = '\0';
    h[155] = ' ';
    out += h;
    out += m.body;
    out.append((512 - m.body.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace strovia::restore::testing
