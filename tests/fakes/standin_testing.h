// Helpers for the tests that drive the real cloud clients against the
// stand-in.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/artifactsync/client/client.h"
#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "tests/fakes/cloud_standin.h"

namespace strovia::fakes::testing {

// A stand-in that is already serving; fails the test when it cannot start.
class Running {
 public:
  explicit Running(Options options = {}) : cloud_(std::move(options)) {
    auto url = cloud_.Start();
    EXPECT_TRUE(url.has_value()) << url.error().message();
    url_ = url.value_or("");
  }
  CloudStandin& operator*() { return cloud_; }
  CloudStandin* operator->() { return &cloud_; }
  const std::string& url() const { return url_; }

 private:
  CloudStandin cloud_;
  std::string url_;
};

inline std::string Sha256Hex(std::string_view bytes) {
  return base::HexEncode(base::Sha256(bytes));
}

// A transcript-like object of `n` bytes that no two offsets repeat within a
// line, so a misplaced range shows.
inline std::string Object(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += "{\"seq\":" + std::to_string(i) + ",\"text\":\"line\"}\n";
  s.resize(n);
  return s;
}

// The description of one artifact generation holding `bytes`.
inline artifactsync::Manifest ManifestFor(std::string_view bytes, std::string machine = "machine_a",
                                          std::string session = "sess-a", uint64_t generation = 1) {
  return artifactsync::Manifest{
      .Identity = {.MachineID = std::move(machine),
                   .SourceType = "codex",
                   .SourceID = "src-codex",
                   .SourceSessionID = "rollout-" + session,
                   .SessionID = std::move(session)},
      .ArtifactKind = "immutable_file",
      .Generation = generation,
      .Coverage = {.Mode = "complete", .Checkpoint = "size:" + std::to_string(bytes.size())},
      .ByteLength = static_cast<int64_t>(bytes.size()),
      .Checksum = {.Algorithm = "sha256", .Value = Sha256Hex(bytes)},
      .CapturedAt = base::Time::Unix(1767348000),
      .ParserHint = {.ParserKey = "codex", .ParserVersion = "7", .SourceFormat = "jsonl"},
      .ContentType = "application/x-ndjson"};
}

// Uploads every operation of a plan, part n holding its slice of `bytes`,
// and returns the receipts with their checksums filled in as the uploader
// does.
inline std::vector<artifactsync::Receipt> UploadParts(artifactsync::HTTPClient& client,
                                                      const artifactsync::Plan& plan,
                                                      std::string_view bytes) {
  std::vector<artifactsync::Receipt> receipts;
  for (const artifactsync::Operation& op : plan.Operations) {
    int64_t from = plan.PartSize == 0 ? 0 : (op.PartNumber - 1) * plan.PartSize;
    std::string_view part =
        bytes.substr(static_cast<size_t>(from), static_cast<size_t>(op.ContentLength));
    artifactsync::StringReader reader(part);
    auto r = client.Upload(base::Context::Background(), op, reader);
    EXPECT_TRUE(r.has_value()) << "part " << op.PartNumber << ": " << r.error().message();
    if (!r) continue;
    r->Checksum = {.Algorithm = "sha256", .Value = Sha256Hex(part)};
    receipts.push_back(*r);
  }
  return receipts;
}

// A download writer over a string.
class MemoryWriter final : public artifactsync::restore::DownloadWriter {
 public:
  explicit MemoryWriter(std::string initial = "") : data_(std::move(initial)), pos_(data_.size()) {}
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? pos_
                                        : static_cast<int64_t>(data_.size());
    pos_ = base + offset;
    return pos_;
  }
  base::Status Truncate(int64_t size) override {
    data_.resize(static_cast<size_t>(size));
    return base::Ok();
  }
  base::Result<size_t> Write(std::string_view bytes) override {
    if (static_cast<size_t>(pos_) > data_.size()) data_.resize(static_cast<size_t>(pos_));
    data_.replace(static_cast<size_t>(pos_), bytes.size(), bytes);
    pos_ += static_cast<int64_t>(bytes.size());
    return bytes.size();
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// The ClientError on err's chain; code "<none>" when there is none, so that
// comparisons fail readably.
inline artifactsync::ClientError ClientErrorOf(const base::Error& err) {
  if (const auto* ce = base::As<artifactsync::ClientError>(err)) return *ce;
  return artifactsync::ClientError{.Code = "<none>"};
}

}  // namespace strovia::fakes::testing
