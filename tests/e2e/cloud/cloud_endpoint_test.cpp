// Every cloud command refuses to send a token over plain http to another
// machine: the refusal comes before anything is sent (a name under .invalid
// never resolves, so a command that tried would fail differently), and the
// token shows in no output.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/cloud_e2e.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;

const std::string kInsecure = "http://cloud.example.invalid";
// Each refusal says what is required, in its client's words.
const std::string kRefusal = "https";

TEST(CloudEndpointE2E, EveryCommandRefusesPlainHttpToAnotherHost) {
  // Access tokens live 10 s, so a stored login is always due for refresh.
  CloudStandinProcess cloud({"--auto-approve", "--token-lifetime", "10s"});
  ScratchMachine m("laptop");
  m.Capture("5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "Run the linter");
  m.Login(cloud);
  ASSERT_EQ(m.Run({"sync", "enable", "--confirm"}).status, 0);
  const std::string codex = m.home() + "/.codex";
  ASSERT_TRUE(base::MkdirAll(codex).has_value());
  ASSERT_TRUE(base::WriteFile(codex + "/config.toml", "model = \"o4\"\n").has_value());
  Result preview = m.Run({"setup-backup", "preview", "--root", codex});
  ASSERT_EQ(preview.status, 0) << preview.err;
  const size_t at = preview.out.rfind("\"checksum\":\"") + 12;
  const std::string checksum = preview.out.substr(at, preview.out.find('"', at) - at);
  const std::string stored = *base::ReadFile(m.data() + "/credentials.json");
  const size_t calls = cloud.Requests().size();

  const std::string token = "tok-GIVEN-0123456789";
  const std::vector<std::string> given = {"--endpoint", kInsecure, "--token", token};
  const std::vector<std::string> endpoint_only = {"--endpoint", kInsecure};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the refusal's line starts so
  } cases[] = {
      // Endpoint and token given.
      {with({"machines", "list"}, given),
       "machines list failed: insecure Cloud endpoint " + kInsecure + ": "},
      {with({"machines", "rename", "m1", "--label", "x"}, given),
       "machines rename failed: insecure Cloud endpoint"},
      {with({"machines", "revoke", "m1"}, given),
       "machines revoke failed: insecure Cloud endpoint"},
      {with({"sync", "run"}, given), "sync failed: upload sync_"},
      {with({"setup-backup", "create", "--root", codex, "--consent-original-bytes",
             "--expected-checksum", checksum},
            given),
       "setup backup failed: insecure Cloud endpoint: "},
      {with({"setup-backup", "list"}, given), "setup backup failed: insecure Cloud endpoint: "},
      {with({"setup-backup", "restore", "--id", "sb_1", "--root", codex, "--preview"}, given),
       "setup backup failed: insecure Cloud endpoint: "},
      // Only the endpoint given: the stored login's refresh would go there.
      {with({"machines", "list"}, endpoint_only),
       "machines list failed: resolve Cloud session: refresh Cloud session: insecure Cloud "
       "endpoint " +
           kInsecure},
      {with({"sync", "run"}, endpoint_only),
       "sync failed: refresh Cloud session: insecure Cloud endpoint"},
      {with({"setup-backup", "list"}, endpoint_only),
       "setup backup failed: Cloud authentication unavailable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = m.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (!c.err.ends_with("\n")) {
      EXPECT_THAT(r.err, HasSubstr(kRefusal));
    }
    ExpectNotShown(r, token);
  }
  // Nothing reached the cloud, and the stored login was not refreshed.
  EXPECT_EQ(cloud.Requests().size(), calls);
  EXPECT_EQ(*base::ReadFile(m.data() + "/credentials.json"), stored);

  // The same from the environment, and for a new login.
  m.env().Set("STROVIA_CLOUD_ENDPOINT", kInsecure).Set("STROVIA_CLOUD_TOKEN", token);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"machines", "list"}, std::vector<std::string>{"sync", "run"}}) {
    Result r = m.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(kRefusal));
    ExpectNotShown(r, token);
  }
  Result login = RunStrovia({"login", "--data-dir", m.path("other-data")}, m.env());
  EXPECT_EQ(login.status, 1);
  EXPECT_THAT(login.err, HasSubstr(kRefusal));
  EXPECT_EQ(cloud.Requests().size(), calls);
}

}  // namespace
}  // namespace strovia::e2e
