// Parsing speed of a large Codex rollout: a synthetic file of at least 100 MB
// shaped like Codex's own (response items with their event copies, exec
// commands with outputs, patches, reasoning and token counts). Reports MB/s.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/parsers/codex/codex.h"

namespace strovia::parsers::codex {
namespace {

// This is a floor, not an exact size: RolloutPath writes whole turns until their bytes reach
// 104,857,600, so the last turn overshoots it.
constexpr size_t kTargetBytes = size_t{100} << 20;

// Returns exactly n characters. The index moves 7 places at a time through the 62 characters of
// kWords; 7 and 62 share no factor, so each character is visited before the pattern repeats. Only
// letters and spaces come out, so the result can go inside a JSON string without escaping.
std::string Filler(size_t n, int seed) {
  static constexpr char kWords[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";
  std::string out;
  out.reserve(n);
  for (size_t i = 0; out.size() < n; ++i)
    out.push_back(kWords[(i * 7 + seed) % (sizeof kWords - 1)]);
  // sizeof counts the closing NUL of the literal, so the modulus above takes one off to keep it
  // out of the text.
  return out;
}

// Turns start one minute apart and a step adds one second. Turn 61, step 5 gives s = 3665, which
// prints as 2026-01-01T01:01:05.035Z. Times stay in order as long as a turn has fewer than 60
// steps; WriteTurn uses 16.
std::string Timestamp(int64_t turn, int step) {
  int64_t s = turn * 60 + step;
  return fmt::format("2026-01-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", 1 + (s / 86400) % 28,
                     (s / 3600) % 24, (s / 60) % 60, s % 60, step * 7 % 1000);
}

// Appends the 16 records of one turn, one JSON object per line. Ids contain the turn number, so
// they don't repeat across turns.
void WriteTurn(std::string& out, int64_t turn) {
  const std::string user =
      fmt::format("Please fix bug {} in the parser. {}", turn, Filler(200, turn));
  const std::string answer = fmt::format("Fixed bug {}. {}", turn, Filler(400, turn + 1));
  int step = 0;
  // Advances the clock at each call. Every format call below uses it once, so the records are
  // stamped in the order they are written.
  auto ts = [&] { return Timestamp(turn, step++); };
  out += fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"task_started","turn_id":"turn-{}","model_context_window":258400}}}})"
      "\n",
      ts(), turn);
  out += fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})"
      "\n",
      ts(), user);
  // Carries the same text as the response item before it, giving the parser both copies of one
  // message.
  out += fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"user_message","message":"{}","images":[]}}}})"
      "\n",
      ts(), user);
  out += fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"reasoning","summary":[],"content":null,"encrypted_content":"{}"}}}})"
      "\n",
      ts(), Filler(1200, turn + 2));
  for (int call = 0; call < 3; ++call) {
    // The arguments value is JSON inside a JSON string. In the raw literal the backslashes reach
    // the file unchanged and doubled braces print as one; the real line end comes from the
    // ordinary literal that follows.
    out += fmt::format(
        R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"rg -n bug{} src/\",\"workdir\":\"/home/dev/project\",\"yield_time_ms\":1000}}","call_id":"call_{}_{}"}}}})"
        "\n",
        ts(), turn, turn, call);
    // Pairs with its call through the same call_id. The three outputs hold 7,500 filler bytes, the
    // largest share of a turn.
    out += fmt::format(
        R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}_{}","output":"Chunk ID: 1\nWall time: 0.1 seconds\nProcess exited with code 0\nOutput:\n{}"}}}})"
        "\n",
        ts(), turn, call, Filler(2500, call));
  }
  out += fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"custom_tool_call","status":"completed","call_id":"patch_{}","name":"apply_patch","input":"*** Begin Patch\n*** Update File: src/a.py\n{}\n*** End Patch"}}}})"
      "\n",
      ts(), turn, Filler(800, turn));
  // Shares the patch id with the tool call before it and the output after it.
  out += fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"patch_apply_end","call_id":"patch_{}","turn_id":"turn-{}","stdout":"Success.","stderr":"","success":true,"changes":{{"/home/dev/project/src/a.py":{{"type":"update","unified_diff":"@@ -1 +1 @@\n{}","move_path":null}}}}}}}})"
      "\n",
      ts(), turn, turn, Filler(800, turn + 3));
  out += fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"custom_tool_call_output","call_id":"patch_{}","output":"{{\"output\":\"Success.\",\"metadata\":{{\"exit_code\":0}}}}"}}}})"
      "\n",
      ts(), turn);
  out += fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"agent_message","message":"{}"}}}})"
      "\n",
      ts(), answer);
  out += fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})"
      "\n",
      ts(), answer);
  out += fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":12}}}},"rate_limits":{{"primary":{{"used_percent":10.0}}}}}}}})"
      "\n",
      ts(), turn * 100);
}

// The file is written once, on the first call; later calls return the stored path. The process id
// in the name keeps simultaneous runs apart.
const std::string& RolloutPath() {
  static const std::string path = [] {
    std::string p =
        (std::filesystem::temp_directory_path() /
         fmt::format("rollout-bench-{}-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", ::getpid()))
            .string();
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2026-01-01T00:00:00.000Z","cwd":"/home/dev/project","originator":"codex_cli_rs","cli_version":"0.50.0","model_provider":"openai","git":{"branch":"main","repository_url":"https://example.com/p.git"}}})"
         "\n";
    size_t written = 0;
    std::string turn;
    for (int64_t t = 0; written < kTargetBytes; ++t) {
      // Clearing keeps the string's capacity, so later turns reuse the buffer.
      turn.clear();
      WriteTurn(turn, t);
      f << turn;
      written += turn.size();
    }
    std::atexit([] { std::filesystem::remove(RolloutPath()); });
    // Returning destroys the stream, which flushes the file before a caller measures or parses it.
    return p;
  }();
  return path;
}

void BM_ParseRollout(benchmark::State& state) {
  // Generation happens before the timed loop and so isn't measured.
  const std::string& path = RolloutPath();
  ParseOptions options;
  options.CodexTitles = std::make_shared<schema::StringMap>();
  int64_t bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  size_t messages = 0, events = 0;
  for (auto _ : state) {
    auto parsed = ParseFileFromOffset(path, 0, options);
    if (!parsed) {
      state.SkipWithError(parsed.error().message().c_str());
      return;
    }
    // Overwritten on each pass, not summed, so the counters describe a single parse.
    messages = parsed->Messages.size();
    events = parsed->Events.size();
    benchmark::DoNotOptimize(parsed);
  }
  // Every iteration reads the whole file, hence the product.
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ParseRollout)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace strovia::parsers::codex
