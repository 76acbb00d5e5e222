// JSON reader and writer throughput on a generated transcript-like JSONL file
// (about 64 MB: long message texts, nested tool calls, many small lines),
// written once into a temporary directory and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.h"
#include "core/schema/json_schema.h"

namespace {

using namespace strovia;

constexpr size_t kTargetBytes = 64u << 20;

std::string Words(std::mt19937_64& rng, size_t n) {
  static const char* const kWords[] = {
      "the",     "function", "returns",     "an",       "error",  "when", "file",    "is",
      "missing", "we",       "should",      "refactor", "parser", "line", "offset",  "test",
      "café",    "naïve",    "→",           "println",  "<div>",  "a&b",  "path/to", "main",
      "struct",  "const",    "return",      "if",       "else",   "δ",    "日本語",  "emoji😀",
      "tab\t",   "quote\"",  "back\\slash", "x",        "y",      "z",    "json",    "value"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(i % 17 == 0 ? '\n' : ' ');
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// One transcript line; kinds rotate through user text, assistant text with
// a tool call, a tool result with a long output, and small bookkeeping lines.
std::string Line(std::mt19937_64& rng, size_t i) {
  const std::string uuid = "\"" + std::to_string(rng()) + "-" + std::to_string(i) + "\"";
  const std::string ts =
      "\"2026-01-02T10:" + std::to_string(10 + i % 50) + ":00." + std::to_string(i % 1000) + "Z\"";
  std::ostringstream o;
  switch (i % 6) {
    case 0:
      o << R"({"type":"user","uuid":)" << uuid << R"(,"parentUuid":null,"timestamp":)" << ts
        << R"(,"cwd":"/home/dev/project","sessionId":"s-1","version":"1.0.42","message":{"role":"user","content":)"
        << Quote(Words(rng, 40 + rng() % 200)) << "}}";
      break;
    case 1:
      o << R"({"type":"assistant","uuid":)" << uuid << R"(,"timestamp":)" << ts
        << R"(,"message":{"id":"msg_1","role":"assistant","model":"m-1","content":[{"type":"text","text":)"
        << Quote(Words(rng, 30 + rng() % 120)) << R"(},{"type":"tool_use","id":"toolu_)" << i
        << R"(","name":"Bash","input":{"command":"go test ./... -run TestParse -count=1","description":)"
        << Quote(Words(rng, 8)) << R"(,"timeout":120000}}],"usage":{"input_tokens":)"
        << rng() % 100000 << R"(,"output_tokens":)" << rng() % 4000
        << R"(,"cache_read_input_tokens":0}}})";
      break;
    case 2:
      o << R"({"type":"user","uuid":)" << uuid << R"(,"timestamp":)" << ts
        << R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_)"
        << i - 1 << R"(","is_error":false,"content":)" << Quote(Words(rng, 200 + rng() % 1200))
        << R"(}]},"toolUseResult":{"stdout":"ok","stderr":"","interrupted":false,"exitCode":0}})";
      break;
    case 3:
      o << R"({"type":"progress","timestamp":)" << ts << R"(,"data":{"step":)" << i
        << R"(,"ratio":0.)" << rng() % 1000 << "}}";
      break;
    case 4:
      o << R"({"type":"summary","summary":)" << Quote(Words(rng, 6)) << R"(,"leafUuid":)" << uuid
        << "}";
      break;
    default:
      o << R"({"type":"system","subtype":"turn_duration","durationMs":)" << rng() % 60000
        << R"(,"isMeta":true,"tags":["a","b"],"nested":{"x":[1,2,{"y":null}]}})";
      break;
  }
  return o.str();
}

struct Corpus {
  std::filesystem::path dir;
  std::string text;  // the whole file as read back
  std::vector<std::string_view> lines;

  Corpus() {
    dir = std::filesystem::temp_directory_path() /
          ("strovia-json-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "transcript.jsonl";
    {
      std::ofstream out(file, std::ios::binary);
      std::mt19937_64 rng(42);
      size_t written = 0;
      for (size_t i = 0; written < kTargetBytes; ++i) {
        std::string line = Line(rng, i);
        line.push_back('\n');
        written += line.size();
        out << line;
      }
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      lines.emplace_back(text.data() + pos, nl - pos);
      pos = nl + 1;
    }
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Corpus& TheCorpus() {
  static const Corpus corpus;
  return corpus;
}

// Line by line into one reused Document: the importers' pattern.
void BM_ParseJSONL(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  json::Document doc;
  for (auto _ : state) {
    size_t members = 0;
    for (std::string_view line : c.lines) {
      if (!doc.Parse(line)) state.SkipWithError("parse failed");
      members += doc.root().size();
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.text.size()));
  state.counters["lines"] = static_cast<double>(c.lines.size());
}
BENCHMARK(BM_ParseJSONL)->Unit(benchmark::kMillisecond);

// A new Document per line: what allocation per line costs.
void BM_ParseJSONLFreshDocument(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    size_t members = 0;
    for (std::string_view line : c.lines) {
      base::Result<json::Document> doc = json::Parse(line);
      if (!doc) state.SkipWithError("parse failed");
      members += doc->root().size();
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.text.size()));
}
BENCHMARK(BM_ParseJSONLFreshDocument)->Unit(benchmark::kMillisecond);

// Parse and read the fields a transcript parser reads.
void BM_ParseJSONLAndRead(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  json::Document doc;
  for (auto _ : state) {
    size_t bytes = 0;
    for (std::string_view line : c.lines) {
      if (!doc.Parse(line)) state.SkipWithError("parse failed");
      json::Value root = doc.root();
      bytes += root.Find("type").String().size() + root.Find("timestamp").String().size();
      json::Value content = root.Find("message").Find("content");
      if (content.IsString()) bytes += content.String().size();
      for (json::Value block : content.elements()) {
        bytes += block.Find("text").String().size() + block.Find("input").RawText().size();
        bytes += block.Find("content").String().size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.text.size()));
}
BENCHMARK(BM_ParseJSONLAndRead)->Unit(benchmark::kMillisecond);

// The same values written back (objects as sorted maps, literal numbers).
void BM_WriteJSONL(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  std::vector<json::Document> docs(c.lines.size());
  for (size_t i = 0; i < c.lines.size(); ++i) {
    if (!docs[i].Parse(c.lines[i])) state.SkipWithError("parse failed");
  }
  std::string out;
  out.reserve(c.text.size() * 2);
  for (auto _ : state) {
    out.clear();
    for (const json::Document& d : docs) {
      json::Writer w(out);
      w.WriteValue(d.root());
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteJSONL)->Unit(benchmark::kMillisecond);

// Typed records through the generic encoder.
void BM_MarshalMessages(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<schema::Message> messages(20000);
  for (size_t i = 0; i < messages.size(); ++i) {
    schema::Message& m = messages[i];
    m.ID = "m-" + std::to_string(i);
    m.SessionID = "s-1";
    m.Seq = static_cast<int64_t>(i);
    m.Role = i % 2 ? "assistant" : "user";
    m.Text = Words(rng, 50 + rng() % 400);
    m.CreatedAt = base::Time::Unix(1767348000 + static_cast<int64_t>(i), 500000000);
    m.Metadata = {{"model", "m-1"}, {"tool", "Bash"}};
  }
  std::string out;
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const schema::Message& m : messages) {
      out.clear();
      json::Writer w(out);
      json::EncodeValue(w, m);
      total += out.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_MarshalMessages)->Unit(benchmark::kMillisecond);

}  // namespace
