// A pulled session is one copy among the others the archive holds of it: a
// pull beside a file of the session (captured, or a restore's copy) brings
// the cloud's extra messages in without doubling or redacting the file's,
// and a capture after a pull keeps them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/path.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/store/sqlite/committer_testing.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/risk_events.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {
namespace {

const std::string kThread = "0199a000-0000-7000-8000-0000000000ef";
const std::string kRollout = "rollout-2026-01-05T10-00-00-" + kThread + ".jsonl";

// Messages lo..hi-1 of one conversation, a command after every third; the
// text of message 2 holds what the cloud's copy shows redacted.
std::string Turns(int lo, int hi) {
  std::string out = importer::testing::CodexMeta(kThread);
  for (int i = lo; i < hi; ++i) {
    const std::string text =
        i == 2 ? "token ghp_abcdefghijklmnopqrstuvwxyz0123456789" : fmt::format("turn {}", i);
    out += importer::testing::CodexMessage(i + 1, i % 2 == 0 ? "user" : "assistant", text);
    if (i % 3 == 2) {
      out += importer::testing::CodexCommand(i + 1, fmt::format("call-{}", i),
                                             fmt::format("make step-{}", i));
    }
  }
  return out;
}

importer::ImportOptions CodexFile(const std::string& path) {
  importer::ImportOptions o;
  o.SourceType = "codex";
  o.Path = path;
  return o;
}

// What the command gives a pull: the held session's file imported again,
// a restore's copy under the session it was restored into.
base::Result<std::unique_ptr<sqlite::Unit>> Derive(const base::Context& ctx, sqlite::Store& archive,
                                                   const schema::Session& stored,
                                                   const FileCopy& file,
                                                   const sqlite::ImportState& pulled) {
  importer::ImportOptions o;
  o.SourceType = file.SourceType;
  o.Path = file.Path;
  o.MachineID = stored.MachineID;
  o.AccountHint = stored.AccountHint;
  o.Kind = file.Kind;
  if (file.Kind == copies::CopyKind::RestoredCopy) {
    o.SessionID = stored.ID;
    o.SourceSessionID = stored.SourceSessionID;
  }
  o.WithCopies = {pulled};
  return std::unique_ptr<sqlite::Unit>(TRY(importer::ImportUnit::New(ctx, archive, std::move(o))));
}

struct View {
  std::vector<std::string> IDs;
  std::vector<int64_t> Seqs;
  std::vector<std::string> Texts;
  std::vector<std::string> EventIDs;
  int64_t MessageCount = 0;
  int64_t EventCount = 0;
  friend bool operator==(const View&, const View&) = default;
};

class PullCopiesTest : public ::testing::Test {
 protected:
  void Open() {
    store_ = importer::testing::OpenStore(dir_.File("data/strovia.db"));
    ASSERT_NE(store_, nullptr);
  }

  // The cloud's copy: what another machine captured of the conversation,
  // messages 0..7, with message 2 redacted the way an upload sends it.
  void MakeCloudCopy() {
    importer::testing::TempDir other;
    const std::string path = other.File(kRollout);
    importer::testing::WriteText(path, Turns(0, 8));
    auto remote = importer::testing::OpenStore(other.File("strovia.db"));
    ASSERT_NE(remote, nullptr);
    auto got = importer::ImportFile(ctx_, remote.get(), CodexFile(path));
    ASSERT_TRUE(got) << got.error().message();
    id_ = got->SessionID;
    schema::Session s = remote->GetSession(id_).value();
    syncmodel::SessionRecord r;
    r.ID = s.ID;
    r.SourceType = s.SourceType;
    r.SourceSessionID = s.SourceSessionID;
    r.MachineID = "machine-b";
    r.Status = "active";
    r.StartedAt = s.StartedAt;
    r.UpdatedAt = s.UpdatedAt;
    r.MessageCount = s.MessageCount;
    cloud_.Sessions = {r};
    const std::vector<schema::Message> messages = remote->ListMessages(id_).value();
    for (const schema::Message& m : messages) {
      syncmodel::MessageRecord mr;
      mr.ID = m.ID;
      mr.SessionID = m.SessionID;
      mr.Seq = m.Seq;
      mr.Role = m.Role;
      mr.Text = m.Seq == 2 ? "token [REDACTED:github_token]" : m.Text;
      mr.CreatedAt = m.CreatedAt;
      cloud_.Messages.push_back(mr);
    }
    ASSERT_EQ(cloud_.Messages.size(), 8u);
    cloud_.ServerWatermark = "wm-1";
  }

  void Capture(const std::string& path) {
    auto got = importer::ImportFile(ctx_, store_.get(), CodexFile(path));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->SessionID, id_);
  }

  // What a restore of a backed-up copy leaves: the copy kept in the data
  // directory, read under the session with its import state recorded.
  void Restore(const std::string& text) {
    const std::string path = dir_.File("data/restored-source-artifacts/a1-g1.jsonl");
    importer::testing::WriteText(path, text);
    importer::ImportOptions o;
    o.SourceType = "codex";
    o.Path = path;
    o.SessionID = id_;
    o.SourceSessionID = kThread;
    o.Kind = copies::CopyKind::RestoredCopy;
    o.Metadata = {{"restore_classification", "source_backed"}, {"restore_manifest_id", "m1"}};
    o.RecordResult = [&](sqlite::Tx& tx, const importer::ImportResult& r) {
      sqlite::ImportState s;
      s.SourceType = "codex";
      s.SourcePath = path;
      s.ParserVersion = r.ParserVersion;
      s.ParseOffset = r.ParseOffset;
      s.PrefixHash = r.PrefixHash;
      s.SessionID = r.SessionID;
      s.Kind = copies::CopyKind::RestoredCopy;
      return sqlite::UpsertImportState(tx, s);
    };
    auto got = importer::ImportFile(ctx_, store_.get(), std::move(o));
    ASSERT_TRUE(got) << got.error().message();
  }

  // `between` runs after the pull looked at the archive, before it writes.
  base::Result<SnapshotImportResult> Pull(const std::function<void()>& between = nullptr) {
    ArchiveStore target(*store_);
    SessionPull pull = TRY(SessionPull::Begin(&target, id_));
    EXPECT_EQ(pull.Kept(), "");
    if (between) between();
    return PullWhole(
        ctx_, *store_, pull,
        [&](syncmodel::SnapshotSink& sink) -> base::Status {
          for (syncmodel::SessionRecord r : cloud_.Sessions) TRY(sink.Session(std::move(r)));
          for (syncmodel::MessageRecord r : cloud_.Messages) TRY(sink.Message(std::move(r)));
          return base::Ok();
        },
        cloud_.ServerWatermark, dir_.File("data"), Derive);
  }

  // The events a capture of the file alone keeps.
  int64_t EventsOf(const std::string& path) {
    importer::testing::TempDir scratch;
    auto alone = importer::testing::OpenStore(scratch.File("strovia.db"));
    if (alone == nullptr) return -1;
    auto got = importer::ImportFile(ctx_, alone.get(), CodexFile(path));
    if (!got) return -1;
    return alone->GetSession(got->SessionID).value().EventCount;
  }

  View Look() {
    View v;
    schema::Session s = store_->GetSession(id_).value();
    const std::vector<schema::Message> messages = store_->ListMessages(id_).value();
    for (const schema::Message& m : messages) {
      v.IDs.push_back(m.ID);
      v.Seqs.push_back(m.Seq);
      v.Texts.push_back(m.Text);
    }
    const std::vector<schema::Event> events =
        sqlite::ListSessionEventsAsStored(*store_, id_).value();
    for (const schema::Event& e : events) v.EventIDs.push_back(e.ID);
    v.MessageCount = s.MessageCount;
    v.EventCount = s.EventCount;
    return v;
  }

  base::Context ctx_ = base::Context::Background();
  importer::testing::TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
  syncmodel::Snapshot cloud_;
  std::string id_;
};

TEST_F(PullCopiesTest, APulledSessionEndsAsTheUnionOfItsCopies) {
  // The file here holds messages 0..5 (and, once grown, 6..9 less 6 and 7
  // the cloud already has); the cloud holds 0..7 with message 2 redacted.
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) want.push_back(fmt::format("turn {}", i));
  want[2] = "token ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  // Ordered as one clean pass over the two copies orders them, whatever the
  // history: by the session's own order, the file's new message (written
  // last) after what only the cloud's copy holds.
  std::vector<std::string> grown = want;
  grown.push_back("turn 8");

  struct Case {
    const char* name;
    std::function<void(const std::string& local)> run;
    const std::vector<std::string>* want;
  } cases[] = {
      {"pull beside a local file",
       [&](const std::string& local) {
         Capture(local);
         auto got = Pull();
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->Messages, 8);
       },
       &want},
      {"pull beside a restored copy",
       [&](const std::string&) {
         Restore(Turns(0, 6));
         auto got = Pull();
         ASSERT_TRUE(got) << got.error().message();
         const schema::Session s = store_->GetSession(id_).value();
         EXPECT_EQ(s.Metadata.at("restore_classification"), "source_backed");
       },
       &want},
      {"a restore between the pull's start and its write",
       [&](const std::string&) {
         auto got = Pull([&] { Restore(Turns(0, 6)); });
         ASSERT_TRUE(got) << got.error().message();
       },
       &want},
      {"pull, then a capture pass",
       [&](const std::string& local) {
         auto got = Pull();
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->Messages, 8);
         Capture(local);
       },
       &want},
      {"a capture pass, a pull, then the file grows and is captured again",
       [&](const std::string& local) {
         Capture(local);
         auto got = Pull();
         ASSERT_TRUE(got) << got.error().message();
         importer::testing::WriteText(
             local, Turns(0, 6) + importer::testing::CodexMessage(9, "user", "turn 8"));
         Capture(local);
       },
       &grown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    std::filesystem::remove_all(dir_.File("data"));
    std::filesystem::remove_all(dir_.File("codex"));
    Open();
    cloud_ = {};
    MakeCloudCopy();
    const std::string local = dir_.File("codex/sessions/" + kRollout);
    importer::testing::WriteText(local, Turns(0, 6));
    {
      // The pull, its derivation and the imports around it are each
      // prepared (the reply decoded, the file read and united) before the
      // archive's write lock is taken.
      sqlite::testing::PrepareWatch watch(dir_.File("data/strovia.db"));
      c.run(local);
      const std::vector<std::string> prepared = watch.Prepared();
      EXPECT_NE(std::find(prepared.begin(), prepared.end(), "pull"), prepared.end());
      EXPECT_EQ(watch.UnderLock(), std::vector<std::string>{});
    }
    if (HasFatalFailure()) return;

    const View after = Look();
    EXPECT_EQ(after.Texts, *c.want);
    EXPECT_EQ(after.MessageCount, static_cast<int64_t>(after.Texts.size()));
    EXPECT_EQ(after.EventCount, static_cast<int64_t>(after.EventIDs.size()));
    // The cloud's copy has no events: those of the file are all there are.
    EXPECT_EQ(after.EventCount, EventsOf(local));

    // The same pull again changes nothing: ids, numbers and counts stay.
    auto again = Pull();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(Look(), after);
  }
}

}  // namespace
}  // namespace strovia::syncrestore
