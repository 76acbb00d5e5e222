#include "core/restore/pull.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/copies/copies.h"
#include "core/store/tables/import_state.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::restore {
namespace {

using base::testing::TempDir;

const base::Context kPullCtx = base::Context::Background();

syncmodel::BatchRequest PulledSessionBatch(const std::string& id) {
  syncmodel::BatchRequest b;
  b.ClientID = "machine_a";
  b.SourceType = "import";
  b.SourceWatermark = "view-1";
  b.IdempotencyKey = "k-" + id;
  syncmodel::SessionRecord s;
  s.ID = id;
  s.SourceType = "codex";
  s.SourceSessionID = "native-" + id;
  s.MachineID = "machine_a";
  s.Title = "Fix the parser";
  s.Status = "active";
  s.StartedAt = base::Time::Unix(1767340000);
  s.UpdatedAt = base::Time::Unix(1767348000);
  // Kept equal to the two messages the loop below adds.
  s.MessageCount = 2;
  b.Sessions.push_back(s);
  for (int seq : {1, 2}) {
    syncmodel::MessageRecord m;
    m.ID = id + ":m" + std::to_string(seq);
    m.SessionID = id;
    m.Seq = seq;
    m.Role = seq == 1 ? "user" : "assistant";
    m.Text = seq == 1 ? "please fix it" : "fixed";
    // Gives the messages the times 1767347001 and 1767347002, in Seq order and between the
    // session's StartedAt and UpdatedAt.
    m.CreatedAt = base::Time::Unix(1767347000 + seq);
    b.Messages.push_back(m);
  }
  return b;
}

class PullTest : public ::testing::Test {
 protected:
  // The options of a pull into data_, counting the archive's openings.
  PullOptions Options(const std::string& id) {
    PullOptions o;
    o.SessionID = id;
    o.DataDir = data_;
    o.TempDir = tmp_ / "tmp";
    o.Client = syncclient::Client{.Endpoint = cloud_.url(), .Token = token_, .Attempts = 1};
    o.OpenArchive = [this]() -> base::Result<sqlite::Store*> {
      // Counted before the open is tried, so an open that fails would show too.
      ++opened_;
      // Opened on the first call and reused afterwards; the fixture keeps ownership, since Pull
      // leaves closing the store to its caller.
      if (!store_) store_ = TRY(sqlite::Store::Open(data_ + "/strovia.db"));
      return store_.get();
    };
    return o;
  }

  // Order matters here: token_ is issued by cloud_ and data_ is built from tmp_. Members are
  // destroyed in reverse, so store_ closes before the directory holding its file goes.
  fakes::testing::Running cloud_;
  std::string token_ = cloud_->IssueToken(fakes::kDefaultAccount, "machine_b");
  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::unique_ptr<sqlite::Store> store_;
  int opened_ = 0;
};

// The cloud's copy is kept as a pulled copy with its kind recorded, and the
// session written from it; the archive opens only once the reply is whole.
TEST_F(PullTest, WritesTheCloudsCopyAsAPulledCopy) {
  syncclient::Client a{.Endpoint = cloud_.url(),
                       .Token = cloud_->IssueToken(fakes::kDefaultAccount, "machine_a")};
  ASSERT_TRUE(a.UploadBatch(kPullCtx, PulledSessionBatch("s1")));
  ASSERT_TRUE(base::MkdirAll(data_));

  // The blanks around the id must be trimmed, as every lookup below uses plain "s1".
  auto got = Pull(kPullCtx, Options(" s1 "));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Kept, "");
  EXPECT_EQ(got->Imported.Sessions, 1);
  EXPECT_EQ(got->Imported.Messages, 2);
  EXPECT_EQ(opened_, 1);

  const std::string copy = copies::PulledCopyPath(data_, "s1");
  auto state = sqlite::GetImportState(*store_, "import", copy);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Kind, copies::CopyKind::PulledCopy);
  EXPECT_EQ(state->SessionID, "s1");
  auto messages = copies::ReadPulledCopy(copy, "s1");
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].Text, "fixed");
  auto stored = store_->ListMessages("s1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
}

// Whatever stops the fetch, the archive is never opened, and the failure
// says where the reply would have waited.
TEST_F(PullTest, AFetchThatFailsLeavesTheArchiveUnopened) {
  // "ghost" is never uploaded, so the first two cases fail on the missing session and differ only
  // in whether the data directory exists; the third injects a 503.
  const struct {
    const char* name;
    bool data_dir;
    bool fault;
  } cases[] = {
      {"a session the cloud lacks", true, false},
      {"no data directory yet", false, false},
      {"a cloud that fails", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round ends by removing data_, so the later cases start without the directory the first
    // one made.
    if (c.data_dir) {
      ASSERT_TRUE(base::MkdirAll(data_));
    }
    if (c.fault) {
      cloud_->InjectFault(fakes::endpoints::kRecordSnapshot, fakes::Fault::Status(503));
    }
    ASSERT_TRUE(base::MkdirAll(tmp_ / "tmp"));
    auto got = Pull(kPullCtx, Options("ghost"));
    ASSERT_FALSE(got);
    // rfind from position 0 returns 0 only when the message starts with this prefix, leaving the
    // text after "returned " open.
    EXPECT_EQ(got.error().message().rfind("session ghost: sync session snapshot returned ", 0), 0u)
        << got.error().message();
    const PullFailure* failure = base::As<PullFailure>(got.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Step, PullStep::Fetch);
    EXPECT_EQ(failure->ReplyInTempDir, !c.data_dir);
    // With a data directory the reply waits there; in the other two cases it is the "tmp"
    // directory made above.
    EXPECT_EQ(failure->ReplyDir, c.data_dir ? data_ : tmp_ / "tmp");
    EXPECT_EQ(opened_, 0);
    EXPECT_FALSE(*base::Exists(data_ + "/strovia.db"));
    (void)base::RemoveAll(data_);
  }
}

// The session is uploaded first so that the fetch succeeds and Pull gets as far as OpenArchive,
// whose error must come back behind the "open local store: " prefix with the step Open.
TEST_F(PullTest, AnArchiveThatWillNotOpenIsNamed) {
  syncclient::Client a{.Endpoint = cloud_.url(),
                       .Token = cloud_->IssueToken(fakes::kDefaultAccount, "machine_a")};
  ASSERT_TRUE(a.UploadBatch(kPullCtx, PulledSessionBatch("s1")));
  ASSERT_TRUE(base::MkdirAll(data_));
  PullOptions o = Options("s1");
  o.OpenArchive = []() -> base::Result<sqlite::Store*> {
    return base::Fail(base::NewError("archive is locked"));
  };
  auto got = Pull(kPullCtx, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open local store: archive is locked");
  const PullFailure* failure = base::As<PullFailure>(got.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Step, PullStep::Open);
}

}  // namespace
}  // namespace strovia::restore
