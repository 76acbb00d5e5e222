// Every way a captured text leaves the archive, run as a user runs it, over
// a session that holds one sample of each form of secret: searched for a
// word far before, right before, inside and right after each secret, and
// for a piece of the secret itself, no output shows any of its characters,
// with highlights or without.
#include <algorithm>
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
#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/support/secret_samples.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using testsupport::LeakedSecretPart;
using testsupport::SecretSample;
using testsupport::SecretSamples;

const std::string kSessionUUID = "3e9a7c10-5b2d-4f61-8a0e-9c8b7a6f5e4d";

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
  std::string parent = "null";
  for (const SecretSample& s : SecretSamples()) {
    ++n;
    const std::string user = "u-" + std::to_string(n), assistant = "a-" + std::to_string(n);
    const std::string at = "2026-03-02T09:" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    out += R"({"parentUuid":)" + parent +
           R"(,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + kSessionUUID +
           R"(","type":"user","message":{"role":"user","content":")" + JSONText(s.sentence) +
           R"("},"uuid":")" + user + R"(","timestamp":")" + at + R"(:00.000Z"})" + "\n";
    out += R"({"parentUuid":")" + user +
           R"(","isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + kSessionUUID +
           R"(","message":{"id":"msg_)" + std::to_string(n) +
           R"(","type":"message","role":"assistant","content":[{"type":"text","text":"Noted."}]},)"
           R"("type":"assistant","uuid":")" +
           assistant + R"(","timestamp":")" + at + R"(:02.000Z"})" + "\n";
    parent = "\"" + assistant + "\"";
  }
  return out;
}

// Secrets in messages longer than a chunk, each placed across the place
// where the chunker cuts the message (at 8,000 bytes, the next part
// starting 480 bytes earlier), so that one chunk holds only a part of it
// that no rule matches alone; and a key whose dotted head the chunker takes
// as a symbol.
std::vector<SecretSample> CutSamples() {
  // Base64-looking lines of a fixed pseudo-random text.
  std::string body;
  uint32_t x = 12345;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int line = 0; line < 40; ++line) {
    for (int i = 0; i < 64; ++i) {
      x = x * 1103515245u + 12345u;
      body += alphabet[(x >> 16) % 64];
    }
    body += '\n';
  }
  body += "QwECAwEAAQ==";
  std::string lines = "longpemstart notes follow";
  for (int n = 0; lines.size() < 7000; ++n)
    lines += "\nplain notes about the deploy plan, item " + std::to_string(n);
  const std::string pem = lines + "\ndeploykeylong -----BEGIN RSA PRIVATE KEY-----\n" + body +
                          "\n-----END RSA PRIVATE KEY----- pemafterword";

  auto padded = [](std::string head, size_t length) {
    for (size_t n = 0; head.size() < length; ++n)
      head += n % 7 == 6 ? ' ' : static_cast<char>('a' + n % 5);
    return head.substr(0, length);
  };
  const std::string token = "ghp_Q7kR2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7w";
  const std::string json_tail = "\",\"near\":\"tokennearcut\",\"auth\":\"";
  const std::string json = padded("{\"items\":\"farjsonword ", 8000 - 15 - json_tail.size()) +
                           json_tail + token + "\",\"after\":\"jsonafterword\"}";
  const std::string password = "S3cr3tLongPassw0rdValue";
  const std::string url_head = " dsnnearcut postgres://admin:";
  const std::string url = padded("farurlword ", 8000 - 8 - url_head.size()) + url_head + password +
                          "@db.example.com/app urlafterword";
  const std::string sendgrid =
      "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";
  return {
      {"pem_private_key", pem, body, {"longpemstart", "pemafterword", "deploykeylong", "PRIVATE"}},
      {"github_token",
       json,
       token.substr(4),
       {"farjsonword", "jsonafterword", "tokennearcut", "ghp"}},
      {"url_password", url, password, {"farurlword", "urlafterword", "dsnnearcut", "postgres"}},
      {"sendgrid_key",
       "mail it with " + sendgrid + " through sendgrid",
       sendgrid.substr(3),
       {"sendgrid", "through"}},
  };
}

// A Claude Code transcript of one user turn per text, each answered.
std::string TranscriptOf(const std::string& session_uuid, const std::vector<std::string>& texts) {
  std::string out;
  std::string parent = "null";
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string user = "lu-" + n, assistant = "la-" + n;
    const std::string at = "2026-03-03T10:" + std::string(i + 1 < 10 ? "0" : "") + n;
    out += R"({"parentUuid":)" + parent +
           R"(,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + session_uuid +
           R"(","type":"user","message":{"role":"user","content":")" + JSONText(texts[i]) +
           R"("},"uuid":")" + user + R"(","timestamp":")" + at + R"(:00.000Z"})" + "\n";
    out += R"({"parentUuid":")" + user +
           R"(","isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + session_uuid +
           R"(","message":{"id":"lmsg_)" + n +
           R"(","type":"message","role":"assistant","content":[{"type":"text","text":"Noted."}]},)"
           R"("type":"assistant","uuid":")" +
           assistant + R"(","timestamp":")" + at + R"(:02.000Z"})" + "\n";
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
    EXPECT_TRUE(text.has_value()) << e.path();
    out += e.path().string() + ":\n" + text.value_or("") + "\n";
  }
  return out;
}

std::string MCPArgs(const std::string& key, const std::string& value,
                    const std::string& more = "") {
  return "{\"" + key + "\":\"" + JSONText(value) + "\"" + more + "}";
}

// An answer model that records what it is sent and answers with an error:
// what matters here is the context it was given.
class RecordingModel {
 public:
  RecordingModel() {
    server_.Post("/responses", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_ += req.body + "\n";
      res.status = 500;
      res.set_content(R"({"error":{"message":"model unavailable"}})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testsupport::WaitUntil([this] { return server_.is_running(); }));
  }
  ~RecordingModel() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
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

// Runs the jobs eight at a time (each starts a process, which waits mostly
// on its own start) and returns their results in order.
std::vector<std::string> RunConcurrently(const std::vector<std::function<std::string()>>& jobs) {
  std::vector<std::string> out(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++) out[i] = jobs[i]();
    });
  }
  for (std::thread& t : workers) t.join();
  return out;
}

// `output` without the places where a command repeats what it was asked.
std::string WithoutEcho(std::string output, const std::string& query) {
  for (const std::string& echo : {"Goal: " + query, "1. " + query, "\"goal\":\"" + query + "\"",
                                  "\"query\":\"" + query + "\""}) {
    for (size_t at = output.find(echo); at != std::string::npos; at = output.find(echo, at)) {
      output.erase(at, echo.size());
    }
  }
  return output;
}

class SecretEgressE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session_ = Import("secrets.jsonl", Transcript()));
  }

  // Fails the test when `output` shows a run of the secret's characters.
  static void ExpectNoSecret(const std::string& path, const SecretSample& s,
                             const std::string& output) {
    const std::string leaked = LeakedSecretPart(output, s.secret);
    EXPECT_EQ(leaked, "") << path << " shows part of the " << s.form << " secret:\n" << output;
  }
  static void ExpectNoSecrets(const std::string& path, const std::string& output) {
    for (const SecretSample& s : SecretSamples()) ExpectNoSecret(path, s, output);
  }

  struct Query {
    const SecretSample* sample;
    std::string text;
    bool far;  // the window around it need not reach the secret
  };
  // What a path that searches showed for a query.
  struct Shown {
    std::string path;
    const Query* query;
    std::string text;
    bool finds;  // a hit shows the sample's text, so a marker is expected
  };

  // Each query on each path that searches: the command line's search, flat
  // search, pack and ask (`ask_env` reaching the answer model), the MCP
  // tools that search, and the local API's search.
  void SearchEveryPath(const std::vector<Query>& queries, const Env& ask_env, ApiProcess& api,
                       std::vector<Shown>& shown) {
    const std::string d = machine_.data();
    // The command line: one process per run.
    struct CommandPath {
      std::string name;
      std::function<std::vector<std::string>(const std::string&)> args;
      const Env* env;
      bool finds;
    };
    const std::vector<CommandPath> commands = {
        {"search",
         [](const std::string& q) {
           return std::vector<std::string>{"search", q};
         },
         nullptr, true},
        {"search --flat",
         [](const std::string& q) {
           return std::vector<std::string>{"search", q, "--flat"};
         },
         nullptr, true},
        {"pack",
         [](const std::string& q) {
           return std::vector<std::string>{"pack", q};
         },
         nullptr, true},
        {"ask",
         [](const std::string& q) {
           return std::vector<std::string>{"ask", "what was said?", "--query", q};
         },
         &ask_env, false},
    };
    std::vector<std::function<std::string()>> jobs;
    for (const CommandPath& c : commands) {
      for (const Query& q : queries) {
        jobs.push_back([&] {
          std::vector<std::string> args = c.args(q.text);
          args.insert(args.end(), {"--data-dir", d});
          const Result r = RunStrovia(args, c.env != nullptr ? *c.env : machine_.env());
          return r.out + "\n" + r.err;
        });
      }
    }
    const std::vector<std::string> outputs = RunConcurrently(jobs);
    size_t next = 0;
    for (const CommandPath& c : commands) {
      for (const Query& q : queries) shown.push_back({c.name, &q, outputs[next++], c.finds});
    }

    // The MCP tools: every call, through four servers side by side, each
    // answering its share of the calls in order.
    struct ToolPath {
      std::string tool;
      std::function<std::string(const std::string&)> arguments;
    };
    const std::vector<ToolPath> tools = {
        {"search_sessions", [](const std::string& q) { return MCPArgs("query", q); }},
        {"ask",
         [](const std::string& q) {
           return MCPArgs("question", "what was said?", ",\"query\":\"" + JSONText(q) + "\"");
         }},
        {"create_continuation_pack", [](const std::string& q) { return MCPArgs("query", q); }},
        {"get_project_memory", [](const std::string& q) { return MCPArgs("query", q); }},
    };
    std::vector<std::pair<const ToolPath*, const Query*>> calls;
    for (const ToolPath& t : tools) {
      for (const Query& q : queries) calls.emplace_back(&t, &q);
    }
    constexpr size_t kServers = 4;
    std::vector<std::string> replies(calls.size());
    std::vector<std::thread> servers;
    for (size_t k = 0; k < kServers; ++k) {
      servers.emplace_back([&, k] {
        Process mcp({"mcp", "serve", "--data-dir", d}, machine_.env());
        std::vector<size_t> mine;
        for (size_t i = k; i < calls.size(); i += kServers) {
          mine.push_back(i);
          mcp.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(mine.size()) +
                    R"(,"method":"tools/call","params":{"name":")" + calls[i].first->tool +
                    R"(","arguments":)" + calls[i].first->arguments(calls[i].second->text) +
                    "}}\n");
        }
        const Result served = mcp.Wait();
        size_t next_reply = 0;
        for (size_t at = 0; at < served.out.size() && next_reply < mine.size();) {
          const size_t end = served.out.find('\n', at);
          replies[mine[next_reply++]] =
              served.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
          at = end == std::string::npos ? served.out.size() : end + 1;
        }
        EXPECT_EQ(next_reply, mine.size()) << served.err;
      });
    }
    for (std::thread& t : servers) t.join();
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_NE(replies[i].find(R"("isError":false)"), std::string::npos) << replies[i];
      shown.push_back({"mcp " + calls[i].first->tool, calls[i].second, replies[i], true});
    }

    // The local API's search, several requests at a time.
    const httplib::Headers auth = api.Bearer();
    std::vector<std::function<std::string()>> searches;
    for (const Query& q : queries) {
      searches.push_back([&] {
        auto res = LocalClient(api.port())
                       ->Get("/api/search?q=" + httplib::detail::encode_query_param(q.text), auth);
        if (!res) return std::string("no reply");
        EXPECT_EQ(res->status, 200) << res->body;
        return res->body;
      });
    }
    const std::vector<std::string> found = RunConcurrently(searches);
    for (size_t i = 0; i < queries.size(); ++i) {
      EXPECT_NE(found[i], "no reply") << queries[i].text;
      shown.push_back({"api search", &queries[i], found[i], true});
    }
  }

  // A session read whole, as (path, output): the local API's session detail
  // (with its timeline), MCP get_session and every export format.
  void ReadWhole(const std::string& session, ApiProcess& api,
                 std::vector<std::pair<std::string, std::string>>& out) {
    auto client = LocalClient(api.port());
    auto detail = client->Get("/api/sessions/" + session, api.Bearer());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->status, 200) << detail->body;
    out.emplace_back("api session", detail->body);
    Result got = machine_.Run({"mcp", "call", "get_session", MCPArgs("id", session)});
    EXPECT_EQ(got.status, 0) << got.err;
    out.emplace_back("mcp get_session", got.out + got.err);
    for (const char* format : {"jsonl", "markdown", "sqlite"}) {
      const std::string dir = machine_.path("export-" + session + "-" + format);
      Result exported = machine_.Run({"export", "--format", format, "--out", dir});
      ASSERT_EQ(exported.status, 0) << exported.err;
      out.emplace_back(std::string("export ") + format,
                       exported.out + exported.err + ReadTree(dir));
    }
  }

  // Searches for each word on every path that searches, and reads the
  // session whole on every path that does: none shows the sample's secret.
  // `exported` is the JSONL export, for what a test expects to see in it.
  void ExpectHiddenEverywhere(const SecretSample& sample, const std::string& session,
                              const std::vector<std::string>& words, std::string& exported) {
    RecordingModel model;
    Env ask_env = machine_.env();
    ask_env.Set("STROVIA_OPENAI_API_KEY", "model-key").Set("STROVIA_OPENAI_BASE_URL", model.url());
    std::vector<Query> queries;
    for (const std::string& w : words) queries.push_back({&sample, w, true});
    ApiProcess api(machine_.data(), machine_.env());
    ASSERT_TRUE(api.WaitUntilServing());
    std::vector<Shown> shown;
    ASSERT_NO_FATAL_FAILURE(SearchEveryPath(queries, ask_env, api, shown));
    for (const Shown& s : shown) {
      ExpectNoSecret(s.path + " for " + s.query->text, sample, WithoutEcho(s.text, s.query->text));
    }
    ExpectNoSecret("ask's context", sample, model.Take());
    std::vector<std::pair<std::string, std::string>> read;
    ASSERT_NO_FATAL_FAILURE(ReadWhole(session, api, read));
    api.Terminate();
    for (const auto& [path, output] : read) {
      ExpectNoSecret(path, sample, output);
      if (path == "export jsonl") exported = output;
    }
  }

  // Imports a Claude Code transcript and returns its session's id.
  std::string Import(const std::string& name, const std::string& transcript) {
    const std::string file = machine_.path(name);
    EXPECT_TRUE(base::WriteFile(file, transcript).has_value());
    Result imported = machine_.Run({"import", "--source", "claude_code", "--path", file});
    EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
    const std::string prefix = "imported claude_code session ";
    EXPECT_TRUE(imported.out.starts_with(prefix)) << imported.out;
    return imported.out.substr(prefix.size(),
                               imported.out.find(": ", prefix.size()) - prefix.size());
  }

  CloudStandinProcess cloud_{{"--auto-approve"}};
  ScratchMachine machine_{"egress"};
  std::string session_;
};

TEST_F(SecretEgressE2E, NoPathOutShowsASecret) {
  RecordingModel model;
  Env ask_env = machine_.env();
  ask_env.Set("STROVIA_OPENAI_API_KEY", "model-key").Set("STROVIA_OPENAI_BASE_URL", model.url());

  std::vector<Query> queries;
  for (const SecretSample& s : SecretSamples()) {
    for (const std::string& q : s.queries) queries.push_back({&s, q, &q == &s.queries.front()});
  }
  ApiProcess api(machine_.data(), machine_.env());
  ASSERT_TRUE(api.WaitUntilServing());
  auto client = LocalClient(api.port());
  const httplib::Headers auth = api.Bearer();
  std::vector<Shown> shown;
  ASSERT_NO_FATAL_FAILURE(SearchEveryPath(queries, ask_env, api, shown));

  for (const Shown& s : shown) {
    SCOPED_TRACE(s.path + " for " + s.query->text);
    ExpectNoSecrets(s.path + " for " + s.query->text, WithoutEcho(s.text, s.query->text));
    if (s.finds && !s.query->far) {
      EXPECT_NE(s.text.find("[REDACTED:"), std::string::npos) << s.text;
    }
  }
  // The model was asked, with redacted context.
  const std::string asked = model.Take();
  ExpectNoSecrets("ask's context", asked);
  EXPECT_NE(asked.find("[REDACTED:"), std::string::npos) << asked;

  // The session as a whole.
  std::vector<std::pair<std::string, std::string>> read;
  ASSERT_NO_FATAL_FAILURE(ReadWhole(session_, api, read));
  for (const auto& [path, output] : read) ExpectNoSecrets(path, output);
  api.Terminate();
}

TEST_F(SecretEgressE2E, SharesAndSyncRecordsCarryNoSecret) {
  machine_.Login(cloud_);

  // The preview stops at the findings; once each is acknowledged it is
  // written, and published.
  const std::string preview = machine_.path("preview");
  Result blocked = machine_.Run({"share", "preview", session_, "--out", preview});
  ASSERT_EQ(blocked.status, 1) << blocked.out;
  ExpectNoSecrets("blocked share preview", blocked.out + blocked.err);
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
  ASSERT_EQ(batches.size(), 1u) << run.out;
  ExpectNoSecrets("sync records", batches[0].Body);
  EXPECT_NE(batches[0].Body.find("[REDACTED:"), std::string::npos);
}

TEST_F(SecretEgressE2E, SecretsCutByAChunkBoundaryStayHiddenOnEveryPath) {
  const std::vector<SecretSample> cut = CutSamples();
  std::vector<std::string> texts;
  for (const SecretSample& s : cut) texts.push_back(s.sentence);
  std::string long_session;
  ASSERT_NO_FATAL_FAILURE(
      long_session =
          Import("long.jsonl", TranscriptOf("6f1d2c3b-4a59-4e87-9b0a-1c2d3e4f5a6b", texts)));
  auto expect_hidden = [&](const std::string& path, const std::string& output) {
    ExpectNoSecrets(path, output);
    for (const SecretSample& s : cut) {
      EXPECT_EQ(LeakedSecretPart(output, s.secret), "")
          << path << " shows part of the cut " << s.form << " secret:\n"
          << output;
    }
  };

  RecordingModel model;
  Env ask_env = machine_.env();
  ask_env.Set("STROVIA_OPENAI_API_KEY", "model-key").Set("STROVIA_OPENAI_BASE_URL", model.url());
  std::vector<Query> queries;
  for (const SecretSample& s : cut) {
    // The first two words lie on either side of the cut, away from it.
    for (size_t i = 0; i < s.queries.size(); ++i) queries.push_back({&s, s.queries[i], i < 2});
  }
  ApiProcess api(machine_.data(), machine_.env());
  ASSERT_TRUE(api.WaitUntilServing());
  std::vector<Shown> shown;
  ASSERT_NO_FATAL_FAILURE(SearchEveryPath(queries, ask_env, api, shown));
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.path + " for " + s.query->text);
    expect_hidden(s.path + " for " + s.query->text, WithoutEcho(s.text, s.query->text));
    if (s.finds && !s.query->far) {
      EXPECT_NE(s.text.find("[REDACTED:"), std::string::npos) << s.text;
    }
  }
  expect_hidden("ask's context", model.Take());

  std::vector<std::pair<std::string, std::string>> read;
  ASSERT_NO_FATAL_FAILURE(ReadWhole(long_session, api, read));
  // Among them the chunks' symbols: the one the chunker took from the
  // key's dotted head is left out.
  for (const auto& [path, output] : read) expect_hidden(path, output);
  api.Terminate();

  machine_.Login(cloud_);
  const std::string preview = machine_.path("long-preview");
  Result blocked = machine_.Run({"share", "preview", long_session, "--out", preview});
  ASSERT_EQ(blocked.status, 1) << blocked.out;
  for (size_t at = blocked.err.find("finding="); at != std::string::npos;
       at = blocked.err.find("finding=", at + 1)) {
    const size_t from = at + 8;
    const std::string id = blocked.err.substr(from, blocked.err.find(' ', from) - from);
    ASSERT_EQ(machine_.Run({"redactions", "ack", id}).status, 0) << id;
  }
  Result written = machine_.Run({"share", "preview", long_session, "--out", preview});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string tree = ReadTree(preview);
  EXPECT_NE(tree.find("session.json"), std::string::npos) << tree;
  expect_hidden("share preview", written.out + written.err + tree);

  Result enabled = machine_.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
  Result run = machine_.Run({"sync", "run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto batches = cloud_.Requests("records.batches");
  ASSERT_FALSE(batches.empty()) << run.out;
  for (const auto& batch : batches) expect_hidden("sync records", batch.Body);
  EXPECT_NE(batches.back().Body.find("tokennearcut"), std::string::npos);
}

// A note id is chosen by the MCP client, and the agents choose their session
// ids: text from outside, which every path out redacts like the rest. (The
// archive's own id of the note is made from it, lower-cased; that id is the
// handle every later call names the note by, and stays as it is.)
TEST_F(SecretEgressE2E, ANoteIdHoldingATokenLeavesRedacted) {
  const SecretSample token{"github_token",
                           "ghp_Q7kR2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7w",
                           "Q7kR2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7w",
                           {}};
  Result captured = machine_.Run(
      {"mcp", "call", "capture_note",
       MCPArgs("note", "deploy notes for the release", ",\"id\":\"" + token.sentence + "\"")});
  ASSERT_EQ(captured.status, 0) << captured.out << captured.err;
  const std::string note_session = "import:note:" + base::ToLower(token.sentence);

  ApiProcess api(machine_.data(), machine_.env());
  ASSERT_TRUE(api.WaitUntilServing());
  std::vector<std::pair<std::string, std::string>> read;
  ASSERT_NO_FATAL_FAILURE(ReadWhole(note_session, api, read));
  auto client = LocalClient(api.port());
  auto listed = client->Get("/api/sessions", api.Bearer());
  ASSERT_TRUE(listed);
  read.emplace_back("api sessions", listed->body);
  api.Terminate();

  machine_.Login(cloud_);
  ASSERT_EQ(machine_.Run({"sync", "enable", "--confirm"}).status, 0);
  Result run = machine_.Run({"sync", "run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const auto& batch : cloud_.Requests("records.batches"))
    read.emplace_back("sync records", batch.Body);

  bool exported_marker = false;
  for (const auto& [path, output] : read) {
    ExpectNoSecret(path, token, output);
    if (path == "export jsonl") {
      exported_marker =
          output.find("\"SourceSessionID\":\"[REDACTED:github_token]\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(exported_marker) << "the JSONL export names no redacted source session id";
}

// A secret pasted again, bare, matches no rule the second time; it is the
// same secret, in the same message, in the next one, and in another chunk
// of a long message, on every path out.
TEST_F(SecretEgressE2E, ASecretWrittenAgainIsHiddenWhereverItsSessionHoldsIt) {
  const std::string password = "Dunlin@walrus97nr";
  std::string long_text = "longrepeat notes follow";
  for (int n = 0; long_text.size() < 9000; ++n)
    long_text += "\nplain notes about the rollout, item " + std::to_string(n);
  long_text += "\nlaterchunk I pasted " + password + " once more";
  const SecretSample repeated{"secret_env_assignment", "", password, {}};
  std::string session;
  ASSERT_NO_FATAL_FAILURE(
      session = Import(
          "repeat.jsonl",
          TranscriptOf("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                       {"DB_PASSWORD=" + password + " then sametext I tried " + password + " again",
                        "nextmessage I tried " + password + " with psql", long_text})));

  std::string exported;
  ASSERT_NO_FATAL_FAILURE(ExpectHiddenEverywhere(
      repeated, session, {"sametext", "nextmessage", "psql", "laterchunk", "walrus97nr"},
      exported));
  EXPECT_NE(exported.find("nextmessage I tried [REDACTED:secret_env_assignment] with psql"),
            std::string::npos)
      << exported;

  // The review lists each repeat under the finding it repeats.
  machine_.Login(cloud_);
  const std::string preview = machine_.path("repeat-preview");
  Result blocked = machine_.Run({"share", "preview", session, "--out", preview});
  ASSERT_EQ(blocked.status, 1) << blocked.out;
  ExpectNoSecret("blocked share preview", repeated, blocked.out + blocked.err);
  EXPECT_NE(blocked.err.find(":repeat:00"), std::string::npos) << blocked.err;
  for (size_t at = blocked.err.find("finding="); at != std::string::npos;
       at = blocked.err.find("finding=", at + 1)) {
    const size_t from = at + 8;
    const std::string id = blocked.err.substr(from, blocked.err.find(' ', from) - from);
    ASSERT_EQ(machine_.Run({"redactions", "ack", id}).status, 0) << id;
  }
  Result written = machine_.Run({"share", "preview", session, "--out", preview});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string tree = ReadTree(preview);
  ExpectNoSecret("share preview", repeated, written.out + written.err + tree);
  EXPECT_NE(tree.find("\"repeats\": \"" + session + ":redaction:0000:00\""), std::string::npos)
      << tree;

  ASSERT_EQ(machine_.Run({"sync", "enable", "--confirm"}).status, 0);
  Result run = machine_.Run({"sync", "run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto batches = cloud_.Requests("records.batches");
  ASSERT_FALSE(batches.empty()) << run.out;
  for (const auto& batch : batches) ExpectNoSecret("sync records", repeated, batch.Body);
}

// A value found once in a session, purged where it was found, is still
// the session's secret where the session repeats it: after the purge,
// every path out hides the repeat, whose own finding is still waiting for
// the user's word.
TEST_F(SecretEgressE2E, APurgeKeepsTheRepeatsOfItsValueHidden) {
  const std::string password = "Osprey!tide83wk";
  const SecretSample repeated{"secret_env_assignment", "", password, {}};
  std::string session;
  ASSERT_NO_FATAL_FAILURE(
      session = Import("purged.jsonl",
                       TranscriptOf("2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f",
                                    {"purgefirst DB_PASSWORD=" + password + " for staging",
                                     "purgerepeat I tried " + password + " with psql"})));

  // The preview records the findings: the assignment and its repeat.
  machine_.Login(cloud_);
  const std::string preview = machine_.path("purged-preview");
  Result blocked = machine_.Run({"share", "preview", session, "--out", preview});
  ASSERT_EQ(blocked.status, 1) << blocked.out;
  std::vector<std::string> findings;
  for (size_t at = blocked.err.find("finding="); at != std::string::npos;
       at = blocked.err.find("finding=", at + 1)) {
    const size_t from = at + 8;
    findings.push_back(blocked.err.substr(from, blocked.err.find(' ', from) - from));
  }
  auto first = std::find_if(findings.begin(), findings.end(), [](const std::string& id) {
    return id.find(":repeat:") == std::string::npos;
  });
  ASSERT_NE(first, findings.end()) << blocked.err;
  Result purged = machine_.Run({"redactions", "purge", *first});
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_NE(purged.out.find("messages=1"), std::string::npos) << purged.out;

  std::string exported;
  ASSERT_NO_FATAL_FAILURE(
      ExpectHiddenEverywhere(repeated, session, {"purgefirst", "purgerepeat", "psql"}, exported));
  EXPECT_NE(exported.find("purgefirst DB_PASSWORD=[PURGED:"), std::string::npos) << exported;
  EXPECT_NE(exported.find("purgerepeat I tried [REDACTED:"), std::string::npos) << exported;

  // The repeat's finding is still the user's to answer; once it is, the
  // preview and the synced records carry no secret either.
  Result again = machine_.Run({"share", "preview", session, "--out", preview});
  ASSERT_EQ(again.status, 1) << again.out;
  ExpectNoSecret("blocked share preview", repeated, again.out + again.err);
  for (const std::string& id : findings) {
    if (&id == &*first) continue;
    ASSERT_EQ(machine_.Run({"redactions", "ack", id}).status, 0) << id;
  }
  Result written = machine_.Run({"share", "preview", session, "--out", preview});
  ASSERT_EQ(written.status, 0) << written.err;
  ExpectNoSecret("share preview", repeated, written.out + written.err + ReadTree(preview));
  ASSERT_EQ(machine_.Run({"sync", "enable", "--confirm"}).status, 0);
  Result run = machine_.Run({"sync", "run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto batches = cloud_.Requests("records.batches");
  ASSERT_FALSE(batches.empty()) << run.out;
  for (const auto& batch : batches) ExpectNoSecret("sync records", repeated, batch.Body);
}

void ExecOnArchive(const std::string& db, const std::string& sql) {
  auto conn = sql::Connection::Open(db);
  ASSERT_TRUE(conn) << conn.error().message();
  auto st = conn->Exec(sql);
  ASSERT_TRUE(st) << st.error().message();
}

// An archive whose recorded chunk secrets another rule table made (here:
// each says its chunk holds none, and an older release's upsert rewrote
// some of them) shows no secret these rules find on the paths that read
// the records.
TEST_F(SecretEgressE2E, RecordsOfOtherRulesShowNoSecret) {
  const std::string db = machine_.data() + "/strovia.db";
  ASSERT_NO_FATAL_FAILURE(ExecOnArchive(
      db, "UPDATE chunk_secrets SET findings = '', rules_version = 'older-release-rules'"));
  ASSERT_NO_FATAL_FAILURE(
      ExecOnArchive(db,
                    "INSERT INTO chunk_secrets(chunk_id, session_id, findings) "
                    "SELECT chunk_id, session_id, '' FROM chunk_secrets "
                    "WHERE substr(chunk_id, -1) IN ('0', '2', '4', '6', '8') "
                    "ON CONFLICT(chunk_id) DO UPDATE SET findings = excluded.findings"));

  // The word right before each secret: a hit that shows it.
  std::vector<Query> queries;
  for (const SecretSample& s : SecretSamples()) {
    if (s.queries.size() > 1) queries.push_back({&s, s.queries[1], true});
  }
  ApiProcess api(machine_.data(), machine_.env());
  ASSERT_TRUE(api.WaitUntilServing());
  Process mcp({"mcp", "serve", "--data-dir", machine_.data()}, machine_.env());
  int id = 0;
  for (const Query& q : queries) {
    mcp.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
              R"(,"method":"tools/call","params":{"name":"search_sessions","arguments":)" +
              MCPArgs("query", q.text) + "}}\n");
  }
  const Result served = mcp.Wait();
  auto client = LocalClient(api.port());
  std::vector<std::pair<std::string, std::string>> shown;
  for (const Query& q : queries) {
    Result searched = machine_.Run({"search", q.text});
    shown.emplace_back("search for " + q.text, WithoutEcho(searched.out + searched.err, q.text));
    auto res =
        client->Get("/api/search?q=" + httplib::detail::encode_query_param(q.text), api.Bearer());
    ASSERT_TRUE(res);
    shown.emplace_back("api search for " + q.text, WithoutEcho(res->body, q.text));
  }
  api.Terminate();
  size_t at = 0;
  for (const Query& q : queries) {
    const size_t end = served.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << served.out << served.err;
    shown.emplace_back("mcp search_sessions for " + q.text,
                       WithoutEcho(served.out.substr(at, end - at), q.text));
    at = end + 1;
  }
  for (const auto& [path, output] : shown) ExpectNoSecrets(path, output);
  EXPECT_NE(served.out.find("[REDACTED:"), std::string::npos) << served.out;
}

// A session's stored title and its events' commands and paths leave through
// the listings that cross sessions (risky events, the session list, the
// dashboard, the search's titles); a secret found in one place of the
// session, a command included, is hidden in each.
TEST_F(SecretEgressE2E, TitlesAndEventsHideASecretTheirSessionHolds) {
  const std::string password = "Dunlin@walrus97nr";
  const std::string typed = "Kestrel#lake42zq";
  std::string session;
  ASSERT_NO_FATAL_FAILURE(
      session =
          Import("events.jsonl", TranscriptOf("5b4c3d2e-1f0a-4b9c-8d7e-6f5a4b3c2d1e",
                                              {"DB_PASSWORD=" + password + " for the staging copy",
                                               "cmdrepeat I tried " + typed + " there"})));
  const std::string db = machine_.data() + "/strovia.db";
  ASSERT_NO_FATAL_FAILURE(ExecOnArchive(db, "UPDATE sessions SET title = 'titleword deploy with " +
                                                password + "' WHERE id = '" + session + "'"));
  ASSERT_NO_FATAL_FAILURE(
      ExecOnArchive(db,
                    "INSERT INTO events(id, session_id, type, command, file_path, risk, at) "
                    "SELECT 'ev-repeat-' || n, '" +
                        session +
                        "', 'shell_command', cmd, path, 'high', "
                        "(SELECT created_at FROM messages WHERE session_id = '" +
                        session + "' LIMIT 1) FROM (SELECT 1 AS n, 'psql --password " + password +
                        " prod' AS cmd, '/srv/" + password +
                        "/db' AS path UNION ALL SELECT 2, "
                        "'export DB_PASSWORD=" +
                        typed + "', '')"));

  const SecretSample assigned{"secret_env_assignment", "", password, {}};
  const SecretSample in_command{"secret_env_assignment", "", typed, {}};
  std::vector<std::pair<std::string, std::string>> shown;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"risks"},
           {"mcp", "call", "find_risky_events"},
           {"mcp", "call", "get_session", MCPArgs("id", session)},
           {"search", "cmdrepeat"},
       }) {
    Result got = machine_.Run(args);
    EXPECT_EQ(got.status, 0) << args[0] << got.err;
    shown.emplace_back(args[0] + " " + (args.size() > 2 ? args[2] : std::string()),
                       WithoutEcho(got.out + got.err, "cmdrepeat"));
  }
  EXPECT_NE(shown[0].second.find("ev-repeat-1"), std::string::npos) << shown[0].second;
  EXPECT_NE(shown[1].second.find("ev-repeat-1"), std::string::npos) << shown[1].second;
  EXPECT_NE(shown[3].second.find("titleword"), std::string::npos) << shown[3].second;
  ApiProcess api(machine_.data(), machine_.env());
  ASSERT_TRUE(api.WaitUntilServing());
  auto client = LocalClient(api.port());
  for (const char* path : {"/api/sessions", "/api/dashboard"}) {
    auto res = client->Get(path, api.Bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    shown.emplace_back(path, res->body);
  }
  api.Terminate();
  EXPECT_NE(shown[4].second.find("titleword"), std::string::npos) << shown[4].second;
  EXPECT_NE(shown[5].second.find("ev-repeat-1"), std::string::npos) << shown[5].second;
  for (const auto& [path, output] : shown) {
    ExpectNoSecret(path, assigned, output);
    ExpectNoSecret(path, in_command, output);
  }
}

}  // namespace
}  // namespace strovia::e2e
