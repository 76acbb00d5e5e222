// Helpers for the share preview's tests: a temporary archive holding one
// session with a secret in its second message, and a fixed preview clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sharepreview/sharepreview.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"
#include "tests/support/clock.h"

namespace strovia::sharepreview::testing {

// A secret of the standard scanner's "aws_access_key" rule (severity high).
inline const std::string kAWSKey = "AKIAIOSFODNN7EXAMPLE";
inline const std::string kAWSMarker = "[REDACTED:aws_access_key]";

// 2026-02-01T08:00:00.25Z
inline const base::Time kPreviewTime = base::Time::Unix(1769932800, 250000000);

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() : clock_(kPreviewTime) {}

  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_NE(store_, nullptr);
  }

  // Session "s1": messages 1 to 4, the second holding kAWSKey; chunks "c1"
  // over 1-2 (its command holds the key too), "c2" over 2-3, "c3" over 3-4.
  void ImportSecretSession() {
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession("s1");
    const char* texts[] = {"hello", "use key AKIAIOSFODNN7EXAMPLE now", "ok", "done"};
    for (int seq = 1; seq <= 4; ++seq) {
      in.Messages.push_back(sqlite::testing::MakeMessage("s1", seq, texts[seq - 1]));
    }
    in.Chunks.push_back(sqlite::testing::MakeChunk("s1", "c1", "hello use key " + kAWSKey, 1, 2));
    in.Chunks.back().Commands = {"export KEY=" + kAWSKey};
    in.Chunks.back().FilePaths = {"/src/app.go"};
    in.Chunks.push_back(sqlite::testing::MakeChunk("s1", "c2", "key then ok", 2, 3));
    in.Chunks.push_back(sqlite::testing::MakeChunk("s1", "c3", "ok done", 3, 4));
    Import(in);
  }

  void Import(const sqlite::SessionImport& in) {
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  PreviewOptions Options(std::string session_id) {
    PreviewOptions o;
    o.SessionID = std::move(session_id);
    o.Clock = &clock_;
    return o;
  }

  std::vector<sqlite::RedactionReview> StoredFindings(const std::string& session_id) {
    auto got = sqlite::ListRedactionFindingsForSession(*store_, session_id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::vector<sqlite::RedactionReview>{};
  }

  sqlite::testing::TempDir dir_;
  testsupport::FakeClock clock_;
  std::unique_ptr<sqlite::Store> store_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace strovia::sharepreview::testing
