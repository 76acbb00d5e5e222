#include "core/redact/path_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovia::redact {
namespace {

TEST(RedactPathField, KeepsPathsAndRemovesOnlyCredentials) {
  const std::string token = "ghp_R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The entropy rule replaces this whole with the standard scanner.
      {"long mixed-case project", "/home/alice/src/AcmeCorpWidgetFactoryBackendServiceV2",
       "/home/alice/src/AcmeCorpWidgetFactoryBackendServiceV2"},
      {"random-looking worktree", "/tmp/wt-Zq8rT2vX9kLm4Np7Hs3Jd6Fg/app",
       "/tmp/wt-Zq8rT2vX9kLm4Np7Hs3Jd6Fg/app"},
      {"assignment-like directory name", "/srv/password=hunter22/app",
       "/srv/password=hunter22/app"},
      {"windows path", "C:\\Users\\Alice\\src\\AcmeCorpWidgetFactoryBackendServiceV2",
       "C:\\Users\\Alice\\src\\AcmeCorpWidgetFactoryBackendServiceV2"},
      {"vendor token as a directory", "/home/alice/" + token + "/repo",
       "/home/alice/[REDACTED:github_token]/repo"},
      // A zero-width space inside the token must not leave its tail shown.
      {"vendor token with a zero-width space",
       "/home/alice/ghp_R7kQ2mX9\u200bvL4tN8wP3sY6zB1cD5fH0jK2aE7g/repo",
       "/home/alice/[REDACTED:github_token]/repo"},
      {"aws key in a path", "/data/AKIAIOSFODNN7EXAMPLE/x", "/data/[REDACTED:aws_access_key]/x"},
      {"url credentials", "https://alice:s3cretPassw0rd@git.example.com/acme/widgets",
       "https://alice:[REDACTED:url_password]@git.example.com/acme/widgets"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactPathField(c.path), c.want);
  }
}

TEST(RedactPathField, APrivateKeyIsRemovedWhole) {
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
      "-----END PRIVATE KEY-----";
  const std::vector<Finding> found = ScanPathField("/keys/" + key);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].RuleID, "pem_private_key");
  EXPECT_EQ(RedactPathField("/keys/" + key), "/keys/[REDACTED:pem_private_key]");
}

}  // namespace
}  // namespace strovia::redact
