// A pull under the faults users meet: killed midway, a file-size limit, a
// cloud that is busy or refuses, a server that answers a range with the
// wrong part, and a cloud out of reach. Each says what failed and what to
// do, leaves nothing behind that the next run does not clear, and never
// joins bytes of two replies.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/store/sqlite/store.h"
#include "core/store/sqlite/store_testing.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The ".pull-" folders below the data directory's restored copies.
std::vector<std::string> PullFolders(const std::string& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(data_dir + "/restored-source-artifacts", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".pull-")) out.push_back(name);
  }
  return out;
}

int64_t StoredMessages(const std::string& data_dir, const std::string& id) {
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value());
  if (!store) return -1;
  return sqlite::testing::QueryInt(**store,
                                   "SELECT COUNT(*) FROM messages WHERE session_id = '" + id + "'");
}

class PullFaultsE2E : public ::testing::Test {
 protected:
  PullFaultsE2E() : m_("m") {
    m_.env()
        .Set("STROVIA_CLOUD_ENDPOINT", cloud_.url())
        .Set("STROVIA_CLOUD_TOKEN", cloud_.Token("machine_m"));
  }
  CloudStandinProcess cloud_;
  ScratchMachine m_;
};

// A pull killed while it writes its copy leaves its folder; while that
// pull still runs (stopped, holding its lock) nothing removes it, however
// many pulls, passes or restores come; once it is dead the next pull,
// capture pass or restore removes it.
TEST_F(PullFaultsE2E, WhatAKilledPullLeftTheNextPullCaptureOrRestoreRemoves) {
  cloud_.GeneratedSession("long", 200, 16 * 1024, 200);
  cloud_.GeneratedSession("other", 4, 100, 4);
  Result made = m_.Run({"pull", "other"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const struct {
    const char* name;
    std::vector<std::string> next;
  } cases[] = {
      {"a pull", {"pull", "other"}},
      {"a capture pass", {"daemon", "start", "--once"}},
      {"a restore", {"restore"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string crash_dir = m_.path("crash-" + std::to_string(round++));
    Env crashing = m_.env();
    crashing.Set("STROVIA_TEST_CRASH_POINT", "syncrestore.pull.copy_drained")
        .Set("STROVIA_TEST_CRASH_DIR", crash_dir);
    Process stopped({"pull", "long", "--data-dir", m_.data()}, crashing);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return *base::Exists(crash_dir + "/ready"); },
                                       std::chrono::seconds(120)))
        << "the pull never began its copy";
    ASSERT_EQ(PullFolders(m_.data()).size(), 1u);

    Result beside = m_.Run(c.next);
    EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
    EXPECT_EQ(PullFolders(m_.data()).size(), 1u) << "a running pull's folder was removed";

    stopped.Signal(SIGKILL);
    (void)stopped.Wait();
    ASSERT_EQ(PullFolders(m_.data()).size(), 1u);
    Result after = m_.Run(c.next);
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_THAT(PullFolders(m_.data()), IsEmpty());
  }
  EXPECT_EQ(StoredMessages(m_.data(), "long"), 0);
}

// A file-size limit below the reply: the pull is not ended by the signal
// but fails, naming the write and where room is needed, whether the reply
// waits in the data directory or (before there is one) in TMPDIR.
TEST_F(PullFaultsE2E, AFileSizeLimitEndsAPullWithWhatToDo) {
  cloud_.GeneratedSession("long", 200, 16 * 1024, 200);  // about 3.3 MB of reply
  const std::string tmp = m_.path("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp).has_value());
  m_.env().Set("TMPDIR", tmp);
  const struct {
    const char* name;
    bool data_dir_first;
    std::string hint;
  } cases[] = {
      {"no data directory yet", false,
       "; the temporary directory " + tmp +
           " has no room for the cloud's reply: free space there, or set TMPDIR to a directory "
           "with room, and run strovia pull again\n"},
      {"a data directory", true,
       "; free space on this machine (or make the data directory writable) and run strovia pull "
       "again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data_dir_first) {
      Result made = m_.Run({"search", "anything"});
      ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
    // 1 MiB: no shell trap, so the signal's default would end the pull.
    Result r = RunProgram("/bin/sh",
                          {"-c", "ulimit -f 2048; exec \"$0\" \"$@\"", STROVIA_BINARY, "pull",
                           "long", "--data-dir", m_.data()},
                          m_.env());
    EXPECT_EQ(r.status, 1) << "killed by the signal? " << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, AllOf(StartsWith("pull failed: session long: "), HasSubstr("file too large"),
                             EndsWith(c.hint)));
    EXPECT_EQ(*base::Exists(m_.data() + "/strovia.db"), c.data_dir_first);
    EXPECT_THAT(PullFolders(m_.data()), IsEmpty());
  }
}

// A 429 the cloud marks retryable is asked again after the pull's delay and
// the pull succeeds; one it does not is refused at once, by its code, never
// with the cloud's JSON.
TEST_F(PullFaultsE2E, ABusyCloudIsAskedAgainAndARefusalNamesItsCode) {
  cloud_.GeneratedSession("generated", 50, 100, 50);
  cloud_.StatusFault("records.snapshot", 429, "quota_exceeded", true, 2);
  Result busy = m_.Run({"pull", "generated"});
  ASSERT_EQ(busy.status, 0) << busy.out << busy.err;
  EXPECT_THAT(busy.out, StartsWith("pulled session=generated "));
  EXPECT_EQ(cloud_.Count("records.snapshot"), 3u);

  cloud_.StatusFault("records.snapshot", 429, "quota_exceeded", false);
  Result refused = m_.Run({"pull", "generated"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "pull failed: session generated: sync session snapshot returned 429: "
            "quota_exceeded\n");
  EXPECT_EQ(cloud_.Count("records.snapshot"), 4u);

  // Refused on every try: the cloud answered, so the network is not what
  // the message sends the user to.
  cloud_.StatusFault("records.snapshot", 429, "quota_exceeded", true, 8);
  Result busy_throughout = m_.Run({"pull", "generated"});
  EXPECT_EQ(busy_throughout.status, 1);
  EXPECT_EQ(busy_throughout.err,
            "pull failed: session generated: sync session snapshot returned 429: "
            "quota_exceeded; the cloud answered 429 on every try; run strovia pull again later\n");
}

// The first transfer breaks; the server answers the request for the rest
// with a part that does not continue it (from elsewhere, or of a newer
// reply whatever If-Range said). The part is put aside and the reply asked
// for whole: the session arrives as one reply holds it.
TEST_F(PullFaultsE2E, APartThatDoesNotContinueTheReplyIsNeverJoined) {
  const int64_t messages = 5000;  // about 1.25 MB of reply
  cloud_.GeneratedSession("generated", messages, 100, messages);
  for (const char* fault : {"range_elsewhere", "range_of_newer"}) {
    SCOPED_TRACE(fault);
    const size_t before = cloud_.Count("records.snapshot");
    cloud_.FaultAfter("records.snapshot", "drop_after", 300000);
    cloud_.Fault("records.snapshot", fault);
    Result r = m_.Run({"pull", "generated"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<LoggedCloudRequest> fetched = cloud_.Requests("records.snapshot");
    ASSERT_EQ(fetched.size(), before + 3) << "broken, a part put aside, then whole";
    EXPECT_FALSE(fetched.back().Headers.contains("Range"));
    auto store = sqlite::Store::Open(m_.data() + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    const std::string where = " FROM messages WHERE session_id = 'generated'";
    EXPECT_EQ(sqlite::testing::QueryInt(**store, "SELECT COUNT(*)" + where), messages);
    EXPECT_EQ(sqlite::testing::QueryInt(
                  **store, "SELECT COUNT(*)" + where + " AND text GLOB '*QUICK BROWN FOX*'"),
              0);
  }
}

// A pull that cannot reach the cloud leaves the data directory as it was:
// no archive made, and one of an older layout left unmigrated.
TEST_F(PullFaultsE2E, APullThatCannotReachTheCloudLeavesTheArchiveUnopened) {
  m_.env().Set("STROVIA_CLOUD_ENDPOINT", "http://127.0.0.1:9");
  Result fresh = m_.Run({"pull", "generated"});
  EXPECT_EQ(fresh.status, 1) << fresh.out << fresh.err;
  EXPECT_FALSE(*base::Exists(m_.data() + "/strovia.db"));

  Result made = m_.Run({"search", "anything"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string db = m_.data() + "/strovia.db";
  {
    // An archive as an older release left it: without a later table.
    auto conn = sql::Connection::Open(db);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("DROP TABLE session_copies_stale").has_value());
  }
  Result old = m_.Run({"pull", "generated"});
  EXPECT_EQ(old.status, 1) << old.out << old.err;
  auto conn = sql::Connection::Open(db, sql::OpenOptions{.flags = SQLITE_OPEN_READONLY});
  ASSERT_TRUE(conn.has_value());
  auto st = conn->Prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'session_copies_stale'");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->ColumnInt64(0), 0) << "the archive was migrated";
}

// The disk has no room while the archive is first made (a file-size limit of
// 512 bytes stands in for it): the command fails naming the cause and what
// to do, and leaves no archive, so that the next run with room makes it.
TEST_F(PullFaultsE2E, AnArchiveMadeWithoutRoomSaysWhatToDo) {
  Result r = RunProgram("/bin/sh",
                        {"-c", "ulimit -f 1; exec \"$0\" \"$@\"", STROVIA_BINARY, "search",
                         "anything", "--data-dir", m_.data()},
                        m_.env());
  EXPECT_EQ(r.status, 1) << "killed by the signal? " << r.out << r.err;
  EXPECT_THAT(r.err, AllOf(StartsWith("search failed: open local store: "),
                           EndsWith("; free space on this machine (or choose another data "
                                    "directory with --data-dir) and run the command again\n")));
  EXPECT_FALSE(*base::Exists(m_.data() + "/strovia.db"));
  Result again = m_.Run({"search", "anything"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

}  // namespace
}  // namespace strovia::e2e
