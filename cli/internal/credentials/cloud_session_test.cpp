#include "cli/internal/credentials/cloud_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/internal/credentials/fake_cloud_testing.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/test_support.h"

namespace strovia::credentials {
namespace {

using testing::FakeClock;
using testing::FakeCloud;
using testing::MemoryStore;

const base::Time kNow = base::Time::Unix(1767348000);

TEST(LocalAPICloudSessionTest, StatesFromTheDataDirectory) {
  struct Case {
    const char* name;
    const char* file;  // credentials.json, or null for none
    LocalAPICloudSession want;
  };
  const std::vector<Case> cases = {
      {"nothing stored", nullptr, {"signed_out", "", "", ""}},
      {"unreadable file", "{not json", {"expired", "", "", "The saved Cloud session could not be read."}},
      {"blank token", R"({"endpoint":"https://cloud.example.test","token":"  "})",
       {"signed_out", "", "", ""}},
      {"login without expiry",
       R"({"endpoint":"https://cloud.example.test","token":"tok-MIN-1"})",
       {"active", "https://cloud.example.test", "tok-MIN-1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.file != nullptr) testing::MustWrite(FileStore(dir.path()).Path(), c.file);
    LocalAPICloudSession got = resolveLocalAPICloudSession(base::Context::Background(), dir.path());
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.Endpoint, c.want.Endpoint);
    EXPECT_EQ(got.Token, c.want.Token);
    EXPECT_EQ(got.Failure, c.want.Failure);
  }
}

TEST(LocalAPICloudSessionTest, DueLoginIsRefreshedOrReportedExpired) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    LocalAPICloudSession want;
  };
  const std::vector<Case> cases = {
      {"rotated", 200, R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-REFRESH"})",
       {"active", "", "new-ACCESS", ""}},
      {"refused", 401, "",
       {"expired", "", "", "The Cloud session could not be refreshed. Sign in again to restore."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Reply("/v1/auth/refresh", {{c.status, c.body}});
    FakeClock clock(kNow);
    MemoryStore store;
    Credentials login = testing::FullLogin();
    login.Endpoint = cloud.url();
    login.ExpiresAt = kNow;
    store.stored = login;

    LocalAPICloudSession got = resolveLocalAPICloudSession(base::Context::Background(), store,
                                                           cloudSessionClient{.Clock = &clock});
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.Token, c.want.Token);
    EXPECT_EQ(got.Failure, c.want.Failure);
    EXPECT_EQ(got.Endpoint, got.State == "active" ? cloud.url() : "");
    EXPECT_EQ(store.stored->Token, c.want.State == "active" ? "new-ACCESS" : "tok-ACCESS-1234");
  }
}

}  // namespace
}  // namespace strovia::credentials
