/*
 * Checks how a stored login becomes the session record that the local API gets. The table tests
 * resolve one login at a time, first from files in a data directory, then from a store in memory
 * with a scripted cloud and a fixed clock. The last test sends two threads through one file store
 * and holds back the cloud's reply until both have met, so that a missing lock would show as a
 * second refresh request.
 */
#include "cli/internal/credentials/cloud_session.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/credentials/fake_cloud_testing.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/credentials/test_support.h"
#include "tests/support/wait.h"

namespace strovia::credentials {
namespace {

using testing::FakeCloud;
using testing::MemoryStore;
using testsupport::FakeClock;

// One fixed instant serves as the fake clock's reading and as the login's ExpiresAt, which makes a
// login due without waiting for real time.
const base::Time kSessionNow = base::Time::Unix(1767348000);

TEST(LocalAPICloudSessionTest, StatesFromTheDataDirectory) {
  struct Case {
    const char* name;
    const char* file;  // credentials.json, or null for none
    LocalAPICloudSession want;
  };
  // A token of two spaces counts as no login, hence "signed_out" without a failure text, while a
  // file that does not parse may still hide a login and gives "expired". The last login has no
  // expiry time and must come back with its own token.
  const std::vector<Case> cases = {
      {"nothing stored", nullptr, {"signed_out", "", "", ""}},
      {"unreadable file",
       "{not json",
       {"expired", "", "", "The saved Cloud session could not be read."}},
      {"blank token",
       R"({"endpoint":"https://cloud.example.test","token":"  "})",
       {"signed_out", "", "", ""}},
      {"login without expiry",
       R"({"endpoint":"https://cloud.example.test","token":"tok-MIN-1"})",
       {"active", "https://cloud.example.test", "tok-MIN-1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The path comes from FileStore itself, so the test writes the very file that the resolver's
    // file store will look for.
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
      {"rotated",
       200,
       R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-REFRESH"})",
       {"active", "", "new-ACCESS", ""}},
      {"refused",
       401,
       "",
       {"expired", "", "", "The Cloud session could not be refreshed. Sign in again to restore."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Reply("/v1/auth/refresh", {{c.status, c.body}});
    FakeClock clock(kSessionNow);
    MemoryStore store;
    Credentials login = testing::FullLogin();
    login.Endpoint = cloud.url();
    login.ExpiresAt = kSessionNow;
    store.stored = login;

    LocalAPICloudSession got = resolveLocalAPICloudSession(base::Context::Background(), store,
                                                           cloudSessionClient{.Clock = &clock});
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.Token, c.want.Token);
    EXPECT_EQ(got.Failure, c.want.Failure);
    // The server's URL is known only at run time, so the table leaves Endpoint empty and the
    // expected value is worked out here.
    EXPECT_EQ(got.Endpoint, got.State == "active" ? cloud.url() : "");
    // After a refresh the store must hold the new token, or the next resolution would start from a
    // spent login. After a refusal the old token must still be there.
    EXPECT_EQ(store.stored->Token, c.want.State == "active" ? "new-ACCESS" : "tok-ACCESS-1234");
  }
}

// The cloud rotates the refresh token on every use and refuses a spent one.
// Two requests of the local API that find the same login due at once must not
// both spend it: the second one has to see the pair the first one saved.
TEST(LocalAPICloudSessionTest, ConcurrentResolutionsSpendTheRefreshTokenOnce) {
  // This mutex guards the valid token and the counters, which the request handler changes on the
  // server's side. The thread ids are atomic instead, because the handler reads them while the
  // threads may still be writing; 0 means not started.
  std::mutex mu;
  std::string valid = "tok-REFRESH-5678";
  int requests = 0, rotations = 0, refused = 0;
  std::atomic<pid_t> callers[2] = {0, 0};
  http::testing::FakeServer cloud;
  cloud.server().Post("/v1/auth/refresh", [&](const httplib::Request& r, httplib::Response& w) {
    std::string reply;
    {
      // The lock ends with this block, before the wait below: a second request needs it to be
      // counted, and the wait takes it again to read the count.
      std::lock_guard<std::mutex> lock(mu);
      ++requests;
      // The body is compared as exact text, so the refresh request must stay a single key in
      // compact JSON. The first use turns tok-REFRESH-5678 into rotated-1, and a request that
      // still carries the old one gets 401.
      if (r.body != R"({"refreshToken":")" + valid + R"("})") {
        ++refused;
        w.status = 401;
        return;
      }
      ++rotations;
      valid = "rotated-" + std::to_string(rotations);
      reply = R"({"status":"approved","token":"access-)" + std::to_string(rotations) +
              R"(","refreshToken":")" + valid + R"(","expiresInSeconds":3600})";
    }
    // The pair is not saved until the other caller has come as far as it
    // can: to a request of its own with the old login, or to waiting for
    // the credentials mutex.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (requests > 1) return true;
      }
      for (const auto& tid : callers) {
        // The caller being served here holds the credentials mutex during its request, so a thread
        // found waiting on it is the other one. The size of the whole object is passed because
        // where the futex word lies inside std::mutex is up to the library.
        if (tid != 0 && testsupport::WaitsOnFutexIn(tid, &credentialsMutex(), sizeof(std::mutex)))
          return true;
      }
      return false;
    })) << "the other caller neither asked the cloud nor waited for the first";
    w.set_content(reply, "application/json");
  });
  const std::string url = cloud.Start();

  testing::TempDir dir;
  FileStore store(dir.path());
  Credentials login = testing::FullLogin();
  login.Endpoint = url;
  login.ExpiresAt = kSessionNow;
  ASSERT_TRUE(store.Save(login).has_value());

  FakeClock clock(kSessionNow);
  const cloudSessionClient client{.Clock = &clock};
  LocalAPICloudSession got[2];
  auto resolve = [&](int i) {
    // The kernel's thread id is published before resolving, so that the handler can already find
    // this thread when it blocks.
    callers[i] = ::gettid();
    got[i] = resolveLocalAPICloudSession(base::Context::Background(), store, client);
  };
  std::thread first(resolve, 0);
  std::thread second(resolve, 1);
  first.join();
  second.join();

  for (const auto& g : got) {
    EXPECT_EQ(g.State, "active") << g.Failure;
    // Both get access-1: one from the cloud's reply, the other from the store, where the login now
    // expires 3600 seconds after the fixed clock and is no longer due.
    EXPECT_EQ(g.Token, "access-1");
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(rotations, 1);
  EXPECT_EQ(refused, 0);
  auto stored = store.Load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->RefreshToken, "rotated-1");
}

}  // namespace
}  // namespace strovia::credentials
