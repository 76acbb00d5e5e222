// Whole drains against the cloud stand-in: what gets uploaded, in what
// order, behind which gates, and what the daemon reads afterwards.
#include "core/artifactsync/uploader.h"

#include <filesystem>
#include <thread>

#include "core/artifactsync/cline_tar.h"
#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/uploader_testing.h"
#include "core/base/text.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::Hex;
using testing::kMachine;
using testing::UploaderTest;

class StringSink final : public byteSink {
 public:
  base::Status Write(std::string_view bytes) override {
    data += bytes;
    return base::Ok();
  }
  std::string data;
};

size_t SpoolFiles(const std::string& data_dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(spoolDirectory(data_dir), ec)) {
    if (e.path().extension() == ".bin" || e.path().extension() == ".tmp") ++n;
  }
  return n;
}

TEST_F(UploaderTest, EveryKindOfSourceIsUploadedAndVerified) {
  const std::string transcript_bytes = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\"}}\n{\"b\":2}\n";
  const std::string transcript = AddTranscript("t1.jsonl", transcript_bytes);
  const std::string task = AddClineTask("1767340000000");
  const std::string legacy = AddOpenCodeLegacySession();
  struct Source {
    std::string type, path, kind, hint, content_type;
  };
  std::vector<Source> sources = {
      {"codex", transcript, "growing_log_segment", "codex-v7", "application/x-ndjson"},
      {"cline", task, "source_native_projection", "cline:cline-v1", "application/x-tar"},
      {"opencode", legacy, "source_native_projection", "opencode_legacy:opencode-legacy-json-v1",
       "application/json"},
      {"hermes", AddDatabase("hermes", testing::kHermesDB), "source_native_projection",
       "hermes:source-native-projection", "application/json"},
      {"conductor", AddDatabase("conductor", testing::kConductorDB), "source_native_projection",
       "conductor:source-native-projection", "application/json"},
      {"t3_code", AddDatabase("t3_code", testing::kT3CodeDB), "source_native_projection",
       "t3_code:source-native-projection", "application/json"},
      {"opencode", AddDatabase("opencode", testing::kOpenCodeDB), "source_native_projection",
       "opencode:source-native-projection", "application/json"},
  };

  Config config = MakeConfig();
  config.MaxJobs = 16;
  Uploader u = NewUploader(config);
  u.Drain(ctx_);

  for (const Source& src : sources) {
    SCOPED_TRACE(src.type + " " + src.path);
    auto jobs = JobsOf(src.type, src.path);
    ASSERT_EQ(jobs.size(), 1u);
    const sqlite::ArtifactUpload& job = jobs[0];
    EXPECT_EQ(job.State, "verified");
    EXPECT_EQ(job.Kind, src.kind);
    EXPECT_EQ(job.ParserHint, src.hint);
    EXPECT_EQ(job.ContentType, src.content_type);
    EXPECT_EQ(job.LastErrorCode, "");
    EXPECT_TRUE(job.SpoolPath.empty()) << "a verified job keeps no spool file";
    auto remote = cloud().Artifact(job.RemoteArtifactID);
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->State, "verified");
    EXPECT_EQ(static_cast<int64_t>(remote->Object.size()), job.ByteLength);
    EXPECT_EQ(Hex(remote->Object), job.Checksum);
    if (src.kind == "source_native_projection" && src.type != "cline") {
      EXPECT_TRUE(base::Contains(remote->Object, "strovia_source_snapshot_v1"));
    }
  }
  EXPECT_EQ(cloud().Artifact(JobsOf("codex", transcript)[0].RemoteArtifactID)->Object, transcript_bytes);
  StringSink tar;
  ASSERT_TRUE(writeClineProjection(tar, task));
  EXPECT_EQ(cloud().Artifact(JobsOf("cline", task)[0].RemoteArtifactID)->Object, tar.data);
  EXPECT_EQ(SpoolFiles(data_dir_), 0u);

  const Health h = u.Health();
  EXPECT_EQ(h.State, "verified");
  EXPECT_EQ(h.Verified, static_cast<int64_t>(sources.size()));
  EXPECT_EQ(h.SkipReason, "");
  EXPECT_EQ(h.LastSuccess, clock_.Now());
  EXPECT_TRUE(h.ThreadProgressKnown);
  EXPECT_EQ(h.ThreadBackedUp, h.ThreadTotal);
}

}  // namespace
}  // namespace strovia::artifactsync::internal
