#include "cli/internal/clibase/safe_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::clibase {
namespace {

TEST(SafeUploadErrorCode, Table) {
  struct Case {
    std::string text, token, want;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"  quota_exceeded \n", "", "quota_exceeded"},
      {"machine-revoked.v2", "", "machine-revoked.v2"},
      {std::string(64, 'a'), "", std::string(64, 'a')},
      {std::string(65, 'a'), "", "artifact_sync_failed"},
      {"upload failed: 500", "", "artifact_sync_failed"},
      {"see https://cloud/p?X-Signature=s3cr3t", "", "artifact_sync_failed"},
      // A code-shaped token is still a token.
      {"tok_abcdef123", "tok_abcdef123", "artifact_sync_failed"},
      {"quota_exceeded", "tok_abcdef123", "quota_exceeded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeUploadErrorCode(c.text, c.token), c.want) << c.text;
  }
}

TEST(ScrubErrorText, Table) {
  struct Case {
    std::string text, token, want;
  };
  const std::vector<Case> cases = {
      {"stat /home/dev/a.jsonl: no such file or directory", "",
       "stat /home/dev/a.jsonl: no such file or directory"},
      {"PUT \"http://127.0.0.1:9/upload/a?X-Standin-Signature=s3cr3t&exp=1\": reset", "",
       "PUT \"http://127.0.0.1:9/upload/a?[REDACTED]\": reset"},
      {"get https://user:pa55@host.example/p#frag failed", "",
       "get https://host.example/p#[REDACTED] failed"},
      {"https://host/path/ is fine; so is https://host", "",
       "https://host/path/ is fine; so is https://host"},
      {"sent Authorization: Bearer abcdefgh12345678, refused", "",
       "sent Authorization: Bearer [REDACTED], refused"},
      {"BEARER   zzzzzzzzzzzz", "", "BEARER   [REDACTED]"},
      {"missing bearer token", "", "missing bearer token"},
      {"echoed tok_9f8e7d back twice: tok_9f8e7d", "tok_9f8e7d",
       "echoed [REDACTED] back twice: [REDACTED]"},
      {"://no scheme?x=1", "", "://no scheme?x=1"},
      {"fetch (https://h/p?a=1): reset.", "", "fetch (https://h/p?[REDACTED]): reset."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrubErrorText(c.text, c.token), c.want) << c.text;
  }
}

}  // namespace
}  // namespace strovia::clibase
