// `sync` as a user runs it: the review before anything is enabled, enabling
// with a login, and the record upload against the cloud with its conflicts,
// rejections and refusals.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/cloud_e2e.h"

namespace strovia::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The three ids differ, so finding one in an upload's body tells which session was sent.
const std::string kUUID1 = "5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kUUID2 = "6c3f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kUUID3 = "7d4f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";

// The id of the one entry a run or plan names, from "<word> <id> ..." or
// "- id=<id> ...".
std::string EntryID(const std::string& out) {
  // Takes the first match and cuts a fixed length: 5 characters for "sync_" and 32 for the hex
  // digits after it. "sync queue entries: 1" ahead of a plan's entry does not match, for want of
  // the underscore. Text without an id gives an empty string.
  const size_t at = out.find("sync_");
  return at == std::string::npos ? "" : out.substr(at, 5 + 32);
}

// A machine whose archive holds one captured session, logged in, with sync
// enabled.
void Enabled(ScratchMachine& m, const CloudStandinProcess& cloud, const std::string& words) {
  // Enabling comes last because it is refused without a login, as the test below shows.
  m.Capture(kUUID1, words);
  m.Login(cloud);
  Result r = m.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// One machine goes through the whole course, and the order matters: later steps build on the
// choice of chats, the entry id and the request counts that earlier ones leave behind.
TEST(SyncE2E, EnableReviewsFirstAndUploadsOnlyWhatWasConfirmed) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine laptop("laptop");
  // Capture returns the id that --keep-local-chat takes and the review prints; the uploads are
  // searched for the UUID instead.
  const std::string kept = laptop.Capture(kUUID1, "Run the linter");
  const std::string shared = laptop.Capture(kUUID2, "Format the code");

  // Without --confirm: the review, and nothing changes.
  Result review = laptop.Run({"sync", "enable", "--keep-local-chat", " " + kept + " ,,"});
  // The flag's value was " <id> ,,": the spaces are trimmed and the empty items dropped, so the
  // review below marks just one chat.
  EXPECT_EQ(review.status, 0) << review.err;
  EXPECT_THAT(review.out, StartsWith("cloud sync enable review:\n"
                                     "sources whose source-faithful artifacts may upload:\n- " +
                                     laptop.home() + "/.claude/projects\n"));
  EXPECT_THAT(review.out,
              HasSubstr("- " + kept +
                        ": source=claude_code title=\"\" "
                        "project=/home/dev/api; keep local-only\n- " +
                        shared + ": source=claude_code title=\"\" project=/home/dev/api\n"));
  EXPECT_THAT(
      review.out,
      EndsWith("remote retention: retain_until_explicit_cloud_deletion; disabling stops new "
               "egress and never deletes local data\n"
               "sync remains disabled; review only (re-run with --confirm)\n"));
  EXPECT_FALSE(*base::Exists(laptop.data() + "/consent.json"));
  EXPECT_FALSE(*base::Exists(laptop.data() + "/cloud-sync.json"));

  // With --confirm but no login: the review, then the refusal.
  Result no_login = laptop.Run({"sync", "enable", "--confirm"});
  EXPECT_EQ(no_login.status, 1);
  // The review still goes to stdout when the command fails; stderr holds nothing but the refusal.
  EXPECT_THAT(no_login.out, StartsWith("cloud sync enable review:\n"));
  EXPECT_EQ(no_login.err, "sync enable failed: login required (run strovia login)\n");
  EXPECT_FALSE(*base::Exists(laptop.data() + "/consent.json"));

  laptop.Login(cloud);
  Result enabled =
      laptop.Run({"sync", "enable", "--confirm", "--keep-local-chat", kept + "," + kept});
  // The same chat was named twice, and a repeated id counts once: "kept 1", not 2.
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  // The group at the front takes up the review, whatever its length, and the closing lines are
  // pinned to the end. The number of source roots is left open.
  EXPECT_THAT(enabled.out,
              MatchesRegex("(.|\n)*\nkept 1 captured chat\\(s\\) local-only\n"
                           "cloud sync enabled for [0-9]+ source roots\n"
                           "selected source-faithful artifacts upload unredacted to private Cloud "
                           "storage for asynchronous processing\n"
                           "Share redaction is separate and applied just in time for each "
                           "recipient\n"));
  Result status = laptop.Run({"sync", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("account: logged_in plan=pro\nglobal sync: enabled\n"
                                     "data classes: source_artifacts\n"
                                     "source-faithful artifacts: authorized by the reviewed "
                                     "source_artifacts scope\n"));

  // Counted after the login and the status command, so that the comparison below measures the plan
  // alone.
  const size_t calls = cloud.Requests().size();
  Result plan = laptop.Run({"sync", "plan"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // Two sessions are captured and one is kept local, which leaves sessions=1.
  EXPECT_THAT(plan.out,
              MatchesRegex("sync queue entries: 1\n- id=sync_[0-9a-f]{32} status=planned "
                           "redaction_gate=ok watermark=[^ ]+ sessions=1 chunks=1 redactions=0\n"));
  EXPECT_EQ(cloud.Requests().size(), calls) << "plan contacts no cloud";

  Result run = laptop.Run({"sync", "run"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The run has to upload the very entry the plan named, so an entry's id holds from one command
  // to the next.
  const std::string first = EntryID(plan.out);
  EXPECT_THAT(run.out, MatchesRegex("uploaded " + first +
                                    " watermark=wm_[0-9]+ applied=[1-9][0-9]*\n"
                                    "sync run complete: uploaded=1 blocked=0\n"));
  auto batches = cloud.Requests("records.batches");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].Authorization, "Bearer");
  EXPECT_THAT(batches[0].Body, HasSubstr(kUUID2));
  EXPECT_THAT(batches[0].Body, Not(HasSubstr(kUUID1))) << "the chat kept local-only stays local";

  Result again = laptop.Run({"sync", "run"});
  // An uploaded entry is skipped without a request: the three batches counted further down are one
  // from the first run and two from the conflict.
  EXPECT_EQ(again.out, "skipped " + first +
                           " reason=already_uploaded\nsync run complete: uploaded=0 blocked=0\n");

  // A new capture plans a new batch; the cloud holds a newer watermark than
  // the new entry knows, answers 409, and the one retry names it.
  laptop.Capture(kUUID3, "Write the changelog");
  Result conflict = laptop.Run({"sync", "run"});
  // The 409 does not reach the user: the run succeeds and reports one upload, as if there had been
  // no conflict.
  EXPECT_EQ(conflict.status, 0) << conflict.err;
  EXPECT_THAT(conflict.out,
              MatchesRegex("uploaded sync_[0-9a-f]{32} watermark=wm_[0-9]+ applied=[1-9][0-9]*\n"
                           "sync run complete: uploaded=1 blocked=0\n"));
  EXPECT_NE(EntryID(conflict.out), first);
  batches = cloud.Requests("records.batches");
  // batches[0] is the first run's. batches[1] is the new entry, sent without a watermark and
  // refused; batches[2] is its retry, now carrying the watermark.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_THAT(batches[1].Body, Not(HasSubstr("previousServerWatermark")));
  EXPECT_THAT(batches[2].Body, HasSubstr("\"previousServerWatermark\":\"wm_"));

  Result keep = laptop.Run({"sync", "disable"});
  // Without the confirmation the command exits 0 and yet changes nothing, so a script cannot tell
  // from the status that sync is still on.
  EXPECT_EQ(keep.status, 0);
  EXPECT_THAT(
      keep.out,
      EndsWith("sync state unchanged; confirm remote retention with --confirm-retain-remote\n"));
  Result off = laptop.Run({"sync", "disable", "--confirm-retain-remote"});
  EXPECT_EQ(off.status, 0);
  EXPECT_THAT(
      off.out,
      EndsWith("cloud sync disabled; existing Cloud records retained until explicit deletion\n"));
  Result blocked = laptop.Run({"sync", "plan"});
  // Planning contacts no cloud, but it too is refused once sync is off.
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err,
            "sync failed: cloud sync is disabled: review and confirm with strovia sync enable "
            "--confirm\n");
}

// Both machines share one cloud. The redaction rule matches only the laptop's words, so it does
// not get in the way of the desk's uploads.
TEST(SyncE2E, RejectionQuotaAndRevokedMachine) {
  CloudStandinProcess cloud({"--auto-approve"});

  // The cloud refuses records that still hold what it calls a secret.
  ScratchMachine laptop("laptop");
  Enabled(laptop, cloud, "deploy with zebra-canary-42 now");
  cloud.RedactionRule("zebra-canary-42", "canary_rule");
  Result rejected = laptop.Run({"sync", "run"});
  // A rejected entry is a result, not a failed run: the status is 0 and the entry counts as
  // blocked. The quota refusal below fails the whole run instead.
  EXPECT_EQ(rejected.status, 0) << rejected.err;
  EXPECT_THAT(rejected.out,
              MatchesRegex("rejected sync_[0-9a-f]{32} reason=redaction violation: [^\n]*"
                           ":canary_rule:reject[^\n]*\nsync run complete: uploaded=0 blocked=1\n"));
  Result later = laptop.Run({"sync", "run"});
  // The same entry is now held back on this machine, under the word "blocked" instead of
  // "rejected".
  EXPECT_EQ(later.out, "blocked " + EntryID(rejected.out) +
                           " reason=redaction_gate\nsync run complete: uploaded=0 blocked=1\n");
  // One batch over both runs: the second run stopped before sending.
  EXPECT_EQ(cloud.Count("records.batches"), 1u);

  // Over quota: the run fails and the entry is tried again next time.
  ScratchMachine desk("desk");
  Enabled(desk, cloud, "Run the linter");
  // The fault is never lifted here, yet the next run gets through, so it meets one upload only.
  cloud.Fault("records.batches", "quota");
  Result quota = desk.Run({"sync", "run"});
  EXPECT_EQ(quota.status, 1);
  // A run that fails prints no summary line.
  EXPECT_EQ(quota.out, "");
  EXPECT_THAT(quota.err,
              MatchesRegex("sync failed: upload sync_[0-9a-f]{32}: sync upload returned 429: "
                           "[^\n]*quota_exceeded[^\n]*\n"));
  Result retried = desk.Run({"sync", "run"});
  EXPECT_EQ(retried.status, 0) << retried.err;
  // The id comes from the error text of the failed run: the retry takes up the same entry and
  // plans no new one.
  EXPECT_THAT(retried.out, StartsWith("uploaded " + EntryID(quota.err) + " "));

  // Once the desk is revoked from the laptop, its uploads are refused.
  Result revoke = laptop.Run({"machines", "revoke", desk.MachineID()});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  // The desk's first entry is already uploaded, and a run would skip it without asking the cloud.
  // A new capture gives it something to send.
  desk.Capture(kUUID2, "Format the code");
  Result refused = desk.Run({"sync", "run"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              MatchesRegex("sync failed: upload sync_[0-9a-f]{32}: sync upload returned 401: "
                           "[^\n]*machine_revoked[^\n]*\n"));
}

TEST(SyncE2E, RunTakesItsCredentialsFromFlagsOrTheEnvironment) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine ci("ci");
  // Logs in as well, since enabling needs it. Removing the credentials afterwards leaves a machine
  // with sync enabled but no login.
  Enabled(ci, cloud, "Run the linter");
  // This machine keeps no login: the environment or the flags must say.
  ASSERT_TRUE(base::Remove(ci.data() + "/credentials.json").has_value());

  Result nowhere = ci.Run({"sync", "run"});
  // Status 2 marks a command that lacks its arguments; a refusal by the cloud gives 1, as below.
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.err,
            "sync failed: --endpoint, STROVIA_CLOUD_ENDPOINT, or a stored login is required\n");

  // An endpoint without a token sends the batch without one.
  Result anonymous = ci.Run({"sync", "run", "--endpoint", cloud.url()});
  EXPECT_EQ(anonymous.status, 1);
  EXPECT_THAT(anonymous.err, HasSubstr("sync upload returned 401"));
  auto batches = cloud.Requests("records.batches");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].Authorization, "");

  // The token is made for this machine's own id, which outlasts the removal of its credentials.
  const std::string token = cloud.Token(ci.MachineID());
  ci.env().Set("STROVIA_CLOUD_ENDPOINT", cloud.url()).Set("STROVIA_CLOUD_TOKEN", token);
  // A usage error prints the flags' defaults: the token is not one of them.
  Result usage = ci.Run({"sync", "run", "--bogus"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("Usage of sync run:\n"));
  ExpectNotShown(usage, token);

  Result run = ci.Run({"sync", "run"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The entry refused with 401 was not given up: this run uploads it.
  EXPECT_THAT(run.out, HasSubstr("sync run complete: uploaded=1 blocked=0\n"));
  ExpectNotShown(run, token);
  // The newest batch is this run's; the first in the list is still the one without a token.
  EXPECT_EQ(cloud.Requests("records.batches").back().Authorization, "Bearer");
}

}  // namespace
}  // namespace strovia::e2e
