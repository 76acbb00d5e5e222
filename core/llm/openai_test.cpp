/*
 * Runs the answer model client against HTTP servers in the same process and checks both what it
 * sends and how it reads replies. FakeModel plays the API: a test scripts replies, calls Ask on a
 * provider pointed at the fake's base URL, then inspects the recorded requests. Structured and
 * Text build the two nested JSON layers of a normal reply. Other tests cover configuration from a
 * supplied lookup, the URL check on its own, and servers that redirect or break off. Request
 * counts matter throughout, since they show whether a retry took place.
 */
#include "core/llm/openai.h"
#include "core/llm/endpoint.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/http/http_testing.h"
#include "core/base/json/json.h"
#include "core/base/text.h"

namespace strovia::llm {
namespace {

// Long and distinctive, so that finding it in an error text cannot be a coincidence.
const std::string kKey = "sk-test-secret-key-0123456789";

// Returns the text as a JSON string, with its quotes and escapes, ready to paste into a hand-built
// body.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// The JSON object the model is asked to write.
std::string Structured(std::string_view answer, const std::vector<Citation>& citations,
                       bool insufficient = false) {
  // Structured("fine", {{"s", 1, 1}}) gives
  // {"answer":"fine","citations":[{"session_id":"s","msg_start":1,"msg_end":1}],"insufficient_context":false}.
  // Doubled braces in the formats below stand for single ones, and fmt prints a bool as true or
  // false, which is also its JSON form.
  std::string out = "{\"answer\":" + Quoted(answer) + ",\"citations\":[";
  for (size_t i = 0; i < citations.size(); ++i) {
    if (i > 0) out += ",";
    out += fmt::format("{{\"session_id\":{},\"msg_start\":{},\"msg_end\":{}}}",
                       Quoted(citations[i].SessionID), citations[i].MsgStart, citations[i].MsgEnd);
  }
  out += fmt::format("],\"insufficient_context\":{}}}", insufficient);
  return out;
}

// A fake Responses API on 127.0.0.1 that answers from a script.
class FakeModel {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  // What the client sent, limited to the parts the tests look at.
  struct Received {
    std::string authorization, content_type, body;
  };

  // The route is registered before the server starts, and a constructor body runs after the
  // members are built, so the handler finds the queue and the mutex ready.
  FakeModel() {
    fake_.server().Post("/v1/responses", [this](const httplib::Request& r, httplib::Response& w) {
      // The handler runs on a server thread while the test uses Script and received, so all three
      // take the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(
          {r.get_header_value("Authorization"), r.get_header_value("Content-Type"), r.body});
      // Sent when the script has run out. A request too many is still recorded and gets a 500, so
      // it shows up both in the count and as a failed call.
      Reply reply{500, "no reply scripted"};
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
      w.status = reply.status;
      w.set_content(reply.body, "application/json");
    });
    base_ = fake_.Start() + "/v1";
  }

  // Quotes the structured answer a second time: the API carries the model's JSON as a string
  // inside its own JSON.
  static Reply Text(std::string structured) {
    return {200, "{\"output_text\":" + Quoted(structured) + "}"};
  }
  // Starts a fresh round: unused replies from the last script are replaced and the record is
  // emptied, so request counts apply to this script alone.
  void Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.assign(replies.begin(), replies.end());
    received_.clear();
  }
  // Returns a copy made under the lock, so the test can read it without holding the mutex.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // Needs no lock, as it is set once in the constructor and not changed after that.
  const std::string& base() const { return base_; }

 private:
  http::testing::FakeServer fake_;
  std::string base_;
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Received> received_;
};

// Uses EXPECT because ASSERT works only in functions that return void. The model name is fixed, so
// the request test can look for it.
OpenAIProvider MustProvider(const std::string& base) {
  auto p = NewOpenAIProvider(kKey, "test-model", base);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Checks precedence, trimming and defaults. The lone slash case matters because trimming it leaves
// an empty URL, which must then become the default and not stay empty.
TEST(ConfigFromEnvTest, ReadsKeyModelAndBaseURL) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    Config want;
  } cases[] = {
      {"first key wins, trimmed",
       {{"STROVIA_OPENAI_API_KEY", " sk-a "}, {"OPENAI_API_KEY", "sk-b"}},
       {"sk-a", "gpt-5", "https://api.openai.com/v1"}},
      {"blank first key falls back",
       {{"STROVIA_OPENAI_API_KEY", "   "}, {"OPENAI_API_KEY", "\tsk-b\n"}},
       {"sk-b", "gpt-5", "https://api.openai.com/v1"}},
      {"model and base URL trimmed, every trailing slash dropped",
       {{"OPENAI_API_KEY", "k"},
        {"STROVIA_ASK_MODEL", " gpt-x "},
        {"STROVIA_OPENAI_BASE_URL", " http://127.0.0.1:9/v1/// "}},
       {"k", "gpt-x", "http://127.0.0.1:9/v1"}},
      {"a lone slash is the default",
       {{"OPENAI_API_KEY", "k"}, {"STROVIA_OPENAI_BASE_URL", "/"}},
       {"k", "gpt-5", "https://api.openai.com/v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Stands in for the process environment, so the tests neither depend on nor change real
    // variables. An unset name gives "", as the overload requires.
    auto got = ConfigFromEnv([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->APIKey, c.want.APIKey);
    EXPECT_EQ(got->Model, c.want.Model);
    EXPECT_EQ(got->BaseURL, c.want.BaseURL);
  }
}

// Every lookup returns a blank, so neither key is usable. Comparing the complete set of names
// shows that the model and base URL variables were not asked for.
TEST(ConfigFromEnvTest, WithoutAKeyFailsAndReadsNothingElse) {
  std::set<std::string> asked;
  auto got = ConfigFromEnv([&](const char* name) {
    asked.insert(name);
    return std::string(" ");
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrMissingAPIKey));
  EXPECT_EQ(got.error().message(), "OPENAI_API_KEY or STROVIA_OPENAI_API_KEY is required for ask");
  EXPECT_EQ(asked, (std::set<std::string>{"STROVIA_OPENAI_API_KEY", "OPENAI_API_KEY"}));
}

// Unlike ConfigFromEnv, this constructor function keeps blanks around a key or model: " k " and "
// m " come back unchanged, while a model of only a tab becomes the default.
TEST(NewOpenAIProviderTest, AppliesDefaultsAndKeepsGivenValues) {
  struct Case {
    std::string key, model, base;
    Config want;
  } cases[] = {
      {" k ", "", "", {" k ", "gpt-5", "https://api.openai.com/v1"}},
      {"k", " m ", "  ", {"k", " m ", "https://api.openai.com/v1"}},
      {"k", "\t", "http://h/v1//", {"k", "gpt-5", "http://h/v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "|" + c.model + "|" + c.base);
    auto p = NewOpenAIProvider(c.key, c.model, c.base);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->config().APIKey, c.want.APIKey);
    EXPECT_EQ(p->config().Model, c.want.Model);
    EXPECT_EQ(p->config().BaseURL, c.want.BaseURL);
  }
  // The key is checked first, so a given model does not help a blank one.
  for (std::string blank : {"", "  ", "\n"}) {
    auto p = NewOpenAIProvider(blank, "m", "");
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(base::Is(p.error(), ErrMissingAPIKey));
  }
}

TEST(OpenAIProviderTest, SendsTheResponsesRequestAndReadsTheAnswer) {
  FakeModel model;
  // The answer and session id carry surrounding blanks, so the expectations below also prove that
  // both are trimmed.
  model.Script({FakeModel::Text(Structured("  The build broke.\n", {{" s1 ", 2, 4}}))});
  // The fake serves only one path below its base URL. Had the extra slashes stayed, the request
  // would miss that route.
  OpenAIProvider p = MustProvider(model.base() + "///");
  // With no context citations the answer is not validated, so citing s1 here needs no scope.
  Prompt prompt{.Question = "Why?", .Context = "ctx line\n", .Session = {}, .ContextCitations = {}};
  auto got = p.Ask(base::Context::Background(), prompt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Markdown, "The build broke.");
  EXPECT_EQ(got->Citations, (std::vector<Citation>{{"s1", 2, 4}}));
  EXPECT_FALSE(got->InsufficientContext);

  auto received = model.received();
  ASSERT_EQ(received.size(), 1u);
  // Compared without printing: the key stays out of test output too.
  EXPECT_TRUE(received[0].authorization == "Bearer " + kKey);
  EXPECT_EQ(received[0].content_type, "application/json");
  auto doc = json::Parse(received[0].body);
  ASSERT_TRUE(doc.has_value());
  json::Value r = doc->root();
  EXPECT_EQ(r.Find("model").String(), "test-model");
  EXPECT_EQ(r.Find("store").AsBool(), false);
  EXPECT_EQ(r.Find("max_output_tokens").AsInt64(), 1200);
  json::Value input = r.Find("input");
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input.At(0).Find("role").String(), "developer");
  // Equality, not a prefix match: the first attempt must not carry the sentence about a failed
  // earlier output.
  EXPECT_EQ(input.At(0).Find("content").String(),
            "You are Strovia's local archive answerer. Answer only from the supplied redacted "
            "context. Every factual claim must be supported by one or more supplied Strovia "
            "message-range citations. If the context is insufficient, set "
            "insufficient_context=true and put a short refusal in answer. Never reveal or "
            "reconstruct secrets. Return only the requested JSON object.");
  EXPECT_EQ(input.At(1).Find("role").String(), "user");
  EXPECT_EQ(input.At(1).Find("content").String(),
            "Question:\nWhy?\n\nRedacted Strovia context:\nctx line\n");
  // The Responses API takes the schema under text.format, so the nesting is checked along with the
  // values.
  json::Value format = r.Find("text").Find("format");
  EXPECT_EQ(format.Find("type").String(), "json_schema");
  EXPECT_EQ(format.Find("name").String(), "strovia_grounded_answer");
  EXPECT_EQ(format.Find("description").String(),
            "A grounded Strovia archive answer with message-range citations.");
  EXPECT_EQ(format.Find("strict").AsBool(), true);
  // The schema compared as a value, independent of member order.
  auto want_schema = json::Parse(R"({
    "type": "object", "additionalProperties": false,
    "required": ["answer", "citations", "insufficient_context"],
    "properties": {
      "answer": {"type": "string", "description": "Markdown answer or a concise refusal."},
      "insufficient_context": {"type": "boolean",
        "description": "True when the supplied context is insufficient to answer safely."},
      "citations": {"type": "array", "items": {
        "type": "object", "additionalProperties": false,
        "required": ["session_id", "msg_start", "msg_end"],
        "properties": {"session_id": {"type": "string"}, "msg_start": {"type": "integer"},
                       "msg_end": {"type": "integer"}}}}}})");
  ASSERT_TRUE(want_schema.has_value());
  // Converting both sides to nodes compares the JSON structure, so spacing and member order in the
  // client's literal may change freely.
  EXPECT_EQ(json::Node::FromValue(format.Find("schema")),
            json::Node::FromValue(want_schema->root()));
}

// Feeds one reply per case through Ask. The oversized one has more than 4 MiB of padding after a
// good output_text, so reading stops inside the padding and the unfinished JSON fails to decode,
// although the answer itself had arrived.
TEST(OpenAIProviderTest, DecodesRepliesOfEveryShape) {
  const std::string ok = Structured("fine", {{"s", 1, 1}});
  // Cut in the middle, neither half is valid JSON, so the case using them succeeds only if the
  // parts are joined in order with nothing between them.
  const std::string half1 = ok.substr(0, ok.size() / 2), half2 = ok.substr(ok.size() / 2);
  struct Case {
    std::string label;
    FakeModel::Reply reply;
    std::string want_markdown;  // when the call succeeds
    bool want_insufficient = false;
    // Empty means the call must succeed. The initializer lets successful cases leave the field
    // out.
    std::string want_error{};  // prefix of the error text, when it fails
  } cases[] = {
      {"output_text", FakeModel::Text(ok), "fine"},
      {"null error", {200, "{\"error\":null,\"output_text\":" + Quoted(ok) + "}"}, "fine"},
      {"error beside output",
       {200, "{\"error\":{\"message\":\"boom\"},\"output_text\":" + Quoted(ok) + "}"},
       "",
       false,
       "OpenAI error: boom"},
      {"empty error",
       {200, "{\"error\":{},\"output_text\":" + Quoted(ok) + "}"},
       "",
       false,
       "OpenAI error: "},
      {"two halves joined",
       {200,
        "{\"output_text\":\" \",\"output\":[{\"type\":\"message\",\"content\":["
        "{\"type\":\"output_text\",\"text\":" +
            Quoted(half1) +
            "},"
            "{\"type\":\"output_text\",\"text\":" +
            Quoted(half2) + "}]}]}"},
       "fine"},
      {"untyped item and part count",
       {200, "{\"output\":[{\"content\":[{\"text\":" + Quoted(ok) + "}]}]}"},
       "fine"},
      {"refusal ends decoding",
       {200,
        "{\"output\":[{\"type\":\"message\",\"content\":["
        "{\"type\":\"refusal\",\"refusal\":\" I cannot. \"},"
        "{\"type\":\"output_text\",\"text\":" +
            Quoted(ok) + "}]}]}"},
       " I cannot. ",
       true},
      {"blank refusal skipped",
       {200,
        "{\"output\":[{\"type\":\"message\",\"content\":["
        "{\"type\":\"refusal\",\"refusal\":\"  \"},"
        "{\"type\":\"annotation\",\"text\":\"x\"},"
        "{\"type\":\"output_text\",\"text\":" +
            Quoted(ok) + "}]}]}"},
       "fine"},
      {"other item types skipped whole",
       {200,
        "{\"output\":[{\"type\":\"reasoning\",\"content\":[{\"type\":\"output_text\",\"text\":" +
            Quoted(ok) + "}]}]}"},
       "",
       false,
       "OpenAI response had no output text"},
      {"blank output",
       {200, "{\"output_text\":\"  \\n\"}"},
       "",
       false,
       "OpenAI response had no output text"},
      {"body not JSON", {200, "<html>"}, "", false, "decode OpenAI response: "},
      {"output not JSON", FakeModel::Text("Sure! The answer is 4."), "", false,
       "decode structured answer: "},
      {"citation of the wrong type",
       FakeModel::Text(
           R"({"answer":"a","citations":[{"session_id":"s","msg_start":"1","msg_end":2}],"insufficient_context":false})"),
       "", false, "decode structured answer: "},
      {"reply cut at 4 MiB",
       {200, "{\"output_text\":" + Quoted(ok) + ",\"pad\":\"" + std::string(kMaxReplyBytes, 'x') +
                 "\"}"},
       "",
       false,
       "decode OpenAI response: "},
  };
  // One server and one provider serve all the cases; Script resets the fake before each.
  FakeModel model;
  OpenAIProvider p = MustProvider(model.base());
  Prompt prompt{.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model.Script({c.reply});
    auto got = p.Ask(base::Context::Background(), prompt);
    // Holds for failures too: a reply that cannot be decoded is not asked for again.
    EXPECT_EQ(model.received().size(), 1u);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Markdown, c.want_markdown);
      EXPECT_EQ(got->InsufficientContext, c.want_insufficient);
      if (c.want_insufficient) {
        // A refusal carries no citations, even when an output_text part with some follows it.
        EXPECT_TRUE(got->Citations.empty());
      }
    } else {
      ASSERT_FALSE(got.has_value());
      // rfind with position 0 matches only at the start, which makes this a prefix test.
      EXPECT_EQ(got.error().message().rfind(c.want_error, 0), 0u) << got.error().message();
      // An expectation that ends in a blank leaves the rest of the message open, such as the JSON
      // parser's own words; the others must match in full.
      if (c.want_error.back() != ' ') {
        EXPECT_EQ(got.error().message(), c.want_error);
      }
    }
  }
}

// Covers the choice of detail text and the removal of the key from it. In the 502 case the numeric
// code keeps the error record from decoding, so the raw body is shown; the 200 case takes the
// other route, through the decoder of successful replies.
TEST(OpenAIProviderTest, FailedStatusNamesTheAPIsMessageOrTheBody) {
  struct Case {
    FakeModel::Reply reply;
    std::string want;
  } cases[] = {
      {{401,
        R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})"},
       "OpenAI responses API returned 401: Incorrect API key provided"},
      {{401, "  not json\n"}, "OpenAI responses API returned 401: not json"},
      {{500, R"( {"error":{"message":""}} )"},
       R"(OpenAI responses API returned 500: {"error":{"message":""}})"},
      {{502, R"({"error":{"message":"upstream","code":7}})"},
       R"(OpenAI responses API returned 502: {"error":{"message":"upstream","code":7}})"},
      // A server that echoes the request must not put the key into the error.
      {{400, "{\"error\":{\"message\":\"bad header Bearer " + kKey + "\"}}"},
       "OpenAI responses API returned 400: bad header Bearer [REDACTED:openai_key]"},
      {{403, "echo: Authorization: Bearer " + kKey},
       "OpenAI responses API returned 403: echo: Authorization: Bearer [REDACTED:openai_key]"},
      {{200, "{\"error\":{\"message\":\"key " + kKey + " revoked\"}}"},
       "OpenAI error: key [REDACTED:openai_key] revoked"},
  };
  FakeModel model;
  OpenAIProvider p = MustProvider(model.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    model.Script({c.reply});
    // A scope is given, so a retry would be possible in principle. The single request counted
    // below shows that a failed call is not repeated.
    auto got =
        p.Ask(base::Context::Background(),
              {.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {{"s", 1, 9}}});
    ASSERT_FALSE(got.has_value());
    // Comes before the full comparison and stops the test on a hit: this check prints only a
    // position, whereas the next one would print the message with the key in it.
    ASSERT_EQ(got.error().message().find(kKey), std::string::npos);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(model.received().size(), 1u);
  }
}

// Answers to prompts with context citations are checked between attempts.
TEST(OpenAIProviderTest, RetriesOnceWhenCitationsLeaveTheContext) {
  // Messages 1 to 10 of session s1 may be cited. The first bad answer cites 8 to 12 and runs past
  // the end; the second stays within the numbers but names session s2.
  const std::vector<Citation> scope = {{"s1", 1, 10}};
  const auto in = FakeModel::Text(Structured("in scope", {{"s1", 2, 4}}));
  const auto out1 = FakeModel::Text(Structured("first", {{"s1", 8, 12}}));
  const auto out2 = FakeModel::Text(Structured("second", {{"s2", 2, 4}}));
  // Its citation has an unknown session and a range that runs backwards, so it would fail
  // validation. It is returned all the same, because an answer marked insufficient is not checked.
  const auto unsure = FakeModel::Text(Structured("not enough", {{"zz", 5, 1}}, true));
  // One suffix serves all the cases with two requests, since each of them starts with the same bad
  // answer, s1:8-12.
  const std::string suffix =
      "\nPrevious output failed Strovia citation validation: citation s1:8-12 is outside scope. "
      "Retry with valid in-scope citations or mark insufficient_context=true.";
  struct Case {
    std::string label;
    std::vector<FakeModel::Reply> replies;
    std::vector<Citation> scope;
    // Two requests mean that the first answer failed validation; one means that it was accepted or
    // not checked.
    size_t want_requests;
    std::string want_markdown;  // empty: the call fails
    bool want_insufficient;
    size_t want_citations;  // answers returned unchecked keep theirs
  } cases[] = {
      {"out of scope twice",
       {out1, out2},
       scope,
       2,
       "I do not have enough grounded Strovia context to answer safely. Citation validation "
       "failed: citation s2:2-4 is outside scope",
       true,
       0},
      {"second answer good", {out1, in}, scope, 2, "in scope", false, 1},
      {"second answer insufficient", {out1, unsure}, scope, 2, "not enough", true, 1},
      {"first answer insufficient", {unsure}, scope, 1, "not enough", true, 1},
      {"first answer good", {in}, scope, 1, "in scope", false, 1},
      {"no context citations: no check", {out1}, {}, 1, "first", false, 1},
      {"second request fails", {out1, {500, "down"}}, scope, 2, "", false, 0},
  };
  FakeModel model;
  OpenAIProvider p = MustProvider(model.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model.Script(c.replies);
    auto got = p.Ask(base::Context::Background(),
                     {.Question = "q", .Context = "c", .Session = {}, .ContextCitations = c.scope});
    auto received = model.received();
    ASSERT_EQ(received.size(), c.want_requests);
    // Only the second request may quote the failure, so its developer message must end with the
    // retry sentence.
    if (c.want_requests == 2) {
      auto doc = json::Parse(received[1].body);
      ASSERT_TRUE(doc.has_value());
      std::string_view instruction = doc->root().Find("input").At(0).Find("content").String();
      EXPECT_TRUE(base::HasSuffix(instruction, suffix)) << instruction;
    }
    // Failure of the second request ends the call with that error. The first answer, already found
    // out of scope, is not used as a substitute.
    if (c.want_markdown.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "OpenAI responses API returned 500: down");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Markdown, c.want_markdown);
    EXPECT_EQ(got->InsufficientContext, c.want_insufficient);
    // The fixed refusal has no citations, while answers from the model keep theirs, including the
    // unchecked ones.
    EXPECT_EQ(got->Citations.size(), c.want_citations);
  }
}

TEST(OpenAIProviderTest, RequestAndTransportFailures) {
  FakeModel model;
  Prompt prompt{.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {}};

  // Creating the provider succeeds with each of these, and the URL is refused only when Ask builds
  // a request. The last one fails because its leading blank is kept.
  for (std::string bad : {"ftp://127.0.0.1/v1", "not a url", " http://127.0.0.1/v1"}) {
    SCOPED_TRACE(bad);
    auto p = NewOpenAIProvider(kKey, "", bad);
    ASSERT_TRUE(p.has_value());
    auto got = p->Ask(base::Context::Background(), prompt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind("create OpenAI request: ", 0), 0u)
        << got.error().message();
  }

  OpenAIProvider p = MustProvider(model.base());
  base::Context done = base::Context::Background().WithCancel();
  // Cancelled before the call starts, so the outcome does not depend on timing.
  done.Cancel();
  auto got = p.Ask(done, prompt);
  ASSERT_FALSE(got.has_value());
  // The cause must survive the added prefix, so that callers can still recognise a cancelled call
  // by its error.
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(got.error().message().rfind("call OpenAI responses API: ", 0), 0u)
      << got.error().message();
  // The cancelled call must end before any request reaches the server.
  EXPECT_EQ(model.received().size(), 0u);
}

// The key goes out in the clear over http, so plain http is refused unless
// the model server is on this machine; nothing at all is sent then.
TEST(OpenAIProviderTest, PlainHttpOnlyToALoopbackHost) {
  FakeModel model;
  // Two replies for the two loopback hosts below. The refused call comes first and must use up
  // neither.
  model.Script(
      {FakeModel::Text(Structured("ok", {}, false)), FakeModel::Text(Structured("ok", {}, false))});
  Prompt prompt{.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {}};
  // The last colon of the base URL stands before the port, so the rest is the port with its path.
  // Changing the host in front of it aims at the same server.
  const std::string port = model.base().substr(model.base().rfind(':') + 1);  // "<port>/v1"

  // 0.0.0.0 reaches the fake server on this machine, yet names no loopback host.
  auto p = NewOpenAIProvider(kKey, "", "http://0.0.0.0:" + port);
  ASSERT_TRUE(p.has_value());
  auto refused = p->Ask(base::Context::Background(), prompt);
  ASSERT_FALSE(refused.has_value());
  // The message repeats the full request URL, with "/responses" already added, because the check
  // runs on the finished request.
  EXPECT_EQ(refused.error().message(),
            "create OpenAI request: plain http is allowed only to a loopback host: "
            "http://0.0.0.0:" +
                port + "/responses");
  EXPECT_TRUE(model.received().empty()) << "the key was sent";

  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto local = NewOpenAIProvider(kKey, "", "http://" + host + ":" + port);
    ASSERT_TRUE(local.has_value());
    auto got = local->Ask(base::Context::Background(), prompt);
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  // Counts the whole test: one request for each loopback name and none from the refused call.
  EXPECT_EQ(model.received().size(), 2u);
}

// Tests the URL check without sending anything. The scheme and host are read without regard to
// case, and IPv6 and IPv4-mapped loopback forms count as local.
TEST(AnswerModelURLTest, HttpsAnywherePlainHttpOnlyToLoopback) {
  struct Case {
    std::string url;
    bool ok;
  };
  // What decides is the host a client would really connect to. A name that merely begins with a
  // loopback name is another host; text before "@" is user information; and "#" starts the
  // fragment, so what follows it is not the host either.
  const Case cases[] = {
      {"https://api.openai.com/v1/responses", true},
      {"https://10.0.0.5:8443/v1/responses", true},
      {"http://127.0.0.1:11434/v1/responses", true},
      {"http://127.9.8.7/v1/responses", true},
      {"http://LOCALHOST:8080/responses", true},
      {"http://[::1]:8080/responses", true},
      {"http://[::ffff:127.0.0.1]/responses", true},
      {"http://api.openai.com/v1/responses", false},
      {"HTTP://192.168.1.20:8080/v1/responses", false},
      {"http://[::2]/responses", false},
      {"http://localhost.example.com/responses", false},
      {"http://127.0.0.1.example.com/responses", false},
      {"http://127.0.0.1@evil.example/responses", false},
      {"http://evil.example#@127.0.0.1/responses", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Status st = CheckAnswerModelURL(c.url);
    // The message is printed only for a failed status, as a successful one has no error to read.
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
  }
}

// A redirect could carry the key to another address: it is never followed.
TEST(OpenAIProviderTest, ARedirectIsNeverFollowed) {
  http::testing::FakeServer fake;
  // Changed on a server thread and read by the test, hence atomic.
  std::atomic<int> elsewhere{0};
  std::string base;
  // The handler holds base by reference and reads it only when a request comes in, by which time
  // Start has filled it.
  fake.server().Post("/v1/responses", [&](const httplib::Request&, httplib::Response& w) {
    // Status 307 asks the client to repeat the same method and body at the new address, so a
    // client that followed it would reach the second route and be counted.
    w.status = 307;
    w.set_header("Location", base + "/other/responses");
  });
  fake.server().Post("/other/responses", [&](const httplib::Request&, httplib::Response& w) {
    ++elsewhere;
    w.set_content(R"({"output_text":"{}"})", "application/json");
  });
  base = fake.Start();
  OpenAIProvider p = MustProvider(base + "/v1");
  Prompt prompt{.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {}};
  auto got = p.Ask(base::Context::Background(), prompt);
  ASSERT_FALSE(got.has_value());
  // The redirect is reported like any other status outside 200 to 299.
  EXPECT_EQ(got.error().message().rfind("OpenAI responses API returned 307", 0), 0u)
      << got.error().message();
  EXPECT_EQ(elsewhere.load(), 0);
}

// Separates a reply that breaks off from one that arrives whole but malformed: this must be a read
// failure, not a decode failure.
TEST(OpenAIProviderTest, ABodyCutShortIsAReadFailure) {
  http::testing::FakeServer fake;
  fake.server().Post("/v1/responses", [](const httplib::Request&, httplib::Response& w) {
    // Announces a body of 100 bytes. The provider writes five and returns false when asked for
    // more, which ends the transfer early, so the client sees fewer bytes than it was promised.
    w.set_content_provider(100, "application/json",
                           [](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset > 0) return false;
                             sink.write("{\"out", 5);
                             return true;
                           });
  });
  OpenAIProvider p = MustProvider(fake.Start() + "/v1");
  auto got = p.Ask(base::Context::Background(),
                   {.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("read OpenAI response: ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace strovia::llm
