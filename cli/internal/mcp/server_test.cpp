/*
 * Feeds whole inputs to Serve through string streams and compares what comes out, mostly byte for
 * byte. ServeLines runs one server from start to end of input, Lines splits its output, and Error
 * and Initialized build the expected response lines. The ServeTest cases use a Service without a
 * store, enough for protocol handling and early failures; the ServeArchiveTest cases run tools
 * against a filled archive. Because the comparisons cover key order and number text, a change in
 * how responses are encoded shows up here first.
 */
#include "cli/internal/mcp/server.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/mcp/mcp_testing.h"
#include "core/base/text.h"

namespace strovia::mcp {
namespace {

// out holds what was written up to the end of the run, also when status is an error, so tests can
// check which requests were answered before a failure.
struct Served {
  base::Status status;
  std::string out;
};

// The input is passed on unchanged: callers add the line feeds themselves, which lets them test a
// last line without one.
Served ServeLines(const Service& service, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  base::Status st = Serve(base::Context::Background(), service, in, out);
  return Served{st, out.str()};
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string_view l : base::Split(out, "\n")) lines.emplace_back(l);
  // Split leaves an empty piece after the final line feed: "a\nb\n" gives "a", "b" and "". Only
  // that one is dropped, so a stray blank line in the output would still be seen.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The id is pasted in as raw JSON, so a text id must bring its own quotes, as in R"("a")", while
// the message is quoted here. Doubled braces are literal ones for fmt.
std::string Error(std::string_view id, int code, std::string_view message) {
  std::string quoted;
  json::AppendQuoted(quoted, message);
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id, code,
                     quoted);
}

// Keys stand in sorted order, as the server writes them. The version is not escaped, so it must
// not hold quotes or backslashes.
std::string Initialized(std::string_view id, std::string_view version) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"result":{{"capabilities":{{"tools":{{}}}},"protocolVersion":"{}","serverInfo":{{"name":"strovia","version":"0.0.0-dev"}}}}}})",
      id, version);
}

TEST(ServeTest, OneResponseLinePerAnsweredRequest) {
  const Service no_store;
  struct Case {
    std::string line;
    std::string want;  // "" when nothing may be written
  };
  // The id is null even for lines such as {"id":1,"method":5}, whose id could have been read: a
  // line that does not decode as a request loses it.
  const std::string parse_error = Error("null", -32700, "parse error");
  // Some neighbouring cases differ in one detail only. A wrong version is refused with an id and
  // passed over in silence without one. The id 1.50 keeps its zero, while [1, 2] loses its space.
  // Absent params give "params are required", but null params get as far as the missing tool name.
  // Method names are matched exactly, so case or a leading space makes them unknown.
  const Case cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"not json", parse_error},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", parse_error},
      {R"({"id":1,"method":5})", parse_error},
      {R"({"id":1,"method":"tools/list","jsonrpc":2})", parse_error},
      {R"("tools/list")", parse_error},
      {R"({"jsonrpc":"1.0","id":"a","method":"tools/list"})",
       Error(R"("a")", -32600, "invalid JSON-RPC version")},
      {R"({"jsonrpc":"1.0","method":"tools/list"})", ""},
      {R"({"id":2,"method":" tools/list"})", Error("2", -32601, "method not found")},
      {R"({"id":2,"method":"Tools/List"})", Error("2", -32601, "method not found")},
      {R"({"id":3,"method":"  "})", Error("3", -32600, "method is required")},
      {R"({"id":3})", Error("3", -32600, "method is required")},
      {R"({"id":4,"method":"notifications/initialized"})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"method":"bogus"})", ""},
      {R"({"id":null,"method":"bogus"})", ""},
      {R"({"jsonrpc":null,"id":[1, 2],"method":"bogus"})",
       Error("[1,2]", -32601, "method not found")},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":" 2025-03-26"}})",
       Initialized("5", " 2025-03-26")},
      {R"({"id":5,"method":"initialize"})", Initialized("5", "2024-11-05")},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":"  "}})",
       Initialized("5", "2024-11-05")},
      {R"({"id":5,"method":"initialize","params":["2025-03-26"]})", Initialized("5", "2024-11-05")},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":7}})",
       Initialized("5", "2024-11-05")},
      {R"({"id":1.50,"method":"tools/call"})", Error("1.50", -32602, "params are required")},
      {R"({"id":6,"method":"tools/call","params":{"name":" "}})",
       Error("6", -32602, "tool name is required")},
      {R"({"id":6,"method":"tools/call","params":null})",
       Error("6", -32602, "tool name is required")},
      {R"({"id":7,"method":"tools/call","params":{"name":"search_sessions"}})",
       Error("7", -32602, "store is required")},
  };
  for (const Case& c : cases) {
    Served s = ServeLines(no_store, c.line + "\n");
    // A refused request is no failure of the server, so the status must be good in each case.
    ASSERT_TRUE(s.status) << c.line << ": " << s.status.error().message();
    // Where no answer is due the output must be empty, without even a line feed.
    EXPECT_EQ(s.out, c.want.empty() ? "" : c.want + "\n") << c.line;
  }
}

TEST(ServeTest, MalformedToolCallParams) {
  const Service no_store;
  // Three levels at which decoding fails: arguments that are no object, a name that is no text,
  // and params that are no object.
  for (const char* params : {R"({"name":"ask","arguments":[1]})", R"({"name":5})", R"("ask")"}) {
    Served s = ServeLines(
        no_store, fmt::format(R"({{"id":1,"method":"tools/call","params":{}}})", params) + "\n");
    ASSERT_TRUE(s.status);
    auto doc = json::Parse(s.out);
    ASSERT_TRUE(doc) << s.out;
    EXPECT_EQ(doc->root().Find("error").Find("code").AsInt64(), -32602) << params;
    // Only the prefix is fixed; what follows is the decoder's own wording.
    EXPECT_TRUE(base::HasPrefix(doc->root().Find("error").Find("message").String(),
                                "invalid tools/call params: "))
        << s.out;
  }
}

TEST(ServeTest, ToolsListInTableOrderWithOrWithoutVersion) {
  const Service no_store;
  Served with = ServeLines(no_store, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                     "\n");
  Served without = ServeLines(no_store, R"({"id":1,"method":"tools/list"})"
                                        "\n");
  ASSERT_TRUE(with.status && without.status);
  // Leaving out the version member must not change the answer by a single byte.
  EXPECT_EQ(with.out, without.out);

  auto doc = json::Parse(with.out);
  ASSERT_TRUE(doc) << with.out;
  std::vector<std::string> names;
  for (json::Value t : doc->root().Find("result").Find("tools").elements()) {
    names.emplace_back(t.Find("name").String());
    std::vector<std::string> keys;
    for (json::Member m : t.members()) keys.emplace_back(m.key);
    // Sorted keys, although the server sets the name first.
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "inputSchema", "name"}));
    EXPECT_TRUE(t.Find("inputSchema").Find("properties").IsObject());
  }
  // The tools themselves are not sorted: they keep the order of the table, which clients see.
  EXPECT_EQ(names, (std::vector<std::string>{"search_sessions", "get_session",
                                             "create_continuation_pack", "find_risky_events", "ask",
                                             "get_project_memory", "capture_note"}));
}

// A suite of its own, because GoogleTest does not let tests with different fixture classes share a
// suite name, and ServeTest uses none.
class ServeArchiveTest : public testing::ArchiveTest {};

TEST_F(ServeArchiveTest, ToolCallCarriesIndentedTextAndStructuredContent) {
  schema::Session s = sqlite::testing::MakeSession("s1");
  // <, > and & are characters that some JSON encoders escape; the comparison of the two encodings
  // below would show a difference in how they are treated.
  Import(s, {sqlite::testing::MakeChunk("s1", "s1:c1", "deploy <script> & more", 2, 4)});

  Served served = ServeLines(
      Local(),
      R"({"jsonrpc":"2.0","id":"q-1","method":"tools/call","params":{"name":"search_sessions","arguments":{"query":"deploy"}}})"
      "\n");
  ASSERT_TRUE(served.status) << served.status.error().message();
  // The text content holds line feeds, but they are escaped inside a JSON string, so the response
  // still takes one line, as the protocol needs.
  ASSERT_EQ(Lines(served.out).size(), 1u) << served.out;
  auto doc = json::Parse(served.out);
  ASSERT_TRUE(doc) << served.out;
  json::Value root = doc->root();
  EXPECT_EQ(root.Find("id").String(), "q-1");
  json::Value result = root.Find("result");
  std::vector<std::string> keys;
  for (json::Member m : result.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "isError", "structuredContent"}));
  EXPECT_EQ(result.Find("isError").AsBool(), false);
  ASSERT_EQ(result.Find("content").size(), 1u);
  json::Value text = result.Find("content").At(0);
  EXPECT_EQ(text.Find("type").String(), "text");

  // structuredContent keeps the record's member order; the text is its
  // two-space indented form.
  std::string structured(result.Find("structuredContent").RawText());
  EXPECT_TRUE(base::HasPrefix(
      structured, R"({"results":[{"session_id":"s1","title":"title s1","source":"codex",)"))
      << structured;
  auto indented = json::Indent(structured);
  ASSERT_TRUE(indented);
  // Indenting the compact form must give exactly the text, which proves that both carry the same
  // record.
  EXPECT_EQ(text.Find("text").String(), *indented);
  EXPECT_NE(text.Find("text").String().find("\n  \"results\": ["), std::string::npos);
}

// Sends three requests in one run to show that a failed call does not stop the ones after it. The
// "id" in the last request lies inside the arguments and names the note; it does not make the
// request one that is answered.
TEST_F(ServeArchiveTest, ToolFailuresAndNotificationsThatStillRun) {
  const std::string input =
      R"({"id":1,"method":"tools/call","params":{"name":"search_sessions"}})"
      "\n"
      R"({"id":2,"method":"tools/call","params":{"name":" search_sessions","arguments":{"query":"x"}}})"
      "\n"
      // No id: the note is stored and nothing is written.
      R"({"method":"tools/call","params":{"name":"capture_note","arguments":{"note":"quiet note","id":"q"}}})"
      "\n";
  Served served = ServeLines(Local(), input);
  ASSERT_TRUE(served.status) << served.status.error().message();
  // Two lines for three requests, in the order of the input.
  EXPECT_EQ(Lines(served.out), (std::vector<std::string>{
                                   Error("1", -32602, "query is required"),
                                   Error("2", -32602, "unknown MCP tool \" search_sessions\"")}));
  // With no response to look at, the stored session is the only sign that the call ran. Its id is
  // formed from the argument "q".
  auto note = store_->GetSession("import:note:q");
  EXPECT_TRUE(note) << note.error().message();
}

TEST(ServeTest, LinesEndWithLineFeedsCarriageReturnsOrTheEndOfInput) {
  const Service no_store;
  // The first line ends in a carriage return and line feed, a blank line follows that must go
  // unanswered, and the last request is ended by the end of the input alone.
  Served s = ServeLines(no_store, "{\"id\":1,\"method\":\"x\"}\r\n\n{\"id\":2,\"method\":\"x\"}");
  ASSERT_TRUE(s.status);
  EXPECT_EQ(Lines(s.out), (std::vector<std::string>{Error("1", -32601, "method not found"),
                                                    Error("2", -32601, "method not found")}));
}

TEST(ServeTest, LineLengthLimitCountsTheLineFeed) {
  const Service no_store;
  const std::string first = R"({"id":1,"method":"x"})"
                            "\n";
  // The longest line that fits: 4 MiB with its line feed.
  Served fits = ServeLines(no_store, first + std::string(kMaxRequestLineBytes - 1, 'x') + "\n");
  ASSERT_TRUE(fits.status) << fits.status.error().message();
  // A parse error, not a read failure, shows that the long line was taken in whole and handled as
  // a request.
  EXPECT_EQ(Lines(fits.out), (std::vector<std::string>{Error("1", -32601, "method not found"),
                                                       Error("null", -32700, "parse error")}));

  const std::string after = R"({"id":3,"method":"x"})"
                            "\n";
  // The first size is the smallest that fails: 4194304 bytes leave no room for the line feed. The
  // second, 5242880 bytes, lies well beyond the limit.
  for (size_t size : {kMaxRequestLineBytes, size_t{5} << 20}) {
    Served s = ServeLines(no_store, first + std::string(size, 'x') + "\n" + after);
    ASSERT_FALSE(s.status) << size;
    EXPECT_TRUE(base::HasPrefix(s.status.error().message(), "read JSON-RPC request: "))
        << s.status.error().message();
    // The line before was answered; nothing after the long line was read.
    EXPECT_EQ(Lines(s.out), (std::vector<std::string>{Error("1", -32601, "method not found")}));
  }
}

TEST(ServeTest, WriteFailureEndsTheServer) {
  const Service no_store;
  std::istringstream in(R"({"id":1,"method":"x"})"
                        "\n"
                        R"({"id":2,"method":"x"})"
                        "\n");
  std::ostringstream out;
  // The stream has failed before the first write and does not throw, so this covers the state
  // check after the write and not the catch block.
  out.setstate(std::ios::badbit);
  base::Status st = Serve(base::Context::Background(), no_store, in, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "write JSON-RPC response: "))
      << st.error().message();
  // Only the first request was read.
  std::string rest;
  // Serve takes single bytes from the buffer and stops right after the first line feed, so the
  // second request is still there to be read.
  std::getline(in, rest);
  EXPECT_EQ(rest, R"({"id":2,"method":"x"})");
}

}  // namespace
}  // namespace strovia::mcp
