#include "cli/internal/cli/ask_command.h"

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/http/http_testing.h"
#include "core/base/text.h"
#include "core/llm/prompt.h"
#include "core/schema/records_testing.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using schema::testing::MakeChunk;
using schema::testing::MakeMessage;
using schema::testing::MakeSession;

constexpr char kSecret[] = "AKIAABCDEFGHIJKLMNOP";
constexpr char kMarker[] = "[REDACTED:aws_access_key]";

struct SessionSeed {
  std::string id, source, title, project, remote;
  std::vector<schema::Message> messages;
  std::vector<schema::Chunk> chunks;
};

// s1 (alpha) holds a secret in its title, a message and a chunk; s2 (beta,
// also named by its remote) is untitled; s3 (gamma) has chunks but no
// messages. Every session mentions "deploy".
void SeedArchive(const std::string& data_dir) {
  ASSERT_TRUE(base::MkdirAll(data_dir, 0700).has_value());
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const std::string leaked = std::string("the deploy fails because key ") + kSecret + " expired";
  const SessionSeed seeds[] = {
      {"s1",
       "codex",
       std::string("Deploy notes ") + kSecret,
       "/home/dev/Alpha",
       "",
       {MakeMessage("s1", 0, "why does the deploy fail", {.Role = "user"}),
        MakeMessage("s1", 1, leaked, {.Role = "assistant"}),
        MakeMessage("s1", 2, "rotated the key and the deploy passed", {.Role = "assistant"})},
       {MakeChunk("s1", "s1:c0", leaked, 0, 1, "error"),
        MakeChunk("s1", "s1:c1", "rotated the key and the deploy passed", 2, 2)}},
      {"s2",
       "claude_code",
       "",
       "/home/dev/beta",
       "git@github.com:org/Beta.git",
       {MakeMessage("s2", 0, "deploy beta to staging", {.Role = "user"}),
        MakeMessage("s2", 1, "beta deploy done", {.Role = "assistant"})},
       {MakeChunk("s2", "s2:c0", "deploy beta to staging done", 0, 1)}},
      {"s3",
       "codex",
       "Gamma",
       "/srv/gamma",
       "",
       {},
       {MakeChunk("s3", "s3:c0", "gamma deploy checklist", 3, 4)}},
  };
  for (const SessionSeed& s : seeds) {
    sqlite::SessionImport import;
    import.Session = MakeSession(s.id, {.SourceType = s.source,
                                        .Title = s.title,
                                        .ProjectPath = s.project,
                                        .RepoRemote = s.remote,
                                        .StartedAt = {},
                                        .UpdatedAt = *base::ParseRFC3339("2026-01-02T10:00:00Z")});
    import.Messages = s.messages;
    import.Chunks = s.chunks;
    auto st = sqlite::ImportSession(**store, import);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  ASSERT_TRUE((*store)->Close().has_value());
}

// The estimate of s1's messages as the model sees them, secret redacted.
int64_t S1RedactedTokens() {
  return llm::EstimateTokens("why does the deploy fail") +
         llm::EstimateTokens(std::string("the deploy fails because key ") + kMarker + " expired") +
         llm::EstimateTokens("rotated the key and the deploy passed");
}

std::set<std::string> CitedSessions(const llm::Prompt& prompt) {
  std::set<std::string> ids;
  for (const llm::Citation& c : prompt.ContextCitations) ids.insert(c.SessionID);
  return ids;
}

TEST(ParseAskArgsTest, QuestionWordsAndOptions) {
  ScopedEnv data_dir("STROVIA_DATA_DIR", "/default/data");
  auto defaults = parseAskArgs({" what ", "failed"});
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_EQ(defaults->Question, "what  failed");
  EXPECT_EQ(defaults->DataDir, "/default/data");
  EXPECT_EQ(defaults->MaxTokens, 60000);
  EXPECT_FALSE(defaults->Suggest);
  EXPECT_EQ(defaults->SessionID + defaults->Query + defaults->Project, "");

  auto got = parseAskArgs({"what",         "--session",    " s1 ",       "-query",      " q ",
                           "--project",    " p ",          "-project",   "x",           "--suggest",
                           "-suggest",     "--max-tokens", "10",         "-max-tokens", "--query=y",
                           "failed",       "-session",     "s2",         "-data-dir",   " d ",
                           "--max-tokens", "+7",           "--data-dir", "--suggest"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Only the exact option words are options; a value may look like one.
  EXPECT_EQ(got->Question, "what -project x -suggest -max-tokens --query=y failed");
  EXPECT_EQ(got->SessionID, "s2");  // the later occurrence wins
  EXPECT_EQ(got->Query, "q");
  EXPECT_EQ(got->Project, "p");
  EXPECT_TRUE(got->Suggest);
  EXPECT_EQ(got->MaxTokens, 7);
  EXPECT_EQ(got->DataDir, "--suggest");
}

TEST(ParseAskArgsTest, Errors) {
  const std::string usage =
      "ask usage: strovia ask <question> (--session <id>|--project <path>|--query <scope>) "
      "[--suggest] [--max-tokens <n>] [--data-dir <path>]";
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"q", "--session"}, "--session requires a value"},
      {{"q", "-query"}, "-query requires a value"},
      {{"q", "--project"}, "--project requires a value"},
      {{"q", "--data-dir"}, "--data-dir requires a value"},
      {{"q", "--max-tokens", "0"}, "--max-tokens must be a positive integer"},
      {{"q", "--max-tokens", "-5"}, "--max-tokens must be a positive integer"},
      {{"q", "--max-tokens", "lots"}, "--max-tokens must be a positive integer"},
      {{"q", "--help"}, usage},
      {{"-h", "--max-tokens", "0"}, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseAskArgs(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedArchive(data_);
    auto store = sqlite::Store::Open(data_ + "/strovia.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  AskArgs Ask(std::string question) {
    AskArgs a;
    a.Question = std::move(question);
    a.DataDir = data_;
    return a;
  }

  TempDir tmp_;
  const std::string data_ = tmp_ / "data";
  std::unique_ptr<sqlite::Store> store_;
};

TEST_F(AskTest, ScopeSessions) {
  struct Case {
    std::string session, project;
    std::vector<std::string> want;
  } cases[] = {
      {"", "ALPHA", {"s1"}},                    // contained in the path, any case
      {"", "/Home/Dev/Alpha/src/app", {"s1"}},  // contains the path
      {"", "home/dev", {"s1", "s2"}},
      {"", "org/beta.git", {"s2"}},  // by the repository remote
      {"", "nomatch", {}},
      {"", "", {}},
      {"s3", "alpha", {"s3"}},  // the session alone decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + "|" + c.project);
    AskArgs args = Ask("q");
    args.SessionID = c.session;
    args.Project = c.project;
    auto got = askScopeSessions(*store_, args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& s : *got) ids.push_back(s.ID);
    EXPECT_EQ(ids, c.want);
  }
  AskArgs unknown = Ask("q");
  unknown.SessionID = "nope";
  auto missing = askScopeSessions(*store_, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), sqlite::ErrNotFound)) << missing.error().message();
}

TEST_F(AskTest, WholeSessionsWhenTheyFitTheBudgetElseRetrievedChunks) {
  const int64_t budget = S1RedactedTokens();
  struct Case {
    std::string name, question, session, query, project;
    int64_t max_tokens;
    bool stuffed;
    std::set<std::string> cited;  // the sessions the prompt offers for citing
    std::vector<std::string> contains;
  } cases[] = {
      {"exactly the budget",
       "deploy",
       "s1",
       "",
       "",
       budget,
       true,
       {"s1"},
       {"session_id: s1\n", std::string("title: Deploy notes ") + kMarker,
        "[message 1 role=assistant", std::string("key ") + kMarker + " expired"}},
      {"one token over",
       "deploy",
       "s1",
       "",
       "",
       budget - 1,
       false,
       {"s1"},
       {"[context 1 citation=s1:", std::string("title=Deploy notes ") + kMarker}},
      {"no messages", "deploy", "s3", "", "", 60000, false, {"s3"}, {"citation=s3:3-4"}},
      {"several sessions",
       "deploy",
       "",
       "",
       "home/dev",
       60000,
       true,
       {"s1", "s2"},
       {"session_id: s1\n", "session_id: s2\n", "[message 1 role=assistant id=s2:m1]"}},
      {"retrieval kept to the project",
       "deploy",
       "",
       "",
       "beta",
       1,
       false,
       {"s2"},
       {"title=src-s2]"}},
      {"query alone", "what failed", "", "deploy", "", 60000, false, {"s1", "s2", "s3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskArgs args = Ask(c.question);
    args.SessionID = c.session;
    args.Query = c.query;
    args.Project = c.project;
    args.MaxTokens = c.max_tokens;
    auto prompt = buildAskPrompt(base::Context::Background(), *store_, args, nullptr);
    ASSERT_TRUE(prompt.has_value()) << prompt.error().message();
    EXPECT_EQ(base::Contains(prompt->Context, "[message "), c.stuffed) << prompt->Context;
    EXPECT_EQ(base::Contains(prompt->Context, "[context "), !c.stuffed) << prompt->Context;
    EXPECT_EQ(CitedSessions(*prompt), c.cited);
    for (const std::string& want : c.contains) {
      EXPECT_TRUE(base::Contains(prompt->Context, want)) << want << "\n" << prompt->Context;
    }
    EXPECT_FALSE(base::Contains(prompt->Context, kSecret)) << prompt->Context;
  }
}

TEST_F(AskTest, AStuffedPromptOffersExactlyTheMessagesItHolds) {
  AskArgs args = Ask("deploy");
  args.Project = "home/dev";
  auto prompt = buildAskPrompt(base::Context::Background(), *store_, args, nullptr);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().message();
  const std::vector<llm::Citation> want = {{"s1", 0, 2}, {"s2", 0, 1}};
  EXPECT_EQ(prompt->ContextCitations, want);
}

class FailingEmbedder final : public llm::Embedder {
 public:
  int64_t Dimensions() const override { return 4; }
  base::Result<std::vector<llm::Embedding>> EmbedTexts(
      const base::Context&, const std::vector<std::string>&) const override {
    return base::Fail(base::NewError("model file unreadable"));
  }
  std::string Version() const override { return "failing-v1"; }
};

TEST_F(AskTest, PromptErrors) {
  const FailingEmbedder failing;
  // A question is not a search query: one of more words than a query may
  // hold is searched by its first ones, not refused.
  std::string long_query = "deploy";
  for (int i = 0; i < 70; ++i) long_query += " word" + std::to_string(i);
  struct Case {
    std::string question, session, query, project;
    const llm::Embedder* embedder;
    std::string error;
  } cases[] = {
      {"zebra", "s3", "", "", nullptr, "no redacted ask context found for session s3"},
      {"zebra", "", "  zebra  quartz ", "", nullptr,
       "no redacted ask context found for query \"zebra  quartz\""},
      // A project that names no session is answered as such, never widened to
      // the whole archive, with or without a query.
      {"deploy", "", "", "nomatch", nullptr, "no session matches project \"nomatch\""},
      {"deploy", "", "deploy", "nomatch", nullptr, "no session matches project \"nomatch\""},
      {"deploy", "", "deploy", "", &failing, "embed ask query: model file unreadable"},
      {"deploy", "nope", "", "", nullptr, "not found: session \"nope\""},
      {"deploy", "", long_query, "", nullptr,
       "no redacted ask context found for query \"" + long_query + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    AskArgs args = Ask(c.question);
    args.SessionID = c.session;
    args.Query = std::string(base::TrimSpace(c.query));
    args.Project = c.project;
    auto prompt = buildAskPrompt(base::Context::Background(), *store_, args, c.embedder);
    ASSERT_FALSE(prompt.has_value());
    EXPECT_EQ(prompt.error().message(), c.error);
  }
}

// An OpenAI-compatible model on 127.0.0.1 that gives one fixed reply and
// keeps what it was sent.
class FakeModel {
 public:
  FakeModel() {
    fake_.server().Post("/responses", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(r.body);
      auth_ = r.get_header_value("Authorization");
      w.status = status_;
      w.set_content(reply_, "application/json");
    });
    url_ = fake_.Start();
  }
  // A reply whose output text is the structured answer.
  void Answer(const std::string& markdown, const std::vector<llm::Citation>& citations) {
    std::string cites;
    for (const auto& c : citations) {
      if (!cites.empty()) cites += ",";
      cites += "{\"session_id\":\"" + c.SessionID +
               "\",\"msg_start\":" + std::to_string(c.MsgStart) +
               ",\"msg_end\":" + std::to_string(c.MsgEnd) + "}";
    }
    const std::string structured = "{\"answer\":\"" + markdown + "\",\"citations\":[" + cites +
                                   "],\"insufficient_context\":false}";
    std::string escaped;
    for (char ch : structured) {
      if (ch == '"' || ch == '\\') escaped += '\\';
      escaped += ch;
    }
    Reply(200, "{\"output_text\":\"" + escaped + "\"}");
  }
  void Reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::string auth() {
    std::lock_guard<std::mutex> lock(mu_);
    return auth_;
  }
  const std::string& url() const { return url_; }

 private:
  http::testing::FakeServer fake_;
  std::string url_;
  std::mutex mu_;
  int status_ = 200;
  std::string reply_;
  std::vector<std::string> bodies_;
  std::string auth_;
};

using Outcome = testsupport::Captured;

class AskCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedArchive(data_);
    env_ = {{"STROVIA_OPENAI_API_KEY", "test-key"}, {"STROVIA_OPENAI_BASE_URL", model_.url()}};
  }
  Outcome RunAsk(Args args) {
    args.insert(args.begin(), {"--data-dir", data_});
    std::ostringstream out, err;
    const retrieval::EnvLookup env = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    const int status = clibase::ExitStatus(runAskWithEnv(args, out, err, env), err);
    return {status, out.str(), err.str()};
  }

  TempDir tmp_;
  const std::string data_ = tmp_ / "data";
  FakeModel model_;
  std::map<std::string, std::string> env_;
};

TEST_F(AskCommandTest, PrintsTheAnswerAndEachCitation) {
  struct Case {
    Args args;
    std::vector<llm::Citation> citations;
    std::string out;
  } cases[] = {
      // One whole session: the answer is checked against its messages.
      {{"why", "did", "deploy", "fail", "--session", "s1"},
       {{"s1", 0, 1}, {"s1", 2, 2}},
       "The key expired.\n\n[s1:0-1]\n\n[s1:2-2]\n"},
      // Several whole sessions.
      {{"what", "was", "deployed", "--project", "home/dev"},
       {{"s2", 0, 1}},
       "The key expired.\n\n[s2:0-1]\n"},
      // Retrieved chunks.
      {{"deploy", "--query", "deploy", "--max-tokens", "1"},
       {{"s3", 3, 4}},
       "The key expired.\n\n[s3:3-4]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    model_.Answer("The key expired.", c.citations);
    const size_t before = model_.bodies().size();
    Outcome got = RunAsk(c.args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, c.out);
    const auto bodies = model_.bodies();
    ASSERT_EQ(bodies.size(), before + 1);  // accepted at the first answer
    EXPECT_FALSE(base::Contains(bodies.back(), kSecret));
  }
  EXPECT_EQ(model_.auth(), "Bearer test-key");
  // The archive and its lock are released when the command returns.
  EXPECT_TRUE(lifecycle::acquireLifecycleFileLock(data_, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true));
}

TEST_F(AskCommandTest, ACitationOutsideTheMessagesShownIsNotPrinted) {
  // s1 has messages 0 to 2 only; the model cites a fourth twice and the
  // client gives up with a refusal instead of an ungrounded answer.
  model_.Answer("It was message three.", {{"s1", 0, 3}});
  Outcome got = RunAsk({"why", "--session", "s1"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(model_.bodies().size(), 2u);
  EXPECT_TRUE(got.out.starts_with("I do not have enough grounded Strovia context")) << got.out;
  EXPECT_TRUE(base::Contains(got.out, "citation s1:0-3 is outside scope")) << got.out;
  EXPECT_FALSE(base::Contains(got.out, "[s1:0-3]")) << got.out;
}

TEST_F(AskCommandTest, TheKeyIsLookedForOnlyOnceThereIsAPrompt) {
  env_.erase("STROVIA_OPENAI_API_KEY");
  Outcome no_key = RunAsk({"why", "--session", "s1"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.out, "");
  EXPECT_EQ(no_key.err,
            "ask failed: OPENAI_API_KEY or STROVIA_OPENAI_API_KEY is required for ask\n");
  Outcome no_context = RunAsk({"zebra", "--query", "zebra"});
  EXPECT_EQ(no_context.status, 1);
  EXPECT_EQ(no_context.err, "ask failed: no redacted ask context found for query \"zebra\"\n");
  // OPENAI_API_KEY serves as well.
  env_["OPENAI_API_KEY"] = "other-key";
  model_.Answer("Fine.", {{"s1", 1, 1}});
  Outcome other = RunAsk({"why", "--session", "s1"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(model_.auth(), "Bearer other-key");
  EXPECT_EQ(model_.bodies().size(), 1u);
}

TEST_F(AskCommandTest, AModelFailureIsAFailure) {
  model_.Reply(500, "{\"error\":{\"message\":\"overloaded\"}}");
  Outcome got = RunAsk({"why", "--session", "s1"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("ask failed: OpenAI responses API returned 500")) << got.err;
  EXPECT_FALSE(base::Contains(got.err, "test-key")) << got.err;
}

TEST_F(AskCommandTest, Suggestions) {
  Outcome got = RunAsk({"--suggest", "--session", "s1"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  // s1 has an error chunk and a project path.
  EXPECT_EQ(got.out,
            "- What went wrong first, and what evidence points to the root cause?\n"
            "- What is the current state of this session?\n"
            "- What should I do next if I continue this work?\n"
            "- What project context should I preserve before switching tools?\n");
  EXPECT_TRUE(model_.bodies().empty());
}

TEST_F(AskCommandTest, FailuresAndTheirStatuses) {
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"--session", "s1"}, 2, "ask failed: question is required\n"},
      {{"why"}, 2, "ask failed: --session, --query, or --project is required\n"},
      {{"--suggest", "--project", " "},
       2,
       "ask failed: --session, --query, or --project is required\n"},
      {{"why", "--session", "s1", "--max-tokens", "0"},
       2,
       "ask failed: --max-tokens must be a positive integer\n"},
      {{"why", "--session"}, 2, "ask failed: --session requires a value\n"},
      {{"why", "-h"},
       2,
       "ask failed: ask usage: strovia ask <question> (--session <id>|--project <path>|--query "
       "<scope>) [--suggest] [--max-tokens <n>] [--data-dir <path>]\n"},
      {{"--suggest", "--project", "alpha"}, 1, "ask failed: --suggest requires --session\n"},
      {{"--suggest", "--session", "nope"}, 1, "ask failed: not found: session \"nope\"\n"},
      {{"why", "--session", "nope"}, 1, "ask failed: not found: session \"nope\"\n"},
      {{"zebra", "--session", "s3"},
       1,
       "ask failed: no redacted ask context found for session s3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = RunAsk(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_TRUE(model_.bodies().empty());
}

TEST_F(AskCommandTest, ABusyArchiveIsAFailure) {
  auto held = lifecycle::acquireLifecycleFileLock(data_, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  Outcome got = RunAsk({"why", "--session", "s1"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err,
            "ask failed: open local store: archive is in use by another Strovia process\n");
  EXPECT_TRUE(model_.bodies().empty());
}

}  // namespace
}  // namespace strovia::cli
