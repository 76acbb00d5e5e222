// Pull and restore as users run them against the cloud stand-in: a pulled
// session never takes the place of captured history and gives way to its
// source; a long session is pulled in bounded memory, whole or not at all;
// a restore killed midway is found and cleaned up by the next one; transfer
// faults are retried within a run; and restores asked for side by side
// through the local API end as one does.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/store/cloudledger/restore_state.h"
#include "core/store/sqlite/store.h"
#include "core/store/sqlite/store_testing.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kPullUUID = "4d2e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6";
const std::string kSecret = "AKIAIOSFODNN7EXAMPLE";

// A Claude Code transcript whose user turn holds an access key.
std::string SecretTranscript() {
  return TwoTurnClaudeTranscript(kPullUUID, "Rotate " + kSecret + " before Friday", "Rotated.");
}

struct ArchiveSession {
  schema::Session session;
  std::vector<std::string> texts;
};

std::vector<ArchiveSession> ReadSessions(const std::string& data_dir) {
  std::vector<ArchiveSession> out;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return out;
  for (schema::Session& s : (*store)->ListSessions().value_or(std::vector<schema::Session>{})) {
    ArchiveSession a{.session = s, .texts = {}};
    for (const schema::Message& m :
         (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{}))
      a.texts.push_back(m.Text);
    out.push_back(std::move(a));
  }
  return out;
}

// Machine A captures the transcripts (path below the home, text) with the
// daemon, backs their sources up and syncs their normalized records; by
// default the one transcript with the secret. False when this build's
// daemon does not back sources up.
bool CaptureAndBackUp(const CloudStandinProcess& cloud, ScratchMachine& a,
                      std::vector<std::pair<std::string, std::string>> transcripts = {}) {
  if (transcripts.empty())
    transcripts = {{"/.claude/projects/-home-dev-api/" + kPullUUID + ".jsonl", SecretTranscript()}};
  for (const auto& [rel, text] : transcripts) {
    const std::string path = a.home() + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(base::WriteFile(path, text).has_value());
  }
  a.Login(cloud);
  Result enable = a.Run({"sync", "enable", "--confirm"});
  EXPECT_EQ(enable.status, 0) << enable.out << enable.err;
  const std::regex& settled = SettledBackupLine();
  bool done = false;
  for (int pass = 0; pass < 12 && !done; ++pass) {
    Result r = a.Run({"daemon", "start", "--once"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.out.find("artifact backup: ") == std::string::npos) return false;
    done = pass > 0 && std::regex_search(r.out, settled);
  }
  EXPECT_TRUE(done) << "uploads never settled";
  for (const char* step : {"plan", "run"}) {
    Result r = a.Run({"sync", step});
    EXPECT_EQ(r.status, 0) << step << ": " << r.out << r.err;
  }
  return true;
}

TEST(PullRestoreE2E, APulledSessionKeepsCapturedHistoryAndGivesWayToItsSource) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  if (!CaptureAndBackUp(cloud, a))
    GTEST_SKIP() << "daemon start --once does not back sources up in this build";
  const std::vector<ArchiveSession> before = ReadSessions(a.data());
  ASSERT_EQ(before.size(), 1u);
  const std::string id = before[0].session.ID;
  ASSERT_THAT(before[0].texts.at(0), HasSubstr(kSecret));
  ASSERT_TRUE(before[0].session.Metadata.contains("source_path"));

  // B pulls the session: the cloud's redacted copy, marked as pulled.
  ScratchMachine b("b");
  b.Login(cloud);
  Result pulled = b.Run({"pull", id});
  ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  EXPECT_THAT(pulled.out, MatchesRegex("pulled session=" + id +
                                       " watermark=[^ ]+ sessions=1 messages=2 "
                                       "chunks=[0-9]+ redactions=[0-9]+ raw_blobs_restored=0\n"));
  EXPECT_EQ(cloud.Count("records.snapshot"), 1u);
  std::vector<ArchiveSession> on_b = ReadSessions(b.data());
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].session.Metadata, (schema::StringMap{{"restore_classification", "pulled"}}));
  EXPECT_THAT(on_b[0].texts.at(0), Not(HasSubstr(kSecret)));

  // B then restores everything: the source takes the pulled copy's place.
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" sessions=1 "));
  EXPECT_THAT(restored.out, HasSubstr(" conflicts=0 unavailable=0 partial=false "));
  on_b = ReadSessions(b.data());
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].session.Metadata["restore_classification"], "source_backed");
  EXPECT_EQ(on_b[0].texts, before[0].texts);

  // Pulled back onto A: the cloud's copy joins the captured file's, which
  // holds all of it with its own text: the session stays as it was.
  const size_t fetches = cloud.Count("records.snapshot");
  Result back = a.Run({"pull", id});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_THAT(back.out, MatchesRegex("pulled session=" + id + " .* messages=2 .*\n"));
  EXPECT_EQ(cloud.Count("records.snapshot"), fetches + 1);
  const std::vector<ArchiveSession> after = ReadSessions(a.data());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].session.Metadata, before[0].session.Metadata);
  EXPECT_EQ(after[0].session.ContentHash, before[0].session.ContentHash);
  EXPECT_EQ(after[0].texts, before[0].texts);
}

TEST(PullRestoreE2E, ALargeSnapshotIsPulledInBoundedMemory) {
  CloudStandinProcess cloud;
  // 2,400 messages of 64 KiB: about 150 MiB of reply, made up by the
  // stand-in when it is asked for, in one reply.
  const int64_t messages = 2400, bytes = 64 * 1024;
  cloud.GeneratedSession("generated-long", messages, bytes, messages);
  cloud.GeneratedSession("generated-short", 10, 1024, 10);
  ScratchMachine m("m");
  m.env()
      .Set("STROVIA_CLOUD_ENDPOINT", cloud.url())
      .Set("STROVIA_CLOUD_TOKEN", cloud.Token("machine_m"));
  // The sanitizer keeps freed memory in quarantine (256 MiB by default);
  // with a small one, resident memory shows what the pull itself holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  m.env().Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=16");

  // What any pull takes: the sanitized binary alone is resident at more
  // than 200 MiB, so the long pull is measured against a short one.
  Result short_pull = m.Run({"pull", "generated-short"});
  ASSERT_EQ(short_pull.status, 0) << short_pull.out << short_pull.err;
  Result r = m.Run({"pull", "generated-long"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "pulled session=generated-long watermark=wm_generated_generated-long sessions=1 "
            "messages=2400 "
            "chunks=0 redactions=0 raw_blobs_restored=0\n");
  EXPECT_EQ(cloud.Count("records.snapshot"), 2u) << "one request a pull";
  EXPECT_LT(r.max_rss_kib - short_pull.max_rss_kib, 200 * 1024)
      << "peak resident KiB: " << r.max_rss_kib << " against " << short_pull.max_rss_kib;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(r.max_rss_kib, 200 * 1024) << "peak resident memory in KiB";
#endif

  auto store = sqlite::Store::Open(m.data() + "/strovia.db");
  ASSERT_TRUE(store.has_value());
  const std::string where = " WHERE session_id = 'generated-long'";
  EXPECT_EQ(sqlite::testing::QueryInt(**store, "SELECT COUNT(*) FROM messages" + where), messages);
  EXPECT_EQ(sqlite::testing::QueryInt(**store, "SELECT SUM(LENGTH(text)) FROM messages" + where),
            messages * bytes);
  EXPECT_EQ(sqlite::testing::QueryText(**store,
                                       "SELECT metadata FROM sessions WHERE id = 'generated-long'"),
            R"({"restore_classification":"pulled"})");
}

// A pull writes its session whole or not at all: a reply that says more
// follow (the API has no way to ask for the rest), after one request, or
// one that breaks on every try, after the last, ends the pull, and the copy
// an earlier pull wrote stays as it was.
TEST(PullRestoreE2E, APullThatCannotFinishLeavesTheEarlierCopy) {
  CloudStandinProcess cloud;
  const int64_t messages = 5000;
  cloud.GeneratedSession("generated", messages, 100, messages);
  ScratchMachine m("m");
  m.env()
      .Set("STROVIA_CLOUD_ENDPOINT", cloud.url())
      .Set("STROVIA_CLOUD_TOKEN", cloud.Token("machine_m"));
  Result first = m.Run({"pull", "generated"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto stored = [&] {
    auto store = sqlite::Store::Open(m.data() + "/strovia.db");
    EXPECT_TRUE(store.has_value());
    if (!store) return std::pair<int64_t, std::string>{};
    return std::pair{sqlite::testing::QueryInt(
                         **store, "SELECT COUNT(*) FROM messages WHERE session_id = 'generated'"),
                     sqlite::testing::QueryText(
                         **store, "SELECT metadata FROM sessions WHERE id = 'generated'")};
  };
  const auto earlier = stored();
  ASSERT_EQ(earlier,
            (std::pair<int64_t, std::string>{messages, R"({"restore_classification":"pulled"})"}));

  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string err;
    size_t requests;
  } cases[] = {
      {"more follows, however asked", [&] { cloud.Fault("records.snapshot", "more_follows"); },
       "pull failed: session generated: session snapshot \"generated\" is incomplete\n", 1},
      // About 250 bytes a message: every try, the first 200 kB of what is
      // left, never the whole 1.25 MB.
      {"the reply breaks on every try",
       [&] { cloud.FaultAfter("records.snapshot", "drop_after", 200 * 1000, 5); }, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const size_t before = cloud.Count("records.snapshot");
    Result r = m.Run({"pull", "generated"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Only a pull that stopped asking again says what may get it through.
    if (!c.err.empty())
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_THAT(r.err, AllOf(HasSubstr("pull failed: session generated: "),
                               EndsWith("; the cloud failed or broke off its answer on every "
                                        "try; check the network connection and run strovia "
                                        "pull again\n")));
    EXPECT_EQ(cloud.Count("records.snapshot"), before + c.requests);
    EXPECT_EQ(stored(), earlier);
  }
}

// Where each request of a transfer asked to begin: 0 for the whole reply,
// else the start of its "bytes=N-" range.
std::vector<int64_t> RangeStarts(const std::vector<LoggedCloudRequest>& requests) {
  std::vector<int64_t> out;
  for (const LoggedCloudRequest& r : requests) {
    const auto range = r.Headers.find("Range");
    int64_t start = 0;
    if (range != r.Headers.end()) {
      EXPECT_EQ(std::sscanf(range->second.c_str(), "bytes=%" SCNd64 "-", &start), 1)
          << range->second;
    }
    out.push_back(start);
  }
  return out;
}

// Each request after the first of a transfer asked for the rest from where
// the one before it stopped: from beyond where that one began, and never
// beyond what the replies before it had sent.
void ExpectEachCutResumed(const std::vector<LoggedCloudRequest>& requests) {
  const std::vector<int64_t> starts = RangeStarts(requests);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0], 0) << "the first request asks for the whole reply";
  for (size_t i = 1; i < starts.size(); ++i) {
    SCOPED_TRACE(fmt::format("request {} of {}", i + 1, starts.size()));
    EXPECT_GT(starts[i], starts[i - 1]) << "asked again from the start, or for less";
  }
}

// A slow link is no failure: a session of several megabytes that arrives
// steadily, at a pace that takes longer than any fixed time limit of a
// call would allow, is pulled whole. The pace is the stand-in's: every
// reply the pull may ask for goes at it, so the whole transfer takes at
// least that long on any machine; a busy one may also cut it, and each cut
// is resumed where it stopped.
TEST(PullRestoreE2E, APullThroughASlowLinkSucceeds) {
  CloudStandinProcess cloud;
  // 72 messages of 64 KiB: about 4.7 MB of reply, at 140 KiB a second.
  constexpr int64_t messages = 72, bytes = 64 * 1024, rate = 140 * 1024;
  static_assert(messages * bytes / rate > 30, "no slower than a call's default time limit");
  cloud.GeneratedSession("slow", messages, bytes, messages);
  ScratchMachine m("m");
  m.env()
      .Set("STROVIA_CLOUD_ENDPOINT", cloud.url())
      .Set("STROVIA_CLOUD_TOKEN", cloud.Token("machine_m"));
  cloud.Throttle("records.snapshot", rate, 5);
  Result r = m.Run({"pull", "slow"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "pulled session=slow watermark=wm_generated_slow sessions=1 messages=72 chunks=0 "
            "redactions=0 raw_blobs_restored=0\n");
  const std::vector<LoggedCloudRequest> fetched = cloud.Requests("records.snapshot");
  int64_t paced = 0;
  for (const LoggedCloudRequest& f : fetched) paced += f.PacedBytes;
  EXPECT_GT(paced, messages * bytes) << "the reply did not all go at the slow link's pace";
  ExpectEachCutResumed(fetched);
  auto store = sqlite::Store::Open(m.data() + "/strovia.db");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(sqlite::testing::QueryInt(
                **store, "SELECT SUM(LENGTH(text)) FROM messages WHERE session_id = 'slow'"),
            messages * bytes);
}

// One refusal, one dropped connection, a reply broken off mid-way or one
// that stalls: the pull asks again, for the rest of the same reply where it
// had begun, and the session arrives whole. Only the stall needs a short
// stall time; with the user's default, nothing but the fault cuts a
// transfer, however busy the machine.
TEST(PullRestoreE2E, APullAsksAgainAfterATransferFault) {
  CloudStandinProcess cloud;
  const int64_t messages = 5000;  // about 1.25 MB of reply
  cloud.GeneratedSession("generated", messages, 100, messages);
  ScratchMachine m("m");
  m.env()
      .Set("STROVIA_CLOUD_ENDPOINT", cloud.url())
      .Set("STROVIA_CLOUD_TOKEN", cloud.Token("machine_m"));
  struct Case {
    const char* name;
    std::function<void()> fault;
    int64_t resumed_from;  // where the second request begins: 0 for the whole reply
    bool stall = false;
  } cases[] = {
      {"a 503", [&] { cloud.Fault("records.snapshot", "status", 503); }, 0},
      {"a dropped connection", [&] { cloud.Fault("records.snapshot", "drop"); }, 0},
      {"a reply broken off", [&] { cloud.FaultAfter("records.snapshot", "drop_after", 300000); },
       300000},
      {"a reply that stalls",
       [&] { cloud.FaultAfter("records.snapshot", "stall_after", 400000, 1, 60000); }, 400000,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cloud.Count("records.snapshot");
    c.fault();
    Env env = m.env();
    if (c.stall) env.Set("STROVIA_CLOUD_STALL_TIMEOUT", "2s");
    Result r = RunStrovia({"pull", "generated", "--data-dir", m.data()}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "pulled session=generated watermark=wm_generated_generated sessions=1 "
              "messages=5000 chunks=0 redactions=0 raw_blobs_restored=0\n");
    const std::vector<LoggedCloudRequest> all = cloud.Requests("records.snapshot");
    const std::vector<LoggedCloudRequest> fetched(all.begin() + static_cast<ptrdiff_t>(before),
                                                  all.end());
    const std::vector<int64_t> starts = RangeStarts(fetched);
    if (!c.stall) {
      EXPECT_EQ(starts, (std::vector<int64_t>{0, c.resumed_from}));
    } else {
      // A busy machine may also cut a transfer at its short stall time:
      // each cut is resumed, and the request after the stalled one asks for
      // no more than came before the stall.
      ASSERT_GE(starts.size(), 2u);
      ExpectEachCutResumed(fetched);
      EXPECT_LE(starts[1], c.resumed_from);
    }
    auto store = sqlite::Store::Open(m.data() + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(sqlite::testing::QueryInt(
                  **store, "SELECT COUNT(*) FROM messages WHERE session_id = 'generated'"),
              messages);
  }
}

TEST(PullRestoreE2E, ARestoreKilledMidwayIsMarkedInterruptedByTheNextOne) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  if (!CaptureAndBackUp(cloud, a))
    GTEST_SKIP() << "daemon start --once does not back sources up in this build";

  ScratchMachine b("b");
  b.Login(cloud);
  // The download hangs (for longer than the test lasts); the restore is
  // killed while it waits.
  cloud.Fault("storage.download", "stall", 0, 1, 600000);
  {
    std::vector<std::string> args = {"restore", "--data-dir", b.data()};
    Process killed(args, b.env());
    (void)testsupport::WaitUntil(
        [&] { return cloud.Count("storage.download") != 0; });  // checked below
    ASSERT_EQ(cloud.Count("storage.download"), 1u) << "the restore never reached its download";
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait().status, -1);
  }
  std::string running;
  {
    auto store = sqlite::Store::Open(b.data() + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(sqlite::testing::QueryInt(**store, "SELECT COUNT(*) FROM restore_manifests"), 1);
    running = sqlite::testing::QueryText(
        **store, "SELECT id FROM restore_manifests WHERE state = 'running'");
    ASSERT_NE(running, "");
    EXPECT_FALSE(sqlite::ListRestoreStagingStates(**store, running).value().empty());
  }

  Result again = b.Run({"restore"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr(" sessions=1 "));

  auto store = sqlite::Store::Open(b.data() + "/strovia.db");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(sqlite::GetRestoreManifestState(**store, running).value().State, "interrupted");
  EXPECT_EQ(sqlite::testing::QueryInt(
                **store, "SELECT COUNT(*) FROM restore_manifests WHERE state = 'completed'"),
            1);
  EXPECT_EQ(sqlite::testing::QueryInt(**store, "SELECT COUNT(*) FROM restore_manifests"), 2);
  EXPECT_EQ(sqlite::testing::QueryInt(**store, "SELECT COUNT(*) FROM restore_staging"), 0)
      << "no staging row outlives its restore";
  EXPECT_EQ(ReadSessions(b.data()).size(), 1u);
}

// A 503, a dropped connection, a download that stalls for a minute and a
// signed URL that storage refuses as expired early: each is tried again
// within the one restore, the stall abandoned at the user's stall time-out,
// the refused URL replaced by a fresh one.
TEST(PullRestoreE2E, TransferFaultsAreRetriedWithinOneRestore) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  if (!CaptureAndBackUp(cloud, a))
    GTEST_SKIP() << "daemon start --once does not back sources up in this build";
  ScratchMachine b("b");
  b.Login(cloud);
  b.env().Set("STROVIA_CLOUD_STALL_TIMEOUT", "2s");
  cloud.Fault("storage.download", "status", 503);
  cloud.Fault("storage.download", "drop");
  cloud.Fault("storage.download", "stall", 0, 1, 60000);
  // Storage calls the signed URL expired before the expiry it was given.
  cloud.Fault("storage.download", "expired");
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" sessions=1 "));
  EXPECT_THAT(restored.out, HasSubstr(" conflicts=0 unavailable=0 partial=false "));
  // A stall waited out would have ended its own request: the expired URL
  // would never have been met, nor asked for again.
  EXPECT_GE(cloud.Count("storage.download"), 5u)
      << "four faulted requests and the one that succeeded";
  EXPECT_EQ(cloud.Count("restores.refresh"), 1u) << "the refused URL was not asked for again";
  EXPECT_EQ(ReadSessions(b.data()).size(), 1u);
}

// What an archive holds, to compare two restores: every session's id,
// classification and message texts.
std::vector<std::string> Restored(const std::string& data_dir) {
  std::vector<std::string> out;
  for (const ArchiveSession& a : ReadSessions(data_dir)) {
    auto it = a.session.Metadata.find("restore_classification");
    std::string line = a.session.ID + " " + (it == a.session.Metadata.end() ? "" : it->second);
    for (const std::string& t : a.texts) line += " | " + t;
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A double click, or more: restores asked for together through the local
// API each end as a single restore does, and the archive holds what a
// single restore gives.
TEST(PullRestoreE2E, RestoresRequestedTogetherEndAsOneDoes) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  std::vector<std::pair<std::string, std::string>> transcripts;
  for (int i = 0; i < 6; ++i) {
    const std::string uuid = fmt::format("4d2e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5{:02d}", i);
    transcripts.emplace_back(
        "/.claude/projects/-home-dev-api/" + uuid + ".jsonl",
        TwoTurnClaudeTranscript(uuid, fmt::format("Step {} of the migration", i), "Done."));
  }
  if (!CaptureAndBackUp(cloud, a, transcripts))
    GTEST_SKIP() << "daemon start --once does not back sources up in this build";

  ScratchMachine single("single");
  single.Login(cloud);
  Result one = single.Run({"restore"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  const std::vector<std::string> want = Restored(single.data());
  ASSERT_EQ(want.size(), 6u);

  for (int n : {2, 4, 16}) {
    SCOPED_TRACE(n);
    ScratchMachine b(fmt::format("b{}", n));
    b.Login(cloud);
    ApiProcess api(b.data(), b.env());
    ASSERT_TRUE(api.WaitUntilServing());
    const httplib::Headers bearer = api.Bearer();
    std::vector<std::pair<int, std::string>> replies(n);
    std::vector<std::thread> clicks;
    for (int i = 0; i < n; ++i) {
      clicks.emplace_back([&, i] {
        auto c = LocalClient(api.port());
        c->set_read_timeout(180, 0);
        auto res = c->Post("/api/backup-restore", bearer, "{}", "application/json");
        replies[i] =
            res ? std::pair{res->status, res->body} : std::pair{0, std::string("no reply")};
      });
    }
    for (std::thread& t : clicks) t.join();
    for (const auto& [status, body] : replies) {
      EXPECT_EQ(status, 200) << body;
      EXPECT_THAT(body, HasSubstr(R"("conflicts":0,)")) << body;
      EXPECT_THAT(body, HasSubstr(R"("partial":false)")) << body;
    }
    api.Terminate();
    EXPECT_EQ(Restored(b.data()), want);
  }
}

}  // namespace
}  // namespace strovia::e2e
