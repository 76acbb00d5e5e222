// Every way a captured text leaves the archive, run as a user runs it, over
// a session that holds one sample of each form of secret: searched for a
// word far before, right before, inside and right after each secret, and
// for a piece of the secret itself, no output shows any of its characters,
// with highlights or without.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/base/files.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/support/secret_samples.h"

namespace strovia::e2e {
namespace {

using testsupport::LeakedSecretPart;
using testsupport::SecretSample;
using testsupport::SecretSamples;

// Both records of a turn carry this id, so all the turns belong to one session and SetUp has a
// single archive id to read back.
const std::string kSessionUUID = "3e9a7c10-5b2d-4f61-8a0e-9c8b7a6f5e4d";

// Escapes only what the samples' texts need inside a JSON string: a newline becomes \n, and a
// quote or a backslash gets a backslash before it. Other control characters pass through raw, so a
// text that held a tab would make the line invalid JSON.
std::string JSONText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// A Claude Code transcript: one user turn per sample, each answered.
std::string Transcript() {
  std::string out;
  int n = 0;
  // Holds a JSON value, not a bare id: null without quotes for the first turn, then a quoted uuid.
  // The records form one chain: u-1 has parent null, a-1 has u-1, u-2 has a-1.
  std::string parent = "null";
  for (const SecretSample& s : SecretSamples()) {
    ++n;
    const std::string user = "u-" + std::to_string(n), assistant = "a-" + std::to_string(n);
    // The turn number serves as the minute, padded to two digits: turn 7 is at 09:07, turn 12 at
    // 09:12. This keeps the turns in time order, and holds only while there are fewer than 60
    // samples.
    const std::string at = "2026-03-02T09:" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    out += R"({"parentUuid":)" + parent + R"(,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" +
           kSessionUUID + R"(","type":"user","message":{"role":"user","content":")" + JSONText(s.sentence) +
           R"("},"uuid":")" + user + R"(","timestamp":")" + at + R"(:00.000Z"})" + "\n";
    out += R"({"parentUuid":")" + user + R"(","isSidechain":false,"cwd":"/home/dev/api","sessionId":")" +
           kSessionUUID + R"(","message":{"id":"msg_)" + std::to_string(n) +
           R"(","type":"message","role":"assistant","content":[{"type":"text","text":"Noted."}]},)"
           R"("type":"assistant","uuid":")" + assistant + R"(","timestamp":")" + at + R"(:02.000Z"})" + "\n";
    parent = "\"" + assistant + "\"";
  }
  return out;
}

// Every file below `dir`, read whole and joined.
std::string ReadTree(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto text = base::ReadFile(e.path().string());
    // A file that cannot be read fails the test; otherwise its empty text would pass as one
    // without secrets.
    EXPECT_TRUE(text.has_value()) << e.path();
    // The path goes in with the bytes, so a secret that ended up in a file name is found too.
    out += e.path().string() + ":\n" + text.value_or("") + "\n";
  }
  return out;
}

// Builds a tool's JSON arguments. The value is escaped here, but `more` is appended as it is, so
// it must begin with a comma and be escaped by the caller: ,"query":"x" after a question gives
// {"question":"...","query":"x"}.
std::string MCPArgs(const std::string& key, const std::string& value, const std::string& more = "") {
  return "{\"" + key + "\":\"" + JSONText(value) + "\"" + more + "}";
}

// An answer model that records what it is sent and answers with an error:
// what matters here is the context it was given.
class RecordingModel {
 public:
  RecordingModel() {
    // Runs on the server's own threads while the test goes on, so the bodies are gathered under
    // the lock. The newline keeps two requests from running together into one text.
    server_.Post("/responses", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_ += req.body + "\n";
      res.status = 500;
      res.set_content(R"({"error":{"message":"model unavailable"}})", "application/json");
    });
    // The port is bound before the thread starts, so url() is right as soon as the constructor
    // returns. The loop below then waits up to about 5 seconds (1000 times 5 ms) for the server to
    // run.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RecordingModel() {
    // The thread sits in listen_after_bind until the server is stopped, so joining it first would
    // wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Hands over what was recorded and empties the record, so a second call returns only what came
  // in since the first.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(bodies_, "");
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string bodies_;
};

// Each test gets a new machine with the transcript already imported and its archive id in
// session_. The machine is not signed in; a test that needs the cloud calls Login itself.
class SecretEgressE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string file = machine_.path("secrets.jsonl");
    ASSERT_TRUE(base::WriteFile(file, Transcript()).has_value());
    Result imported = machine_.Run({"import", "--source", "claude_code", "--path", file});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    const std::string prefix = "imported claude_code session ";
    ASSERT_TRUE(imported.out.starts_with(prefix)) << imported.out;
    // The id runs from the end of the prefix to the next colon followed by a space: "imported
    // claude_code session abc: ..." gives abc. A colon inside an id does not end it, as no space
    // follows.
    session_ = imported.out.substr(prefix.size(), imported.out.find(": ", prefix.size()) - prefix.size());
  }

  // Fails the test when `output` shows a run of the secret's characters.
  static void ExpectNoSecret(const std::string& path, const SecretSample& s, const std::string& output) {
    const std::string leaked = LeakedSecretPart(output, s.secret);
    EXPECT_EQ(leaked, "") << path << " shows part of the " << s.form << " secret:\n" << output;
  }
  // Checks for all samples, not just the one searched for: they share one session, so an answer
  // about one may show the text of its neighbours.
  static void ExpectNoSecrets(const std::string& path, const std::string& output) {
    for (const SecretSample& s : SecretSamples()) ExpectNoSecret(path, s, output);
  }

  // Declared before the machine, so the cloud is up before the machine is made and is taken down
  // after it.
  CloudStandinProcess cloud_{{"--auto-approve"}};
  ScratchMachine machine_{"egress"};
  std::string session_;
};

// Runs the jobs a few at a time (each starts a process) and returns their
// results in order.
std::vector<std::string> RunConcurrently(const std::vector<std::function<std::string()>>& jobs) {
  // Sized up front so that each worker writes only to the slot of its own job and the vector never
  // moves; that is why no lock is needed and the order of the results does not depend on which job
  // ends first.
  std::vector<std::string> out(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // The atomic counter hands out each index once. A worker that gets an index past the end
      // stops, so an empty list of jobs ends at once.
      for (size_t i = next++; i < jobs.size(); i = next++) out[i] = jobs[i]();
    });
  }
  for (std::thread& t : workers) t.join();
  return out;
}

// `output` without the places where a command repeats what it was asked.
std::string WithoutEcho(std::string output, const std::string& query) {
  // A query may itself be a piece of a secret, and its echo would then count as a leak. Only these
  // exact forms are cut; the query's text anywhere else in the output is still checked.
  for (const std::string& echo : {"Goal: " + query, "1. " + query, "\"goal\":\"" + query + "\"",
                                   "\"query\":\"" + query + "\""}) {
    // After an erase the search goes on from the same position, because the rest of the text has
    // moved up to it.
    for (size_t at = output.find(echo); at != std::string::npos; at = output.find(echo, at)) {
      output.erase(at, echo.size());
    }
  }
  return output;
}

// Gathers the output of each searching path into `shown` and checks it all in one loop, then reads
// the whole session through the API, MCP and the exports, where no query is involved.
TEST_F(SecretEgressE2E, NoPathOutShowsASecret) {
  RecordingModel model;
  Env ask_env = machine_.env();
  ask_env.Set("STROVIA_OPENAI_API_KEY", "model-key").Set("STROVIA_OPENAI_BASE_URL", model.url());
  const std::string d = machine_.data();

  struct Query {
    const SecretSample* sample;
    std::string text;
    bool far;  // the window around it need not reach the secret
  };
  std::vector<Query> queries;
  for (const SecretSample& s : SecretSamples()) {
    // Compares addresses, not texts: the first query in a sample's list is the far one, so the
    // order of that list matters. The vector must not grow after this loop, as later steps keep
    // pointers and references to its elements.
    for (const std::string& q : s.queries) queries.push_back({&s, q, &q == &s.queries.front()});
  }

  // The paths that search: each query on each, its output as shown.
  struct Shown {
    std::string path;
    const Query* query;
    std::string text;
    bool finds;  // a hit shows the sample's text, so a marker is expected
  };
  std::vector<Shown> shown;

  // The command line: one process per run.
  struct CommandPath {
    std::string name;
    std::function<std::vector<std::string>(const std::string&)> args;
    const Env* env;
    bool finds;
  };
  const std::vector<CommandPath> commands = {
      {"search", [](const std::string& q) { return std::vector<std::string>{"search", q}; }, nullptr, true},
      {"search --flat", [](const std::string& q) { return std::vector<std::string>{"search", q, "--flat"}; },
       nullptr, true},
      {"pack", [](const std::string& q) { return std::vector<std::string>{"pack", q}; }, nullptr, true},
      {"ask", [](const std::string& q) { return std::vector<std::string>{"ask", "what was said?", "--query", q}; },
       &ask_env, false},
  };
  std::vector<std::function<std::string()>> jobs;
  for (const CommandPath& c : commands) {
    for (const Query& q : queries) {
      // c and q refer to the elements of `commands` and `queries`, so both must stay in place
      // until the jobs have run.
      jobs.push_back([&] {
        std::vector<std::string> args = c.args(q.text);
        args.insert(args.end(), {"--data-dir", d});
        const Result r = RunStrovia(args, c.env != nullptr ? *c.env : machine_.env());
        // Errors are checked along with the output. The exit status is left out, since an ask
        // whose model answers 500 matters here only for what it prints.
        return r.out + "\n" + r.err;
      });
    }
  }
  const std::vector<std::string> outputs = RunConcurrently(jobs);
  size_t next = 0;
  for (const CommandPath& c : commands) {
    // Walks commands and queries in the order in which the jobs were added, so output n belongs to
    // pair n: with 18 queries, the second command's third query is output 20.
    for (const Query& q : queries) shown.push_back({c.name, &q, outputs[next++], c.finds});
  }

  // The MCP tools: every call through one server.
  struct ToolPath {
    std::string tool;
    std::function<std::string(const std::string&)> arguments;
  };
  const std::vector<ToolPath> tools = {
      {"search_sessions", [](const std::string& q) { return MCPArgs("query", q); }},
      {"ask", [](const std::string& q) { return MCPArgs("question", "what was said?", ",\"query\":\"" + JSONText(q) + "\""); }},
      {"create_continuation_pack", [](const std::string& q) { return MCPArgs("query", q); }},
      {"get_project_memory", [](const std::string& q) { return MCPArgs("query", q); }},
  };
  Process mcp({"mcp", "serve", "--data-dir", d}, machine_.env());
  int id = 0;
  for (const ToolPath& t : tools) {
    for (const Query& q : queries) {
      mcp.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                R"(,"method":"tools/call","params":{"name":")" + t.tool + R"(","arguments":)" +
                t.arguments(q.text) + "}}\n");
    }
  }
  const Result served = mcp.Wait();
  std::vector<std::string> replies;
  // One reply per line. A last line without a newline still counts, and a final newline adds no
  // empty reply: "a\nb\n" gives two.
  for (size_t at = 0; at < served.out.size();) {
    const size_t end = served.out.find('\n', at);
    replies.push_back(served.out.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? served.out.size() : end + 1;
  }
  // Replies are matched to requests by position, not by id, so a missing one would shift all that
  // follow and the indexing below would run past the end.
  ASSERT_EQ(replies.size(), static_cast<size_t>(id)) << served.err;
  next = 0;
  for (const ToolPath& t : tools) {
    for (const Query& q : queries) {
      // An error reply would hold no secret and prove nothing, so each call must have succeeded.
      EXPECT_NE(replies[next].find(R"("isError":false)"), std::string::npos) << replies[next];
      shown.push_back({"mcp " + t.tool, &q, replies[next++], true});
    }
  }

  // The local API's search.
  ApiProcess api(d, machine_.env());
  ASSERT_TRUE(api.WaitUntilServing());
  auto client = LocalClient(api.port());
  const httplib::Headers auth = api.Bearer();
  for (const Query& q : queries) {
    auto res = client->Get("/api/search?q=" + httplib::detail::encode_query_param(q.text), auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    shown.push_back({"api search", &q, res->body, true});
  }

  for (const Shown& s : shown) {
    SCOPED_TRACE(s.path + " for " + s.query->text);
    ExpectNoSecrets(s.path + " for " + s.query->text, WithoutEcho(s.text, s.query->text));
    // Without a marker an empty result would pass as one that hides the secret. Far queries are
    // exempt, and so is ask, whose context is checked at the model instead.
    if (s.finds && !s.query->far) {
      EXPECT_NE(s.text.find("[REDACTED:"), std::string::npos) << s.text;
    }
  }
  // The model was asked, with redacted context.
  const std::string asked = model.Take();
  ExpectNoSecrets("ask's context", asked);
  EXPECT_NE(asked.find("[REDACTED:"), std::string::npos) << asked;

  // The session as a whole.
  auto detail = client->Get("/api/sessions/" + session_, auth);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->status, 200) << detail->body;
  ExpectNoSecrets("api session", detail->body);
  Result got = machine_.Run({"mcp", "call", "get_session", MCPArgs("id", session_)});
  EXPECT_EQ(got.status, 0) << got.err;
  ExpectNoSecrets("mcp get_session", got.out + got.err);
  for (const char* format : {"jsonl", "markdown", "sqlite"}) {
    const std::string out = machine_.path(std::string("export-") + format);
    Result exported = machine_.Run({"export", "--format", format, "--out", out});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The exported files are searched as raw bytes, the SQLite one included, so text that a query
    // on it would not return is checked too.
    ExpectNoSecrets(std::string("export ") + format, exported.out + exported.err + ReadTree(out));
  }
  api.Terminate();
}

// Follows the session to the cloud by both routes, a published share and synced records, and
// checks the request bodies that the cloud received as well as what the commands print.
TEST_F(SecretEgressE2E, SharesAndSyncRecordsCarryNoSecret) {
  machine_.Login(cloud_);

  // The preview stops at the findings; once each is acknowledged it is
  // written, and published.
  const std::string preview = machine_.path("preview");
  Result blocked = machine_.Run({"share", "preview", session_, "--out", preview});
  ASSERT_EQ(blocked.status, 1) << blocked.out;
  ExpectNoSecrets("blocked share preview", blocked.out + blocked.err);
  // Each finding's id stands between "finding=" (8 characters) and the next space: "finding=f1
  // ..." gives f1. All of them must be acknowledged, or the second preview would be blocked again.
  for (size_t at = blocked.err.find("finding="); at != std::string::npos;
       at = blocked.err.find("finding=", at + 1)) {
    const size_t from = at + 8;
    const std::string id = blocked.err.substr(from, blocked.err.find(' ', from) - from);
    ASSERT_EQ(machine_.Run({"redactions", "ack", id}).status, 0) << id;
  }
  Result written = machine_.Run({"share", "preview", session_, "--out", preview});
  ASSERT_EQ(written.status, 0) << written.err;
  ExpectNoSecrets("share preview", written.out + written.err + ReadTree(preview));
  Result published = machine_.Run({"share", "publish", session_});
  ASSERT_EQ(published.status, 0) << published.err;
  ExpectNoSecrets("share publish", published.out + published.err);
  const auto shares = cloud_.Requests("shares.create");
  ASSERT_EQ(shares.size(), 1u);
  ExpectNoSecrets("published share", shares[0].Body);
  EXPECT_NE(shares[0].Body.find("[REDACTED:"), std::string::npos);

  Result enabled = machine_.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
  Result run = machine_.Run({"sync", "run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto batches = cloud_.Requests("records.batches");
  // Exactly one batch is expected, so checking its body covers all that was sent; if the records
  // were ever split over more, this fails instead of leaving the others unchecked.
  ASSERT_EQ(batches.size(), 1u) << run.out;
  ExpectNoSecrets("sync records", batches[0].Body);
  // The marker shows that the records do carry the session's text, so that finding no secret in
  // them means something.
  EXPECT_NE(batches[0].Body.find("[REDACTED:"), std::string::npos);
}

}  // namespace
}  // namespace strovia::e2e
