// A session several files hold, written beside other writers: its copies
// are read and united before the write lock is taken, so a writer beside a
// capture pass waits for rows only, whatever the copies hold or however
// their reads go; and the session's order is the one a clean pass over the
// copies there are gives it, whatever happened to them in between.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/capture/reconcile_testing.h"
#include "core/capture/reconciler.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/llm/embedder.h"
#include "tests/support/wait.h"

namespace strovia::capture {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kThread = "0199a000-0000-7000-8000-0000000000ee";

std::string CodexCopy(char copy) {
  return fmt::format("codex/sessions/2026/01/0{}/rollout-2026-01-05T10-00-00-{}.jsonl",
                     copy - 'a' + 1, kThread);
}

std::string CodexTurns(int lo, int hi) {
  std::string out;
  for (int i = lo; i < hi; ++i) {
    out += importer::testing::CodexMessage(i + 1, i % 2 == 0 ? "user" : "assistant",
                                           fmt::format("turn {}", i));
  }
  return out;
}

std::unique_ptr<sqlite::Store> OpenArchive(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

void CapturePass(sqlite::Store* store, std::vector<SourceConfig> sources,
                 std::shared_ptr<const llm::Embedder> embedder = nullptr) {
  Reconciler r;
  r.Store = store;
  r.Sources = std::move(sources);
  r.Embedder = std::move(embedder);
  r.Now = [] { return base::Time::Unix(1'800'000'000); };
  ReconcileResult result = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(result.Status) << result.Status.error().message();
  for (const FileError& e : result.Summary.Errors) {
    ADD_FAILURE() << e.Path << ": " << e.Err.message();
  }
}

std::vector<SourceConfig> CodexSources(const testing::TempDir& dir) {
  return {SourceConfig{"codex", dir.Path("codex/sessions"), "", "", ""}};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An embedder that, the first time the pass asks it for vectors (the last
// step before the pass writes), has another writer import a file into the
// same archive through a handle of its own: the write a user's other
// process would make while the pass prepares.
class WriterBesideEmbedder final : public llm::Embedder {
 public:
  explicit WriterBesideEmbedder(std::function<bool()> beside) : beside_(std::move(beside)) {}
  int64_t Dimensions() const override { return 2; }
  std::string Version() const override { return "beside-v1"; }
  base::Result<std::vector<llm::Embedding>> EmbedTexts(
      const base::Context&, const std::vector<std::string>& texts) const override {
    if (calls_++ == 0) beside_ok_ = beside_();
    std::vector<llm::Embedding> out;
    for (const std::string& t : texts) out.push_back({t, {1.0f, 0.5f}});
    return out;
  }
  int calls() const { return calls_; }
  bool beside_ok() const { return beside_ok_; }

 private:
  std::function<bool()> beside_;
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<bool> beside_ok_{false};
};

TEST(CopiesWriters, AnAppendToALongSessionWithASecondCopyHoldsTheLockBriefly) {
  constexpr int kMessages = 40000;
  testing::TempDir dir;
  const std::string body = importer::testing::CodexMeta(kThread) + CodexTurns(0, kMessages);
  dir.Write(CodexCopy('a'), body);
  dir.Write(CodexCopy('b'), body);
  const std::string archive = dir.Path("archive.db");
  auto store = OpenArchive(archive);
  ASSERT_TRUE(store);
  CapturePass(store.get(), CodexSources(dir));
  if (HasFatalFailure()) return;

  dir.Write(CodexCopy('a'), body + CodexTurns(kMessages, kMessages + 1));
  // A small import into the same archive, from another process's handle,
  // while the pass prepares its write: it neither waits for the pass nor
  // fails, however long the preparing of 40,000 messages takes here.
  dir.Write("other/rollout.jsonl",
            importer::testing::CodexMeta(testing::ThreadID(7)) + CodexTurns(0, 3));
  auto other = OpenArchive(archive);
  ASSERT_TRUE(other);
  auto embedder = std::make_shared<WriterBesideEmbedder>([&] {
    importer::ImportOptions o;
    o.SourceType = "codex";
    o.Path = dir.Path("other/rollout.jsonl");
    auto imported = importer::ImportFile(base::Context::Background(), other.get(), o);
    EXPECT_TRUE(imported) << imported.error().message();
    return imported.has_value();
  });
  const auto pass_start = Clock::now();
  CapturePass(store.get(), CodexSources(dir), embedder);
  std::printf("append pass %.2f s\n", Seconds(Clock::now() - pass_start));
  EXPECT_GT(embedder->calls(), 0);
  EXPECT_TRUE(embedder->beside_ok()) << "a writer beside the pass waited for its lock";

  auto sessions = store->ListSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  for (const schema::Session& s : *sessions) {
    if (s.SourceSessionID != kThread) continue;
    EXPECT_EQ(s.MessageCount, kMessages + 1);
    auto last = store->GetLastMessage(s.ID);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Text, fmt::format("turn {}", kMessages));
    EXPECT_EQ(last->Seq, kMessages);
  }
}

TEST(CopiesWriters, ACopyWhoseReadNeverReturnsStallsNoWriter) {
  testing::TempDir dir;
  dir.Write(CodexCopy('a'), importer::testing::CodexMeta(kThread) + CodexTurns(0, 6));
  dir.Write(CodexCopy('b'), importer::testing::CodexMeta(kThread) + CodexTurns(0, 9));
  const std::string archive = dir.Path("archive.db");
  auto store = OpenArchive(archive);
  ASSERT_TRUE(store);
  CapturePass(store.get(), CodexSources(dir));
  if (HasFatalFailure()) return;

  // The second copy becomes a pipe nobody writes to, and the first grows.
  const std::string fifo = dir.Path(CodexCopy('b'));
  ASSERT_TRUE(base::Remove(fifo));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.Write(CodexCopy('a'), importer::testing::CodexMeta(kThread) + CodexTurns(0, 7));
  // What a capture pass does with the grown copy: imports it alone.
  auto pass = std::async(std::launch::async, [&] {
    importer::ImportOptions o;
    o.SourceType = "codex";
    o.Path = dir.Path(CodexCopy('a'));
    return importer::ImportFile(base::Context::Background(), store.get(), o);
  });
  // A note beside it, from another handle.
  dir.Write("other/rollout.jsonl",
            importer::testing::CodexMeta(testing::ThreadID(8)) + CodexTurns(0, 2));
  auto other = OpenArchive(archive);
  importer::ImportOptions o;
  o.SourceType = "codex";
  o.Path = dir.Path("other/rollout.jsonl");
  auto beside = importer::ImportFile(base::Context::Background(), other.get(), o);
  EXPECT_TRUE(beside) << beside.error().message();

  if (pass.wait_for(testsupport::kPatience) != std::future_status::ready) {
    // Lets a reader stuck on the pipe see its end, as often as it opens
    // it, so the test ends.
    do {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    } while (pass.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    FAIL() << "the import read the pipe";
  }
  auto imported = pass.get();
  ASSERT_TRUE(imported) << imported.error().message();
  // The pipe is no copy that reads now: what it held stays.
  auto sessions = store->ListSessions();
  ASSERT_TRUE(sessions);
  for (const schema::Session& s : *sessions) {
    if (s.SourceSessionID == kThread) {
      EXPECT_EQ(s.MessageCount, 9);
    }
  }
}

// ---- the order of a session's messages, whatever the history ----

const std::string kClaudeSession = "5b0e6f1e-0000-4000-8000-0000000000aa";
const std::string kClaudeOther = "5b0e6f1e-0000-4000-8000-0000000000bb";

// Claude Code lines of `session`, each with its own id `tag-i`.
std::string ClaudeLines(const std::string& session, const std::string& tag,
                        std::vector<int> turns) {
  std::string out;
  for (int i : turns) {
    out += fmt::format(
        R"({{"type":"user","sessionId":"{}","cwd":"/home/dev/shop","uuid":"{}-{}","timestamp":"{}","message":{{"role":"user","content":"{} {}"}}}})"
        "\n",
        session, tag, i, importer::testing::ClaudeTime(i), tag, i);
  }
  return out;
}

// The same conversation as a Pi session file: a header naming the session,
// then one message an entry, each the child of the one before.
std::string PiLines(const std::string& session, const std::string& tag, std::vector<int> turns) {
  std::string out = fmt::format(
      R"({{"type":"session","version":3,"id":"{}","timestamp":"2026-03-01T09:00:00.000Z","cwd":"/home/dev/shop"}})"
      "\n",
      session);
  std::string parent = "null";
  for (int i : turns) {
    out += fmt::format(
        R"({{"type":"message","id":"{}-{}","parentId":{},"timestamp":"{}","message":{{"role":"user","content":"{} {}"}}}})"
        "\n",
        tag, i, parent, importer::testing::ClaudeTime(i), tag, i);
    parent = fmt::format("\"{}-{}\"", tag, i);
  }
  return out;
}

// One agent's copies of a session: where they live and how they read.
struct CopiesAgent {
  std::string source_type;
  std::string root;  // under the test's directory
  std::string (*lines)(const std::string&, const std::string&, std::vector<int>);
  std::string File(char copy) const {
    return fmt::format("{}/-home-dev-shop-{}/{}.jsonl", root, copy, kClaudeSession);
  }
  std::vector<SourceConfig> Sources(const testing::TempDir& dir) const {
    return {SourceConfig{source_type, dir.Path(root), "", "", ""}};
  }
};

const CopiesAgent kCopiesAgents[] = {
    {"claude_code", "claude/projects", ClaudeLines},
    {"pi", "pi/sessions", PiLines},
};

// Every session's messages in their order, and their counts.
std::string OrderDigest(sqlite::Store& store) {
  auto sessions = store.ListSessions();
  EXPECT_TRUE(sessions);
  std::string out;
  for (const schema::Session& s : sessions.value_or(std::vector<schema::Session>{})) {
    auto messages = store.ListMessages(s.ID);
    EXPECT_TRUE(messages);
    out += fmt::format("session {} count {}\n", s.SourceSessionID, s.MessageCount);
    for (const schema::Message& m : messages.value_or(std::vector<schema::Message>{})) {
      out += fmt::format("  {} {}\n", m.Seq, m.Text);
    }
  }
  return out;
}

struct Step {
  char copy;  // 0: a capture pass
  std::string tag;
  std::vector<int> turns;
  bool other = false;  // the turns of another session
};

TEST(CopiesWriters, ASessionIsOrderedAsOneCleanPassOverItsCopiesOrdersIt) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Step pass{0, "", {}};
  const Case cases[] = {
      {"a forked session: a shared start, then each copy grows",
       {{'a', "p", {0, 1, 2}}, {'b', "p", {0, 1, 3}}, pass, {'a', "p", {0, 1, 2, 4}}, pass}},
      {"the second copy first", {{'b', "p", {0, 1, 3}}, pass, {'a', "p", {0, 1, 2, 4}}, pass}},
      {"a copy rewritten to hold another session",
       {{'a', "m", {0, 1, 2, 3, 4}},
        {'b', "m", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        pass,
        {'b', "n", {0, 1, 2}, true},
        pass}},
      {"a copy rewritten as another session, then the first grows",
       {{'a', "m", {0, 1, 2}},
        {'b', "m", {0, 1, 2, 3, 4, 5}},
        pass,
        {'b', "n", {0, 1}, true},
        {'a', "m", {0, 1, 2, 7}},
        pass}},
      {"three copies, one cut, one rewritten as another session",
       {{'a', "m", {0, 1, 2, 3}},
        {'b', "m", {0, 1, 5, 6}},
        {'c', "m", {0, 8, 9}},
        pass,
        {'a', "m", {0, 1}},
        {'c', "n", {0}, true},
        pass}},
  };
  for (const CopiesAgent& agent : kCopiesAgents) {
    for (const Case& c : cases) {
      SCOPED_TRACE(agent.source_type + ": " + c.name);
      testing::TempDir dir;
      auto store = OpenArchive(dir.Path("archive.db"));
      ASSERT_TRUE(store);
      std::set<char> present;
      for (const Step& step : c.steps) {
        if (step.copy == 0) {
          CapturePass(store.get(), agent.Sources(dir));
          if (HasFatalFailure()) return;
          continue;
        }
        dir.Write(agent.File(step.copy),
                  agent.lines(step.other ? kClaudeOther : kClaudeSession, step.tag, step.turns));
        present.insert(step.copy);
      }
      testing::TempDir clean_dir;
      for (char copy : present) {
        auto bytes = base::ReadFile(dir.Path(agent.File(copy)));
        ASSERT_TRUE(bytes);
        clean_dir.Write(agent.File(copy), *bytes);
      }
      auto clean = OpenArchive(clean_dir.Path("archive.db"));
      CapturePass(clean.get(), agent.Sources(clean_dir));
      const std::string want = OrderDigest(*clean);
      EXPECT_NE(want.find("session " + kClaudeSession), std::string::npos) << want;
      EXPECT_EQ(OrderDigest(*store), want);
    }
  }
}

// Two copies imported one after the other, in either order, give the
// session the same order.
TEST(CopiesWriters, TwoCopiesImportedInEitherOrderGiveOneOrder) {
  for (const CopiesAgent& agent : kCopiesAgents) {
    SCOPED_TRACE(agent.source_type);
    testing::TempDir dir;
    dir.Write(agent.File('a'), agent.lines(kClaudeSession, "p", {0, 1, 3}));
    dir.Write(agent.File('b'), agent.lines(kClaudeSession, "p", {0, 2, 4}));
    std::vector<std::string> digests;
    for (const std::string order : {"ab", "ba"}) {
      testing::TempDir archive_dir;
      auto store = OpenArchive(archive_dir.Path("archive.db"));
      ASSERT_TRUE(store);
      for (char copy : order) {
        importer::ImportOptions o;
        o.SourceType = agent.source_type;
        o.Path = dir.Path(agent.File(copy));
        auto imported = importer::ImportFile(base::Context::Background(), store.get(), o);
        ASSERT_TRUE(imported) << imported.error().message();
      }
      digests.push_back(OrderDigest(*store));
    }
    EXPECT_NE(digests[0].find(" p 4\n"), std::string::npos) << digests[0];
    EXPECT_EQ(digests[0], digests[1]);
  }
}

}  // namespace
}  // namespace strovia::capture
