#include "cli/internal/cli/share_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/sharepreview/sharepreview_testing.h"
#include "core/store/tables/redaction_review.h"
#include "tests/fakes/standin_testing.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using sharepreview::testing::kAWSKey;
using sharepreview::testing::kAWSMarker;

using Outcome = testsupport::Captured;

// Goes through the top-level Run, so the error prefix, the final newline and the exit status are
// checked along with the command.
Outcome RunShareArgs(const Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return Run(args, out, err); });
}

// Sorted because directory_iterator promises no order, and the callers compare whole lists.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The environment is set to known values, so each result shows whether a flag or a default won.
TEST(ShareArgsTest, ReadsFlagsAndPositionalArgumentsByHand) {
  ScopedEnv endpoint("STROVIA_CLOUD_ENDPOINT", "https://env.example");
  ScopedEnv token("STROVIA_CLOUD_TOKEN", "env-token");
  ScopedEnv data("STROVIA_DATA_DIR", "/data/default");

  // " s1 " stands between flags and is still the session id; "-out" consumes "-h", so no usage
  // text appears; the spaces in " 2 - 5 " are dropped.
  auto preview =
      parseShareArgs({"--range", " 2 - 5 ", " s1 ", "-out", "-h", "-data-dir", "d"}, "preview");
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  EXPECT_EQ(preview->SessionID, "s1");
  EXPECT_EQ(preview->OutputDir, "-h");  // a flag's value, whatever it looks like
  EXPECT_EQ(preview->DataDir, "d");
  EXPECT_EQ(preview->Range.Start, 2);
  EXPECT_EQ(preview->Range.End, 5);
  EXPECT_TRUE(preview->Range.Applied);

  // Visibility is trimmed and the second "--token" wins. Endpoint and data directory have no flag
  // here and so keep the environment's values.
  auto publish =
      parseShareArgs({"s1", "--visibility", " public ", "--expires", "2026-03-01T10:00:00+02:00",
                      "--token", "t1", "--token", "t2", "--out", "/b"},
                     "publish");
  ASSERT_TRUE(publish.has_value()) << publish.error().message();
  EXPECT_EQ(publish->Visibility, "public");
  ASSERT_TRUE(publish->ExpiresAt.has_value());
  // The offset must survive as written: a conversion to UTC would give 08:00:00Z and fail here.
  EXPECT_EQ(base::FormatRFC3339(*publish->ExpiresAt).value(), "2026-03-01T10:00:00+02:00");
  EXPECT_EQ(publish->Token, "t2");
  EXPECT_EQ(publish->Endpoint, "https://env.example");
  EXPECT_EQ(publish->DataDir, "/data/default");
  EXPECT_EQ(publish->OutputDir, "/b");
  EXPECT_FALSE(publish->Range.Applied);

  auto defaults = parseShareArgs({"s1"}, "publish");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->Visibility, "unlisted");
  EXPECT_EQ(defaults->Token, "env-token");
  EXPECT_FALSE(defaults->ExpiresAt.has_value());

  // Further positional arguments of revoke are ignored; flags of the other
  // subcommands are positional there.
  auto revoke = parseShareArgs({" sh_1 ", "--out", "d", "--endpoint", "e"}, "revoke");
  ASSERT_TRUE(revoke.has_value()) << revoke.error().message();
  EXPECT_EQ(revoke->Slug, "sh_1");
  EXPECT_EQ(revoke->Endpoint, "e");
}

// The messages are compared whole, so any change of wording in the parser or in the usage texts
// has to be made here too.
TEST(ShareArgsTest, Refusals) {
  struct Case {
    std::string subcommand;
    Args args;
    std::string message;
  };
  const std::string preview_usage =
      "share preview usage: strovia share preview <session-id> --out <dir> [--range start-end] "
      "[--data-dir <path>]";
  // Several rows pin which error wins. In "--out=d s1" the first argument is taken as the session
  // id, so "s1" is the surplus one; in "s1 s2 --out d" it is "s2".
  const std::vector<Case> cases = {
      {"preview", {"s1", "--out"}, "--out requires a value"},
      {"preview", {"s1", "-range"}, "-range requires a value"},
      {"preview",
       {"s1", "--out", "d", "--range", "2-1"},
       "range end must be greater than or equal to start"},
      {"preview", {"s1", "--out", "d", "--range", "1-2-3"}, "range must be start-end"},
      {"preview", {"s1", "s2", "--out", "d"}, "unexpected argument \"s2\""},
      {"preview", {"--out=d", "s1"}, "unexpected argument \"s1\""},
      {"preview", {"s1"}, "--out is required"},
      {"preview", {" ", "--out", "d"}, "session id is required"},
      {"preview", {}, "session id is required"},
      // -h fails at once, before the later checks and the range.
      {"preview", {"s1", "s2", "--range", "x", "-h"}, preview_usage},
      {"publish", {"s1", "--expires", "2026-03-01"}, "--expires must be RFC3339"},
      {"publish", {"s1", "-visibility", "public"}, "unexpected argument \"-visibility\""},
      {"publish",
       {"s1", "--help"},
       "share publish usage: strovia share publish <session-id> [--visibility unlisted|public] "
       "[--range start-end] [--endpoint <url>] [--token <token>] [--data-dir <path>]"},
      {"revoke", {}, "slug is required"},
      {"revoke", {"sh", "--token"}, "--token requires a value"},
      {"revoke",
       {"-h"},
       "share revoke usage: strovia share revoke <slug> [--endpoint <url>] [--token <token>] "
       "[--data-dir <path>]"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all of them share the assertions below.
    SCOPED_TRACE(c.subcommand + " " + ::testing::PrintToString(c.args));
    auto got = parseShareArgs(c.args, c.subcommand);
    // Must be fatal: the next line reads the error, which exists only on failure.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The same refusal seen from outside: parseShareArgs gives the bare text, and the command adds
  // the prefix and status 2.
  Outcome usage = RunShareArgs({"share", "preview", "s1"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "share preview failed: --out is required\n");
}

// The secret session in an archive of its own data directory, a cloud
// stand-in, and a private TMPDIR.
class ShareCommandTest : public sharepreview::testing::ArchiveTest {
 protected:
  // The order matters: the directories must exist before the store is opened in them, and the
  // session is imported into that store. The database lies in data_, the directory that Share
  // passes to the commands, so they see the same archive.
  void SetUp() override {
    data_ = dir_.path() + "/data";
    tmp_ = dir_.path() + "/tmp";
    ASSERT_TRUE(base::MkdirAll(data_).has_value());
    ASSERT_TRUE(base::MkdirAll(tmp_).has_value());
    store_ = sqlite::testing::OpenOrDie(data_ + "/strovia.db");
    ASSERT_NE(store_, nullptr);
    ImportSecretSession();
    token_ = cloud_->IssueToken(fakes::kDefaultAccount, "machine_a");
  }

  // Appends "--data-dir" at the end, so `args` must not end in a flag without its value: that flag
  // would swallow "--data-dir" instead.
  Outcome Share(Args args) {
    args.insert(args.begin(), "share");
    args.insert(args.end(), {"--data-dir", data_});
    return RunShareArgs(args);
  }
  // The trailing slash is deliberate: the expected share link has none doubled, which exercises
  // the trimming.
  Args Cloud() { return {"--endpoint", cloud_.url() + "/", "--token", token_}; }
  // `more` goes in ahead of the cloud flags, so an endpoint or token in it would be overridden by
  // them.
  Args Publish(Args more = {}) {
    Args args = {"publish", "s1"};
    args.insert(args.end(), more.begin(), more.end());
    for (const auto& a : Cloud()) args.push_back(a);
    return args;
  }

  // Previews once, so that the finding is stored, and acknowledges it.
  void AcknowledgeKey() {
    // The status update needs a stored finding to act on. Preview itself returns a value despite
    // the open finding; the refusal belongs to Build.
    ASSERT_TRUE(sharepreview::Preview(ctx_, store_.get(), Options("s1")).has_value());
    ASSERT_TRUE(
        sqlite::UpdateRedactionStatus(*store_, "s1:redaction:0002:00", "acked").has_value());
  }

  ScopedEnv backend_{"STROVIA_CREDENTIALS_BACKEND", "file"};
  // Keeps cloud settings of the surrounding environment out, so only the flags of a test can
  // supply them.
  ScopedEnv no_endpoint_{"STROVIA_CLOUD_ENDPOINT", std::nullopt};
  ScopedEnv no_token_{"STROVIA_CLOUD_TOKEN", std::nullopt};
  std::string data_, tmp_;
  // Spelled out instead of using tmp_, which is still empty when members are initialised. dir_ can
  // be used because the base class is constructed first.
  ScopedEnv tmpdir_{"TMPDIR", dir_.path() + "/tmp"};
  fakes::testing::Running cloud_;
  std::string token_;
};

// Runs the same output directory through both outcomes, so the files of the second run cannot be
// left over from the first.
TEST_F(ShareCommandTest, PreviewIsBlockedUntilTheKeyIsAcknowledgedThenWritesItsFiles) {
  const std::string out = dir_.path() + "/preview";
  Outcome blocked = Share({"preview", "s1", "--out", out});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(blocked.err,
            "share preview blocked: share preview blocked by unacknowledged redactions: 1 "
            "finding(s) require "
            "acknowledgement\n"
            "- finding=s1:redaction:0002:00 rule=aws_access_key severity=high status=detected "
            "message_seq=2\n");
  // A blocked preview must not even create its output directory.
  EXPECT_FALSE(*base::Exists(out));

  AcknowledgeKey();
  // Range 1-2 covers two messages, and the key is in message 2, which gives messages=2 and
  // redactions=1.
  Outcome written = Share({"preview", "s1", "--out", out, "--range", "1-2"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.err, "");
  EXPECT_EQ(written.out,
            "share preview written " + out +
                " session=s1 messages=2 chunks=1 redactions=1 public_link_created=false\n- " + out +
                "/manifest.json\n- " + out + "/session.json\n- " + out + "/index.html\n");
  auto session = base::ReadFile(out + "/session.json");
  ASSERT_TRUE(session.has_value());
  // Acknowledging a finding lifts the block but not the redaction: the key is still replaced by
  // its marker.
  EXPECT_EQ(session->find(kAWSKey), std::string::npos);
  EXPECT_NE(session->find(kAWSMarker), std::string::npos);
}

TEST_F(ShareCommandTest, PublishWithoutALoginNeverOpensTheArchive) {
  // This path is never created by the test, so its existence afterwards would show that a command
  // had opened the archive.
  const std::string fresh = dir_.path() + "/fresh";
  Outcome r = RunShareArgs({"share", "publish", "s1", "--data-dir", fresh});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "share publish failed: login required (run strovia login or provide --endpoint and "
            "--token)\n");
  EXPECT_FALSE(*base::Exists(fresh));
  // The lock file would stand beside the data directory, not in it, so it needs a check of its
  // own.
  EXPECT_FALSE(*base::Exists(fresh + ".lifecycle.lock"));

  // An endpoint without a token is not enough: with no stored login to fill the gap, the command
  // stops before it contacts the cloud.
  Outcome revoke =
      RunShareArgs({"share", "revoke", "sh", "--data-dir", fresh, "--endpoint", cloud_.url()});
  EXPECT_EQ(revoke.status, 1);
  EXPECT_EQ(revoke.err,
            "share revoke failed: login required (run strovia login or provide --endpoint and "
            "--token)\n");
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(ShareCommandTest, ABlockedPublishSendsNothingAndLeavesNoBuildDirectory) {
  Outcome r = Share(Publish());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "share publish blocked: share preview blocked by unacknowledged redactions: 1 "
            "finding(s) require "
            "acknowledgement\n");
  EXPECT_TRUE(cloud_->Requests().empty());
  // The build directory is made before Build refuses, so an empty listing shows that it was
  // removed on the failure path.
  EXPECT_TRUE(Entries(tmp_).empty());
}

TEST_F(ShareCommandTest, PublishSendsOnlyRedactedTextAndRemovesItsPrivateBuildDirectory) {
  AcknowledgeKey();
  // Another account's traps in the shared temporary directory: the old fixed
  // build directory, open to all, with links to the user's files.
  const std::string victim = dir_.path() + "/victim.txt";
  ASSERT_TRUE(base::WriteFile(victim, "keep me").has_value());
  const std::string trap = tmp_ + "/strovia-share-publish";
  ASSERT_TRUE(base::MkdirAll(trap).has_value());
  ASSERT_EQ(::chmod(trap.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (trap + "/session.json").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (trap + "/manifest.json").c_str()), 0);

  Outcome r = Share(Publish({"--visibility", "public", "--expires", "2099-01-01T00:00:00+05:30"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Exactly one request is expected, and its raw body is searched, so a key in any field would be
  // found.
  auto sent = cloud_->Requests(fakes::endpoints::kSharesCreate);
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  EXPECT_EQ(body.find(kAWSKey), std::string::npos) << body;
  EXPECT_NE(body.find(kAWSMarker), std::string::npos) << body;
  EXPECT_NE(body.find(R"("visibility":"public")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("expiresAt":"2099-01-01T00:00:00+05:30")"), std::string::npos) << body;
  ASSERT_TRUE(r.out.starts_with("published share sh_")) << r.out;
  // The cloud chooses the slug, so it is cut out of the output: it starts at offset 16, the length
  // of "published share ", and runs to the next space.
  const size_t from = std::string("published share ").size();
  const std::string slug = r.out.substr(from, r.out.find(' ', from) - from);
  EXPECT_EQ(r.out, "published share " + slug + " session=s1 url=" + cloud_.url() +
                       "/v1/public/shares/" + slug + "\n");

  // The planted links must be neither followed nor replaced: the target keeps its text, the trap
  // keeps its two entries, and the listing of tmp_ shows that only the trap is left there.
  EXPECT_EQ(*base::ReadFile(victim), "keep me");
  EXPECT_EQ(Entries(trap), (std::vector<std::string>{"manifest.json", "session.json"}));
  EXPECT_TRUE(base::Lstat(trap + "/session.json")->IsSymlink());
  EXPECT_EQ(Entries(tmp_), (std::vector<std::string>{"strovia-share-publish"}));

  // "extra" is a further positional argument and must not disturb the revocation of the slug just
  // published.
  Outcome revoked = Share({"revoke", slug, "extra", "--endpoint", cloud_.url(), "--token", token_});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked share " + slug + " session=s1\n");
  // An unknown slug gets past the parser, which only refuses a blank one; the 404 is the cloud's
  // answer.
  Outcome unknown = Share({"revoke", "sh_nope", "--endpoint", cloud_.url(), "--token", token_});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "share revoke failed: share API returned 404\n");
}

TEST_F(ShareCommandTest, ACloudRefusalIsOneLineAndStillRemovesTheBuildDirectory) {
  AcknowledgeKey();
  // Does not exist beforehand, so the publish has to make it.
  const std::string out = dir_.path() + "/builds";
  // Makes the create request fail after the build has succeeded, the latest point at which a
  // publish can still go wrong.
  cloud_->InjectFault(fakes::endpoints::kSharesCreate, fakes::Fault::Status(500));
  Outcome r = Share(Publish({"--out", out}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "share publish failed: share API returned 500\n");
  // --out names where the private build directory is made.
  EXPECT_TRUE(Entries(out).empty());
  // With --out given, TMPDIR is not used at all.
  EXPECT_TRUE(Entries(tmp_).empty());
}

}  // namespace
}  // namespace strovia::cli
