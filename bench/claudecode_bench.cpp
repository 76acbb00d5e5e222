// Parse throughput over a large synthetic Claude Code transcript (about
// 128 MB): user prompts, assistant turns with thinking, text and tool uses,
// tool results with long outputs, and bookkeeping records, in the shapes the
// agent writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/parsers/claudecode/claudecode.h"

namespace {

using strovia::parsers::ParseOptions;
namespace claudecode = strovia::parsers::claudecode;

// A lower bound: writing stops after the record that reaches it. The MB counter divides by 10^6,
// so 128 MiB shows as about 134.
constexpr int64_t kTargetBytes = int64_t{128} << 20;

// Returns at least n bytes, over by less than one word and its space. The seed is the caller's and
// moves on with each call, so texts differ within a transcript but repeat from run to run. The
// words go into JSON strings unescaped, so a new one must already be escaped, as the newline and
// the quotes are here.
std::string Filler(uint64_t& seed, size_t n) {
  static const char* const kWords[] = {
      "build", "src/main.cpp", "error:",         "ok",  "function",       "return", "the",
      "value", "test",         "passed",         "\\n", "\\\"quoted\\\"", "é",      "{",
      "}",     "42",           "path/to/file.go"};
  std::string out;
  while (out.size() < n) {
    // A linear congruential step; unsigned overflow wraps by definition. The low bits of such a
    // generator repeat quickly, so the word is picked from the high ones.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kWords[(seed >> 33) % std::size(kWords)];
    out += ' ';
  }
  return out;
}

// Treats i as seconds from the first of the month: 90061 is one day, one hour, one minute and one
// second, giving 2026-03-02T01:01:01.061Z. The day wraps after 28, so it stays valid for any i
// from 0 up.
std::string Timestamp(int64_t i) {
  int64_t s = i % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-03-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<int>(1 + (i / 86400) % 28), static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                static_cast<int>(i % 1000));
  return buf;
}

std::string WriteTranscript() {
  // The process id keeps parallel runs apart. main builds the same path again to delete the file,
  // so the two expressions must stay alike.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("strovia-claudecode-bench-" + std::to_string(::getpid()) + ".jsonl"))
                         .string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Fields shared by all records, with no comma at either end; each record supplies its own around
  // them.
  const std::string common =
      R"("isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":"0b9f3c1e-7d2a-4e5b-9c8d-1a2b3c4d5e6f","version":"2.1.4","gitBranch":"main")";
  uint64_t seed = 1;
  int64_t written = 0;
  // Five records form a cycle with about 14,500 bytes of filler, 12,000 of them in the tool
  // result.
  for (int64_t i = 0; written < kTargetBytes; ++i) {
    std::string line;
    std::string uuid = "uuid-" + std::to_string(i);
    std::string ts = Timestamp(i);
    switch (i % 5) {
      case 0:
        line = R"({"parentUuid":null,)" + common +
               R"(,"type":"user","message":{"role":"user","content":")" + Filler(seed, 300) +
               R"("},"uuid":")" + uuid + R"(","timestamp":")" + ts + R"("})";
        break;
      case 1:
        // The record's own "type" comes after "message" here, so a parser meets the content before
        // it knows the kind of record. The tool use has the id that the next record's result
        // refers to.
        line =
            R"({"parentUuid":"p",)" + common +
            R"(,"message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-test","content":[{"type":"thinking","thinking":")" +
            Filler(seed, 800) + R"(","signature":"c2lnbmF0dXJl"},{"type":"text","text":")" +
            Filler(seed, 400) +
            R"("},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"go test ./... -run TestThing","description":"Run the tests"}}],"stop_reason":"tool_use","usage":{"input_tokens":1200,"cache_read_input_tokens":50000,"output_tokens":300}},"type":"assistant","uuid":")" +
            uuid + R"(","timestamp":")" + ts + R"("})";
        break;
      case 2:
        // Long output appears twice, as the result's content and again as stdout in toolUseResult,
        // each generated separately.
        line =
            R"({"parentUuid":"p",)" + common +
            R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":")" +
            Filler(seed, 6000) + R"(","is_error":false}]},"uuid":")" + uuid + R"(","timestamp":")" +
            ts + R"(","toolUseResult":{"stdout":")" + Filler(seed, 6000) +
            R"(","stderr":"","interrupted":false,"isImage":false}})";
        break;
      case 3:
        line =
            R"({"parentUuid":"p",)" + common +
            R"(,"message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_2","name":"Edit","input":{"file_path":"/home/dev/project/src/main.go","old_string":")" +
            Filler(seed, 500) + R"(","new_string":")" + Filler(seed, 500) +
            R"("}}]},"type":"assistant","uuid":")" + uuid + R"(","timestamp":")" + ts + R"("})";
        break;
      default:
        // A record without a message, which the parser has to get past between turns.
        line =
            R"({"parentUuid":"p",)" + common +
            R"(,"type":"system","subtype":"turn_duration","durationMs":12000,"isMeta":false,"uuid":")" +
            uuid + R"(","timestamp":")" + ts + R"("})";
        break;
    }
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    // The length includes the newline, so the total matches the file's size.
    written += static_cast<int64_t>(line.size());
  }
  return path;
}

void BM_ParseClaudeCodeTranscript(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static writes the transcript once for all of them. The stream is closed when WriteTranscript
  // returns, so the size read next is final.
  static const std::string path = WriteTranscript();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto parsed = claudecode::ParseFileFromOffset(path, 0, ParseOptions{});
    if (!parsed.has_value()) {
      state.SkipWithError(parsed.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed->Messages.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_ParseClaudeCodeTranscript)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Written out in place of the library's stock main so that the transcript can be deleted once all
// runs are over.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With an error_code, a missing file is no failure, as when a filter skipped the benchmark and
  // nothing was written.
  std::filesystem::remove(std::filesystem::temp_directory_path() /
                              ("strovia-claudecode-bench-" + std::to_string(::getpid()) + ".jsonl"),
                          ec);
  return 0;
}
