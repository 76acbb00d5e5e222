// The daemon's cloud work as a user's machine meets it: a home of agent
// files, a login, and one-shot daemon passes against the cloud stand-in
// process, checked through what the stand-in holds afterwards.
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/sha256.h"
#include "core/base/time.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

struct HeldArtifact {
  std::string ID, State, MachineID, SourceType, SourceSessionID, SessionID;
  bool Completed = false;
  int64_t ByteLength = 0;
  std::string SHA256;
};
// Pairs each JSON key with its member. The unnamed pointer serves only to select this overload by
// type, and its value is not read. A member added to HeldArtifact has to be listed here too, or it
// is not filled in.
constexpr auto JsonFields(const HeldArtifact*) {
  using A = HeldArtifact;
  return std::tuple{json::Field{"id", &A::ID},
                    json::Field{"state", &A::State},
                    json::Field{"machineId", &A::MachineID},
                    json::Field{"sourceType", &A::SourceType},
                    json::Field{"sourceSessionId", &A::SourceSessionID},
                    json::Field{"sessionId", &A::SessionID},
                    json::Field{"completed", &A::Completed},
                    json::Field{"byteLength", &A::ByteLength},
                    json::Field{"sha256", &A::SHA256}};
}

std::vector<HeldArtifact> HeldArtifacts(const CloudStandinProcess& cloud) {
  httplib::Client client(cloud.url());
  auto res = client.Get("/_standin/artifacts");
  std::vector<HeldArtifact> out;
  EXPECT_TRUE(res && res->status == 200);
  if (res) {
    EXPECT_TRUE(json::Unmarshal(res->body, out).has_value()) << res->body;
  }
  return out;
}

// Creates the parent directories first. The path must hold a slash: without one, the cut would
// take the whole path, and a directory would be made where the file should go.
void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/'))).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(path, text).has_value()) << path;
}

// One raw string per line of the rollout, with the newlines outside them, where "\n" is an escape
// and not two characters. The id in the first line is the one in the file name used below.
const char kCodex[] =
    R"({"timestamp":"2026-03-02T09:00:01.000Z","type":"session_meta","payload":{"id":"0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2026-03-02T09:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}})"
    "\n"
    R"({"timestamp":"2026-03-02T09:00:05.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Add a cart total"}]}})"
    "\n"
    R"({"timestamp":"2026-03-02T09:00:09.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Added the cart total."}]}})"
    "\n";

// Two records of one session: the answer's parentUuid is the question's uuid, u-1. The sessionId
// is also the file's name.
const char kClaude[] =
    R"({"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/api","sessionId":"5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b","type":"user","message":{"role":"user","content":"Run the linter"},"uuid":"u-1","timestamp":"2026-03-02T09:00:00.000Z"})"
    "\n"
    R"({"parentUuid":"u-1","isSidechain":false,"cwd":"/home/dev/api","sessionId":"5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b","message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Lint is clean."}]},"type":"assistant","uuid":"a-1","timestamp":"2026-03-02T09:00:02.000Z"})"
    "\n";

// Here the session's id, "pi-session-one", is not in the file name below. Message g2 follows g1
// through its parentId.
const char kPi[] =
    R"({"type":"session","version":3,"id":"pi-session-one","timestamp":"2026-03-02T09:00:00.000Z","cwd":"/home/dev/api"})"
    "\n"
    R"({"type":"message","id":"g1","parentId":null,"timestamp":"2026-03-02T09:00:01.000Z","message":{"role":"user","content":"check the build"}})"
    "\n"
    R"({"type":"message","id":"g2","parentId":"g1","timestamp":"2026-03-02T09:00:02.000Z","message":{"role":"assistant","content":[{"type":"text","text":"The build passes."}]}})"
    "\n";

// Two passes over the same files, one before sync is enabled and one after, so what differs
// between them is due to the consent alone.
TEST(DaemonE2E, OnePassBacksUpEverySessionsSourceAndReportsIt) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine m("laptop");
  // Path to content. The same texts serve again at the end, when their checksums are compared with
  // what the cloud holds.
  const std::map<std::string, std::string> files = {
      {m.home() + "/.codex/sessions/2026/03/02/"
                  "rollout-2026-03-02T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       kCodex},
      {m.home() + "/.claude/projects/-home-dev-api/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
       kClaude},
      {m.home() + "/.pi/agent/sessions/--home-dev-api--/2026-03-02T09-00-00_one.jsonl", kPi},
  };
  for (const auto& [path, text] : files) Write(path, text);
  // Logged in before the first pass, so what holds the backup back there is sync being off and not
  // a missing login.
  m.Login(cloud);

  // Captured, but nothing leaves before sync is enabled.
  Result first = m.Run({"daemon", "start", "--once"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("capture scanned=3 imported=3 skipped=0 failed=0\n"));
  EXPECT_THAT(first.out,
              MatchesRegex("(.|\n)*\nartifact backup: state=[a-z_]+ .*skipped=sync_disabled\n"));
  EXPECT_TRUE(HeldArtifacts(cloud).empty());
  // Not even the heartbeat goes out while sync is off.
  EXPECT_EQ(cloud.Count("heartbeat"), 0u);

  Result enabled = m.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;

  Result second = m.Run({"daemon", "start", "--once"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // Nothing is imported this time, as the files have not changed, and still all three are backed
  // up: the backup does not depend on a new import in the same pass.
  EXPECT_THAT(second.out,
              HasSubstr("capture scanned=3 imported=0 skipped=3 failed=0\n"
                        "artifact backup: state=verified planned=0 hashing=0 uploading=0 "
                        "confirming=0 verified=3 blocked=0 retrying=0"));
  EXPECT_EQ(second.err, "");

  // Every session's source reached the cloud byte for byte, verified.
  const std::vector<HeldArtifact> held = HeldArtifacts(cloud);
  const std::string machine = m.MachineID();
  for (const auto& [path, text] : files) {
    SCOPED_TRACE(path);
    // The checksum is taken from the test's own text, and the artifact is looked up by it, since
    // the cloud's artifact ids are not known here.
    const std::string sum = base::HexEncode(base::Sha256(text));
    int found = 0;
    for (const HeldArtifact& a : held) {
      if (a.SHA256 != sum) continue;
      ++found;
      EXPECT_EQ(a.State, "verified");
      EXPECT_TRUE(a.Completed);
      EXPECT_EQ(a.MachineID, machine);
      EXPECT_EQ(a.ByteLength, static_cast<int64_t>(text.size()));
    }
    // Exactly one: zero would be a lost file, two the same bytes sent twice.
    EXPECT_EQ(found, 1);
  }
  // The loop above would not notice an extra artifact with other bytes; the total does.
  EXPECT_EQ(held.size(), files.size());

  // The heartbeat went out once, for this machine, carrying the counts.
  auto beats = cloud.Requests("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].Authorization, "Bearer");
  EXPECT_THAT(beats[0].Body, HasSubstr("\"machineId\":\"" + machine + "\""));
  // The heartbeat already counts this pass's three uploads, and nothing had been uploaded before
  // it, so it goes out after the backup.
  EXPECT_THAT(beats[0].Body,
              HasSubstr("\"captureFileCount\":3,\"quarantinedCount\":0,\"uploadQueued\":0,"
                        "\"uploadUploaded\":3,\"uploadRejected\":0"));

  Result status = m.Run({"daemon", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The daemon's pass has ended by now: status reports what it left in the data directory.
  EXPECT_THAT(status.out,
              HasSubstr("\nartifact backup: state=verified planned=0 hashing=0 uploading=0 "
                        "confirming=0 verified=3 blocked=0 retrying=0 threads=3/3 "));
  EXPECT_THAT(status.out,
              HasSubstr("\ncloud heartbeat: ok\ncapture files: 3\nquarantined files: 0\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("upload consent: missing")));
}

// Polls `done` every 200 ms until it holds or the tests' patience has
// passed; whether it held.
template <typename F>
bool DaemonEventually(F done) {
  return testsupport::WaitUntil([&] {
    // The condition is tested before the pause, so one that already holds costs no wait.
    if (done()) return true;
    (void)base::Context::Background().Sleep(200 * base::kMillisecond);
    return false;
  });
}

// A session of a single user message. Both arguments are pasted into the JSON unescaped, so they
// must hold no quotes or backslashes.
std::string ClaudeSession(const std::string& session_uuid, const std::string& words) {
  return R"({"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" +
         session_uuid + R"(","type":"user","message":{"role":"user","content":")" + words +
         R"("},"uuid":"u-1","timestamp":"2026-03-02T09:00:00.000Z"})"
         "\n";
}

// Two daemons run one after the other. The first hangs in an upload while capture goes on; the
// second gives up on the stalled call and recovers in a later pass.
TEST(DaemonE2E, AStalledStorageServerNeverHoldsCaptureAndALaterPassUploads) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine m("desk");
  const std::string projects = m.home() + "/.claude/projects/-home-dev-api/";
  const std::string first = projects + "5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  const std::string second = projects + "7c3e1d2f-4e5b-4f6a-9b0c-1d2e3f4a5b6c.jsonl";
  // Only the first session exists when the daemon starts; the second is written once the upload
  // hangs.
  Write(first, kClaude);
  m.Login(cloud);
  ASSERT_EQ(m.Run({"sync", "enable", "--confirm"}).status, 0);
  // The short upload and poll intervals let the later passes come while the test is still waiting
  // for them.
  m.env().Set("STROVIA_UPLOAD_INTERVAL", "1s");
  const std::vector<std::string> loop = {"daemon", "start",      "--poll-interval",
                                         "2s",     "--data-dir", m.data()};

  // The storage server takes the first part and then says nothing for
  // longer than the test lasts, and the daemon would wait as long: while
  // that call hangs, a session written meanwhile is captured by the next
  // passes, however long they take here.
  {
    cloud.Stall("storage.upload", 600000);
    // The long limits go into a copy of the environment, so the second daemon, started from
    // m.env(), does not inherit them.
    Env patient = m.env();
    patient.Set("STROVIA_CLOUD_STALL_TIMEOUT", "10m").Set("STROVIA_UPLOAD_TIMEOUT", "10m");
    Process daemon(loop, patient);
    // The second session must not be written before the upload hangs, or its capture would prove
    // nothing about the stall.
    ASSERT_TRUE(DaemonEventually([&] { return cloud.Count("storage.upload") >= 1; }));
    Write(second, ClaudeSession("7c3e1d2f-4e5b-4f6a-9b0c-1d2e3f4a5b6c",
                                "rebalance the zebracrossing shards"));
    ASSERT_TRUE(DaemonEventually([&] {
      // The word stands only in the second session, so finding it means that session is in the
      // archive. The status alone is not enough: the output must not say "no results" either.
      Result r = m.Run({"search", "zebracrossing"});
      return r.status == 0 && r.out.find("no results") == std::string::npos;
    }));
    // Still one call, so the capture happened beside the hanging upload and not after it had ended
    // and been tried again.
    EXPECT_EQ(cloud.Count("storage.upload"), 1u) << "the hanging call was the only one";
    // Stopping ends the hanging call with the daemon.
    daemon.Signal(SIGTERM);
    Result ended = daemon.Wait();
    // The daemon has been waited for here, so the second one starts on this data directory only
    // after the first is gone.
    EXPECT_EQ(ended.status, 0) << ended.err;
  }

  // Against a storage server that stalls again, with the user's stall time
  // short: the call ends at it and shows as an upload error; once the
  // storage server answers again, a later pass finishes both sessions.
  cloud.Stall("storage.upload", 600000);
  // Set before the daemon below is started, as it takes its environment from m.env().
  m.env().Set("STROVIA_CLOUD_STALL_TIMEOUT", "2s");
  Process daemon(loop, m.env());
  // The status command is a process of its own, so the error can be seen while the daemon keeps
  // running. The test does not lift the stall itself: it ends with a call it met, and later
  // uploads get through.
  ASSERT_TRUE(DaemonEventually([&] {
    return m.Run({"daemon", "status"})
               .out.find("artifact sync last error: direct_upload_unavailable\n") !=
           std::string::npos;
  }));
  ASSERT_TRUE(DaemonEventually([&] {
    const std::vector<HeldArtifact> held = HeldArtifacts(cloud);
    // The size is checked first because all_of holds for an empty list: without it, a cloud with
    // no artifacts would pass.
    return held.size() == 2u && std::all_of(held.begin(), held.end(), [](const HeldArtifact& a) {
             return a.State == "verified" && a.Completed;
           });
  })) << m.Run({"daemon", "status"}).out;
  // The cloud can hold both artifacts as verified before the daemon has noted it. The signal below
  // must wait for the daemon's own count, or it could stop in between.
  ASSERT_TRUE(DaemonEventually([&] {
    return m.Run({"daemon", "status"}).out.find(" verified=2 blocked=0 retrying=0") !=
           std::string::npos;
  }));

  daemon.Signal(SIGTERM);
  Result ended = daemon.Wait();
  // Being stopped by SIGTERM is a normal end, and the earlier upload error does not change the
  // status.
  EXPECT_EQ(ended.status, 0) << ended.err;
  // Whichever session's upload met the stall.
  EXPECT_THAT(
      ended.err,
      ::testing::AnyOf(
          HasSubstr("upload failed: claude_code " + first + ": direct_upload_unavailable\n"),
          HasSubstr("upload failed: claude_code " + second + ": direct_upload_unavailable\n")));
}

TEST(DaemonE2E, AQuotaRefusalIsNamedAndShownByStatusDoctorAndTheHeartbeat) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine m("quota");
  const std::string path =
      m.home() + "/.claude/projects/-home-dev-api/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  Write(path, kClaude);
  m.Login(cloud);
  ASSERT_EQ(m.Run({"sync", "enable", "--confirm"}).status, 0);
  // The refusal comes when the upload is initiated, so the session stays at planned=1 below and
  // does not move on to uploading.
  cloud.Fault("artifacts.initiate", "quota", 0, 100);

  Result once = m.Run({"daemon", "start", "--once"});
  // A refused upload makes the one-shot pass exit 1, but does not cut it short: the summary is
  // still printed and the heartbeat still sent.
  EXPECT_EQ(once.status, 1) << once.out << once.err;
  EXPECT_EQ(once.err, "upload failed: claude_code " + path + ": quota_exceeded\n");
  EXPECT_THAT(once.out, HasSubstr("artifact backup: state=planned planned=1 "));

  Result status = m.Run({"daemon", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\nartifact backup: state=planned planned=1 "));
  // The pass is over, so the error code was kept in the data directory, where status and doctor
  // both find it.
  EXPECT_THAT(status.out, HasSubstr("\nartifact sync last error: quota_exceeded\n"));

  Result doctor = m.Run({"doctor"});
  // Only the line is checked; doctor's exit status is left open.
  EXPECT_THAT(doctor.out, HasSubstr("\nartifact sync last error: quota_exceeded\n"));

  auto beats = cloud.Requests("heartbeat");
  // One heartbeat, from the pass that failed. It names the refusal, so it went out after the
  // upload was tried.
  ASSERT_EQ(beats.size(), 1u);
  // The text and the code are the same word here, and both fields have to carry it.
  EXPECT_THAT(beats[0].Body, HasSubstr(R"("lastError":"quota_exceeded")"));
  EXPECT_THAT(beats[0].Body, HasSubstr(R"("lastErrorCode":"quota_exceeded")"));
}

}  // namespace
}  // namespace strovia::e2e
