/*
 * Drives the service through Call: cloud routing and redaction against a fake HTTP server, then
 * local searching, session reading, continuation packs, risky events and questions against a small
 * archive. ServiceTest imports two sessions, one of them with a secret in its title, text, path
 * and command; RiskyEventsTest adds a session of dated events. FakeModel plays the answer model
 * and records what was sent to it. The checks compare exact messages, order and citations, and
 * several search the whole JSON for the secret. Fake handlers run on the server's threads, so what
 * they record is guarded by a mutex.
 */
#include "cli/internal/mcp/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cli/internal/mcp/mcp_testing.h"
#include "core/base/http/http_testing.h"
#include "core/base/text.h"
#include "core/continuation/continuation.h"

namespace strovia::mcp {
namespace {

using sqlite::testing::MakeChunk;
using sqlite::testing::MakeSession;
using testing::Args;
using testing::Compact;
using testing::kMarker;
using testing::kSecret;

// A std::string copy, so that literals can be joined to it with +.
const std::string kSecretText(kSecret);

// Two sessions that both answer "deploy": s1 (codex) carries the secret in
// its title, text, file paths and commands; s2 (claude_code) has no file
// paths or commands.
class ServiceTest : public testing::ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    schema::Session s1 = MakeSession("s1");
    s1.Title = "deploy with " + kSecretText;
    // The last two arguments are the message range: 3 and 7 give the citation "s1:3-7" that later
    // tests expect, and 0 and 1 below give "s2:0-1".
    schema::Chunk c1 =
        MakeChunk("s1", "s1:c1", "uploader deploy uses " + kSecretText + " now", 3, 7);
    // The secret sits inside a longer path, so the tests can see that only the secret is replaced
    // and "keys/" and ".txt" remain.
    c1.FilePaths = {"keys/" + kSecretText + ".txt"};
    c1.Commands = {"aws --key " + kSecretText};
    Import(s1, {c1});

    schema::Session s2 = MakeSession("s2");
    s2.SourceType = "claude_code";
    Import(s2, {MakeChunk("s2", "s2:c1", "deploy notes without anything secret", 0, 1)});
  }
};

// Returns a reference into r, so r must be a named variable that outlives its use. On a failed
// call or another result type it records a test failure without stopping the test and returns a
// static empty T; callers therefore check sizes with ASSERT before indexing.
template <typename T>
const T& As(const base::Result<ToolResult>& r) {
  static const T empty{};
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return empty;
  EXPECT_TRUE(std::holds_alternative<T>(*r));
  const T* v = std::get_if<T>(&*r);
  return v ? *v : empty;
}

TEST(ServiceCallTest, DispatchWithoutStoreAndInCloudMode) {
  Service none;
  Service cloud{.Cloud = CloudBackend{.Endpoint = "http://127.0.0.1:9", .Token = "t"}};
  struct Case {
    const Service* service;
    std::string name;
    std::string want;
  };
  // Without a store the name is not looked at, so even an unknown tool gets "store is required".
  // The cloud rows are refused by name alone, so the endpoint is not contacted; the last two show
  // that neither case nor a leading space is forgiven.
  const Case cases[] = {
      {&none, "search_sessions", "store is required"},
      {&none, "no_such_tool", "store is required"},
      {&cloud, "ask",
       "tool \"ask\" is not cloud-backed yet; use STROVIA_MCP_MODE=local for agent debugging"},
      {&cloud, "capture_note",
       "tool \"capture_note\" is not cloud-backed yet; use STROVIA_MCP_MODE=local for agent "
       "debugging"},
      {&cloud, "get_project_memory",
       "tool \"get_project_memory\" is not cloud-backed yet; use STROVIA_MCP_MODE=local for agent "
       "debugging"},
      {&cloud, "Ask", "unknown MCP tool \"Ask\""},
      {&cloud, " search_sessions", "unknown MCP tool \" search_sessions\""},
  };
  for (const Case& c : cases) {
    // One argument object carries both "question" and "note", so a refusal cannot be blamed on a
    // missing argument.
    auto r = c.service->Call(base::Context::Background(), c.name,
                             Args(R"({"question":"q","note":"n"})"));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(ServiceCallTest, CloudModeSendsSearchToTheBackend) {
  http::testing::FakeServer fake;
  // Guards paths, which the handler fills on a server thread while the test reads it on its own.
  std::mutex mu;
  std::vector<std::string> paths;
  fake.server().Post("/v1/search", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lock(mu);
    paths.push_back(r.path);
    w.set_content(
        R"({"hits":[{"sessionId":"a","chunkId":"k","msgStart":1,"msgEnd":2,"snippet":"x","score":0.5}]})",
        "application/json");
  });
  Service cloud{.Cloud = CloudBackend{.Endpoint = fake.Start(), .Token = "t"}};
  auto r = cloud.Call(base::Context::Background(), "search_sessions", Args(R"({"query":"x"})"));
  const auto& found = As<SearchResponse>(r);
  ASSERT_EQ(found.Results.size(), 1u);
  // Built from the hit's sessionId, msgStart and msgEnd: a, 1 and 2.
  EXPECT_EQ(found.Results[0].Evidence[0].Citation, "a:1-2");
  std::lock_guard<std::mutex> lock(mu);
  // Comparing the whole vector also proves that the search was sent exactly once.
  EXPECT_EQ(paths, std::vector<std::string>{"/v1/search"});
}

// What the cloud answers leaves marked "redacted" only after the scanner
// has run over it, as every local result does.
TEST(ServiceCallTest, CloudModeResultsPassTheScanner) {
  http::testing::FakeServer fake;
  const std::string secret(kSecret);
  fake.server().Post("/v1/search", [&](const httplib::Request&, httplib::Response& w) {
    // The raw string is closed before the secret and opened again after it, so the snippet sent is
    // "uses ", the secret, then " now".
    w.set_content(
        R"({"hits":[{"sessionId":"a","chunkId":"k","msgStart":1,"msgEnd":2,"snippet":"uses )" +
            secret + R"( now","score":0.5}]})",
        "application/json");
  });
  // The tool's "id" argument becomes the last part of this path. The secret is placed in both the
  // title and the message text, which comes back as a chunk.
  fake.server().Get("/v1/sessions/a", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(R"({"session":{"id":"a","sourceType":"codex","title":"deploy )" + secret +
                      R"("},"messages":[{"id":"m0","seq":0,"role":"user","text":"key )" + secret +
                      R"("}]})",
                  "application/json");
  });
  Service cloud{.Cloud = CloudBackend{.Endpoint = fake.Start(), .Token = "t"}};

  auto found = cloud.Call(base::Context::Background(), "search_sessions", Args(R"({"query":"x"})"));
  const auto& results = As<SearchResponse>(found);
  ASSERT_EQ(results.Results.size(), 1u);
  EXPECT_EQ(results.Results[0].Evidence[0].Snippet, std::string("uses ") + kMarker + " now");

  auto session = cloud.Call(base::Context::Background(), "get_session", Args(R"({"id":"a"})"));
  const auto& got = As<SessionResponse>(session);
  EXPECT_TRUE(got.Redacted);
  EXPECT_EQ(got.Title, std::string("deploy ") + kMarker);
  ASSERT_TRUE(got.Chunks.has_value());
  ASSERT_EQ(got.Chunks->size(), 1u);
  EXPECT_EQ((*got.Chunks)[0].Text, std::string("key ") + kMarker);
  // Searching the marshalled text also catches a secret in a field that is not compared above.
  auto text = MarshalToolResult(*session, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(base::Contains(*text, secret)) << *text;
}

TEST_F(ServiceTest, UnknownToolInLocalMode) {
  auto r = Call("Search_Sessions", R"({"query":"deploy"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown MCP tool \"Search_Sessions\"");
}

TEST_F(ServiceTest, SearchSessionsRedactsAndCites) {
  auto r = Call("search_sessions", R"({"query":"deploy"})");
  const auto& found = As<SearchResponse>(r);
  ASSERT_EQ(found.Results.size(), 2u);
  const SessionSearchResult* s1 = nullptr;
  const SessionSearchResult* s2 = nullptr;
  // The order of the two results is not assumed. If both had the same id, one pointer would stay
  // null and the next check would stop the test.
  for (const auto& s : found.Results) (s.SessionID == "s1" ? s1 : s2) = &s;
  ASSERT_TRUE(s1 && s2);

  EXPECT_EQ(s1->Title, std::string("deploy with ") + kMarker);
  EXPECT_EQ(s1->Source, "codex");
  EXPECT_EQ(s1->UpdatedAt, "2026-01-02T10:16:40Z");
  EXPECT_EQ(s1->HitCount, 1);
  ASSERT_EQ(s1->Evidence.size(), 1u);
  const SearchResult& e = s1->Evidence[0];
  EXPECT_EQ(e.ChunkID, "s1:c1");
  EXPECT_EQ(e.Citation, "s1:3-7");
  // The store cuts the snippet, so only the marker's presence is checked, not the full text.
  EXPECT_NE(e.Snippet.find(kMarker), std::string::npos) << e.Snippet;
  EXPECT_EQ(e.FilePaths, std::vector<std::string>{std::string("keys/") + kMarker + ".txt"});
  EXPECT_EQ(e.Commands, std::vector<std::string>{std::string("aws --key ") + kMarker});
  EXPECT_EQ(s2->Source, "claude_code");

  // std::get cannot throw here: a failed or wrongly typed r would have given an empty list and
  // stopped at the size check.
  std::string json = Compact(std::get<SearchResponse>(*r));
  EXPECT_EQ(json.find(kSecret), std::string::npos) << json;
  // A hit without file paths or commands writes null, not [].
  EXPECT_NE(json.find(R"("citation":"s2:0-1","file_paths":null,"commands":null)"),
            std::string::npos)
      << json;
}

TEST_F(ServiceTest, SearchSessionsFilters) {
  struct Case {
    std::string args;
    std::vector<std::string> want_sessions;
    std::string want_error;
  };
  // A row with neither sessions nor an error expects success with no hits. The rows also fix
  // precedence: "source" beats "source_type", so the second finds s2, and when source and type are
  // both bad, the source is the one reported. "Codex" shows that source names ignore case.
  const Case cases[] = {
      {R"({"query":"deploy","source_type":"Codex"})", {"s1"}, ""},
      {R"({"query":"deploy","source":"claude_code","source_type":"codex"})", {"s2"}, ""},
      {R"({"query":"deploy","source":"nope"})", {}, "unknown source type \"nope\""},
      {R"({"query":"deploy","source":"nope","type":"bogus"})", {}, "unknown source type \"nope\""},
      {R"({"query":"deploy","chunk_type":"bogus"})", {}, "unknown chunk type \"bogus\""},
      {R"({"query":"deploy","risk":"severe"})", {}, "unknown risk level \"severe\""},
      {R"({"query":"deploy","chunk_type":"diff"})", {}, ""},
      {R"({"query":"deploy","from":"2026-02-01","to":"2026-01-01"})",
       {},
       "to date cannot be before from date"},
      {R"({"query":"deploy","from":"2026-1-1"})",
       {},
       "from: expected RFC3339 timestamp or YYYY-MM-DD date"},
      {R"({"query":"deploy","to":"soon"})",
       {},
       "to: expected RFC3339 timestamp or YYYY-MM-DD date"},
      // The date alone as an upper bound reaches the end of that day.
      {R"({"query":"deploy","source":"codex","to":"2026-01-02"})", {"s1"}, ""},
      {R"({"query":"deploy","from":"2026-01-03"})", {}, ""},
      {R"({"query":"deploy","account":"nobody"})", {}, ""},
      {R"({"query":"  "})", {}, "query is required"},
      // A pasted blob is refused at once.
      {R"({"query":")" + std::string(20000, 'a') + R"("})",
       {},
       "query is too long: 20000 bytes (at most 16384)"},
      {R"({})", {}, "query is required"},
  };
  for (const Case& c : cases) {
    auto r = Call("search_sessions", c.args);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.args;
      EXPECT_EQ(r.error().message(), c.want_error) << c.args;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message();
    std::vector<std::string> got;
    for (const auto& s : std::get<SearchResponse>(*r).Results) got.push_back(s.SessionID);
    // No row expects more than one session, so ranking cannot affect this comparison.
    EXPECT_EQ(got, c.want_sessions) << c.args;
  }
  // Repeats are searched once.
  auto sessions = [&](const std::string& args) {
    auto r = Call("search_sessions", args);
    std::vector<std::string> got;
    // A failure comes back as a list holding its message, so the comparison of two searches prints
    // the reason.
    if (!r.has_value()) return std::vector<std::string>{r.error().message()};
    for (const auto& s : std::get<SearchResponse>(*r).Results) got.push_back(s.SessionID);
    return got;
  };
  EXPECT_FALSE(sessions(R"({"query":"deploy"})").empty());
  EXPECT_EQ(sessions(R"({"query":"deploy deploy DEPLOY"})"), sessions(R"({"query":"deploy"})"));
}

// Naming an embedder adds a query vector to the search; both sessions must still be found.
TEST_F(ServiceTest, SearchSessionsWithTheDeterministicEmbedder) {
  env_["STROVIA_EMBEDDER"] = "deterministic";
  auto r = Call("search_sessions", R"({"query":"deploy"})");
  EXPECT_EQ(As<SearchResponse>(r).Results.size(), 2u);
}

TEST(ServiceEmptyArchiveTest, SearchOfAnEmptyArchiveIsAnEmptyArray) {
  sqlite::testing::TempDir dir;
  auto store = sqlite::testing::OpenOrDie(dir.path() + "/strovia.db");
  // The lookup answers "" for each name, so variables of the machine running the test have no
  // effect. The service only borrows the store; declared last, s is destroyed first, then the
  // store, then the directory.
  Service s{.Store = store.get(), .DataDir = dir.path(), .Env = [](const char*) {
              return std::string();
            }};
  auto r = s.Call(base::Context::Background(), "search_sessions", Args(R"({"query":"deploy"})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Compact(std::get<SearchResponse>(*r)), R"({"results":[]})");
}

TEST_F(ServiceTest, GetSessionChunkBudget) {
  schema::Session big = MakeSession("big");
  // Spaces only, to force the fallback to the source session id.
  big.Title = "  ";
  std::vector<schema::Chunk> chunks;
  // Two-digit ids sort as text in the same order as i. Each chunk covers the single message i, so
  // the first one is cited as "big:0-0".
  for (int i = 0; i < 30; ++i) {
    chunks.push_back(
        MakeChunk("big", fmt::format("big:c{:02}", i), fmt::format("part {} text", i), i, i));
  }
  // The secret goes into the first chunk because that one is returned even under the smallest
  // budget tested.
  chunks[0].Text = "token " + kSecretText;
  Import(big, chunks);

  struct Case {
    std::string args;
    size_t want_chunks;
  };
  // The rows fit one chunk per 400 tokens: 2000 gives 5 and 400 gives 1. At that rate 100000 would
  // allow 250, but 25 are expected although 30 are stored, so the count is capped. A value that is
  // not a number falls back to the default of 2000.
  const Case cases[] = {
      {R"({"id":"big"})", 5},
      {R"({"id":"big","max_tokens":2000})", 5},
      {R"({"id":"big","max_tokens":400})", 1},
      {R"({"id":"big","max_tokens":100000})", 25},
      {R"({"id":"big","max_tokens":"lots"})", 5},
  };
  for (const Case& c : cases) {
    auto r = Call("get_session", c.args);
    const auto& got = As<SessionResponse>(r);
    ASSERT_TRUE(got.Chunks.has_value()) << c.args;
    EXPECT_EQ(got.Chunks->size(), c.want_chunks) << c.args;
  }

  auto r = Call("get_session", R"({"id":"big","max_tokens":400})");
  const auto& got = As<SessionResponse>(r);
  EXPECT_EQ(got.SessionID, "big");
  EXPECT_EQ(got.Title, "src-big");  // blank title: the source session id
  EXPECT_EQ(got.Source, "codex");
  ASSERT_EQ(got.Chunks->size(), 1u);
  EXPECT_EQ((*got.Chunks)[0].ChunkID, "big:c00");
  EXPECT_EQ((*got.Chunks)[0].Text, std::string("token ") + kMarker);
  EXPECT_EQ((*got.Chunks)[0].Citation, "big:0-0");
  EXPECT_FALSE(got.Suggestions.empty());
  EXPECT_TRUE(got.Redacted);
}

TEST_F(ServiceTest, GetSessionFailures) {
  auto missing = Call("get_session", R"({"id":"nope"})");
  ASSERT_FALSE(missing);
  // Matched by error kind, so text added around the store's error does not break the test. The
  // blank id below is refused as an argument instead.
  EXPECT_TRUE(base::Is(missing.error(), sqlite::ErrNotFound)) << missing.error().message();
  auto blank = Call("get_session", R"({"id":" "})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "id is required");
}

TEST_F(ServiceTest, GetSessionRedactsTheTitleAndWritesEmptyChunksAsArray) {
  auto r = Call("get_session", R"({"id":"s1","max_tokens":1})");
  const auto& got = As<SessionResponse>(r);
  EXPECT_EQ(got.Title, std::string("deploy with ") + kMarker);
  // A session without chunks: the list must be present and written as [], not as null.
  schema::Session lone = MakeSession("lone");
  Import(lone);
  auto empty = Call("get_session", R"({"id":"lone"})");
  std::string json = Compact(As<SessionResponse>(empty));
  EXPECT_NE(json.find(R"("chunks":[])"), std::string::npos) << json;
}

TEST_F(ServiceTest, ContinuationPack) {
  auto r = Call("create_continuation_pack", R"({"query":"uploader deploy"})");
  const auto& pack = As<PackResponse>(r);
  // Only the chunk of s1 holds both "uploader" and "deploy"; s2 has just the second word and is
  // not cited.
  EXPECT_EQ(pack.Citations, std::vector<std::string>{"s1:3-7"});
  EXPECT_NE(pack.Markdown.find("s1:3-7"), std::string::npos) << pack.Markdown;
  EXPECT_EQ(pack.Markdown.find(kSecret), std::string::npos) << pack.Markdown;

  // The project filter is read from the names no schema advertises.
  auto none = Call("create_continuation_pack", R"({"query":"deploy","path":"/elsewhere"})");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), continuation::ErrNoLocalContext)) << none.error().message();
  auto missing = Call("create_continuation_pack", R"({"max_tokens":10})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "query is required");
}

// Risky events around the test clock (2026-01-02T10:00:00.5Z).
class RiskyEventsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const base::Time now = testing::Clock().Now();
    // Dates an event `ago` before the clock: e1 falls at 09:00:00.5 and e2 at 08:00:00.5 on
    // 2026-01-02, e3 at 10:00:00.5 on 2025-12-31.
    auto event = [&](std::string id, std::string risk, base::Duration ago) {
      schema::Event e = sqlite::testing::MakeEvent("r", std::move(id));
      e.Risk = std::move(risk);
      e.At = now.Add(-ago);
      return e;
    };
    schema::Event e1 = event("e1", "high", base::kHour);
    e1.Command = "curl -H " + kSecretText;
    // The spaces are deliberate: the number must be trimmed before it becomes the citation
    // "r:7-7".
    e1.Metadata = {{"message_seq", " 7 "}};
    e1.Text = "surrounding text that is never returned";
    schema::Event e2 = event("e2", "medium", 2 * base::kHour);
    // An empty command is left out of the JSON, which the exact text check on e2 relies on.
    e2.Command = "";
    e2.FilePath = "conf/" + kSecretText;
    e2.Metadata = {{"message_seq", "  "}};
    schema::Event e3 = event("e3", "critical", 48 * base::kHour);
    // The newest event, so it would head each list if the risk floor did not hold it back.
    schema::Event low = event("e4", "low", 0);
    Import(MakeSession("r"), {}, {e1, e2, e3, low});
  }

  std::vector<std::string> Ids(std::string_view args) {
    auto r = Call("find_risky_events", args);
    std::vector<std::string> ids;
    // Keeps the order returned, so comparing ids also checks newest first.
    for (const RiskEvent& e : As<RiskEventsResponse>(r).Events) ids.push_back(e.EventID);
    return ids;
  }
};

TEST_F(RiskyEventsTest, BoundsAndLimit) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Ids("{}"), (V{"e1", "e2", "e3"}));
  // since wins over from, which is then not even read.
  EXPECT_EQ(Ids(R"({"since":"24h","from":"garbage"})"), (V{"e1", "e2"}));
  // The bound is 08:30:00.5, between e2 and e1.
  EXPECT_EQ(Ids(R"({"since":"90m"})"), (V{"e1"}));
  // A bare date starts at midnight, which leaves out e3 from the day before.
  EXPECT_EQ(Ids(R"({"from":"2026-01-01"})"), (V{"e1", "e2"}));
  EXPECT_EQ(Ids(R"({"limit":1})"), (V{"e1"}));

  // A negative duration and unreadable text get the same message.
  for (const char* args : {R"({"since":"-1h"})", R"({"since":"a day"})"}) {
    auto r = Call("find_risky_events", args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), "since must be a positive duration");
  }
  auto bad_from = Call("find_risky_events", R"({"from":"yesterday"})");
  ASSERT_FALSE(bad_from);
  EXPECT_EQ(bad_from.error().message(), "from: expected RFC3339 timestamp or YYYY-MM-DD date");
}

TEST_F(RiskyEventsTest, EventsAreCitedAndRedactedWithoutTheirText) {
  auto r = Call("find_risky_events", R"({"since":"24h"})");
  const auto& got = As<RiskEventsResponse>(r);
  ASSERT_EQ(got.Events.size(), 2u);
  const RiskEvent& e1 = got.Events[0];
  EXPECT_EQ(e1.SessionID, "r");
  EXPECT_EQ(e1.Type, "shell_command");
  EXPECT_EQ(e1.Risk, "high");
  EXPECT_EQ(e1.Command, std::string("curl -H ") + kMarker);
  // One hour before the clock's 10:00:00.5; the fraction is kept without trailing zeros.
  EXPECT_EQ(e1.At, "2026-01-02T09:00:00.5Z");
  EXPECT_EQ(e1.Citation, "r:7-7");
  const RiskEvent& e2 = got.Events[1];
  EXPECT_EQ(e2.FilePath, std::string("conf/") + kMarker);
  EXPECT_EQ(e2.Citation, "r:event:e2");  // a blank message_seq does not cite a range

  std::string json = Compact(got);
  EXPECT_EQ(json.find(kSecret), std::string::npos) << json;
  // A word from e1's Text, which must not leave with the event.
  EXPECT_EQ(json.find("surrounding"), std::string::npos) << json;
  // "file_path" directly after "risk" proves that the empty command was omitted rather than
  // written as "".
  EXPECT_NE(
      json.find(
          R"({"session_id":"r","event_id":"e2","type":"shell_command","risk":"medium","file_path":)"),
      std::string::npos)
      << json;
}

// A fake Responses API that records request bodies and answers with `reply`.
class FakeModel {
 public:
  // The route is registered before the server starts. The base ends in "/v1", so the client has to
  // add only "/responses". The handler captures this; the mutex member already keeps the object
  // from being copied or moved.
  FakeModel() {
    fake_.server().Post("/v1/responses", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(r.body);
      w.set_content(reply_, "application/json");
    });
    base_ = fake_.Start() + "/v1";
  }
  // The model's structured answer, wrapped as the API returns it.
  void Answer(const std::string& structured) {
    // The answer is JSON carried inside a JSON string, so its quotes must be escaped: {"a":1} is
    // sent as {"output_text":"{\"a\":1}"}.
    std::string quoted;
    json::AppendQuoted(quoted, structured);
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = "{\"output_text\":" + quoted + "}";
  }
  std::vector<std::string> bodies() {
    // Returns a copy made under the lock, so the test can inspect it while the server is still
    // running.
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  // Needs no lock, because base_ is set only in the constructor.
  const std::string& base() const { return base_; }

 private:
  http::testing::FakeServer fake_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string reply_ = "{}";
  std::string base_;
};

TEST_F(ServiceTest, AskWithoutMatchingContextIsInsufficient) {
  // Three ways to find nothing: no match for the question, a "query" that is searched in its
  // place, and a session filter that excludes the matches. The message quotes the question, not
  // the query.
  for (const char* args :
       {R"({"question":"what about zebras?"})", R"({"question":"ignored","query":"zebras"})",
        R"({"question":"deploy","session_id":"other"})"}) {
    auto r = Call("ask", args);
    const auto& got = As<AskResponse>(r);
    EXPECT_TRUE(got.InsufficientContext) << args;
    EXPECT_EQ(got.Markdown, "Insufficient local context for " + base::Quote(got.Question) + ".");
    std::string json = Compact(got);
    EXPECT_NE(json.find(R"("citations":null,"context":null,"insufficient_context":true)"),
              std::string::npos)
        << json;
  }
  // A query alone does not stand in for the question.
  auto missing = Call("ask", R"({"query":"deploy"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "question is required");
}

TEST_F(ServiceTest, AskOfflineWithoutAnAPIKey) {
  // A third chunk with "deploy", so the answer counts three items: one each from s1, s2 and s3.
  Import(MakeSession("s3"), {MakeChunk("s3", "s3:c1", "deploy again later", 2, 2)});
  FakeModel model;  // must never be called
  // Only the address is set, not a key. A request sent by mistake would reach the fake and show up
  // in its bodies.
  env_["STROVIA_OPENAI_BASE_URL"] = model.base();

  auto r = Call("ask", R"({"question":"How do we deploy?","query":"deploy"})");
  const auto& got = As<AskResponse>(r);
  EXPECT_FALSE(got.InsufficientContext);
  ASSERT_TRUE(got.Citations && got.Context);
  ASSERT_EQ(got.Citations->size(), 3u);
  std::vector<std::string> context_citations;
  for (const SearchResult& c : *got.Context) context_citations.push_back(c.Citation);
  // Citations must follow the context items one for one, in the same order.
  EXPECT_EQ(*got.Citations, context_citations);
  EXPECT_EQ(got.Markdown,
            "Found 3 redacted local context item(s). Use the cited snippets to answer this "
            "question offline: " +
                base::Join(*got.Citations, ", "));
  EXPECT_EQ(Compact(got).find(kSecret), std::string::npos);
  EXPECT_TRUE(model.bodies().empty());

  // Only the named session's hits remain.
  auto one = Call("ask", R"({"question":"deploy","session_id":"s1"})");
  EXPECT_EQ(As<AskResponse>(one).Citations, std::vector<std::string>{"s1:3-7"});
}

TEST_F(ServiceTest, AskPutsRedactedContextToTheModel) {
  FakeModel model;
  // The cited range is that of the only context item, so it comes back as "s1:3-7".
  model.Answer(
      R"({"answer":"Use the uploader.","citations":[{"session_id":"s1","msg_start":3,"msg_end":7}],"insufficient_context":false})");
  env_["STROVIA_OPENAI_API_KEY"] = "sk-test-key";
  env_["STROVIA_OPENAI_BASE_URL"] = model.base();

  auto r =
      Call("ask",
           R"({"question":"How does the uploader deploy?","session_id":"s1","query":"uploader"})");
  const auto& got = As<AskResponse>(r);
  EXPECT_EQ(got.Question, "How does the uploader deploy?");
  EXPECT_EQ(got.Markdown, "Use the uploader.");
  EXPECT_EQ(got.Citations, std::vector<std::string>{"s1:3-7"});
  ASSERT_TRUE(got.Context.has_value());
  ASSERT_EQ(got.Context->size(), 1u);
  EXPECT_FALSE(got.InsufficientContext);

  std::vector<std::string> bodies = model.bodies();
  // Exactly one request: neither skipped nor repeated.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].find(kSecret), std::string::npos);
  // The absence of the secret would also hold for a body without any context; finding the marker
  // proves that the redacted chunk was really sent.
  EXPECT_NE(bodies[0].find("REDACTED:aws_access_key"), std::string::npos);
}

}  // namespace
}  // namespace strovia::mcp
