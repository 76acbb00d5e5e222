// The agents' line formats: one turn of Claude Code or Codex as the agent
// writes it, filled from the transcript's own stream.
#include <fmt/format.h>

#include "bench/homegen/content.h"
#include "bench/homegen/homegen.h"

namespace strovia::homegen {

namespace {

// Builds the JSONL text of a synthetic agent session one turn at a time. TurnLines picks the
// agent's format by SourceType. ClaudeTurn and CodexTurn then seed a stream from the transcript's
// seed and the turn number, draw prompts, tool calls and answers from it, and wrap each record
// through ClaudeLine or CodexLine, which add the timestamp and the line end. A turn needs nothing
// from the turns before it, so ids and times that refer to other lines must be computable from
// turn and step alone.
constexpr int64_t kJanuary2026 = 1767225600;

// The session starts somewhere in two months; turns follow a minute or so apart.
std::string Timestamp(const Transcript& t, int64_t turn, int64_t step = 0) {
  // The seed shifts the start by 0 to 5,183,999 seconds, so it stays within 60 days of the
  // constant, which is 2026-01-01T00:00:00Z. Turns are 97 seconds apart, and step adds seconds
  // within a turn.
  const int64_t at = kJanuary2026 + static_cast<int64_t>(t.Seed % (60 * 86400)) + turn * 97 + step;
  const int64_t day = at / 86400, s = at % 86400;
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  const int64_t z = day + 719468, era = z / 146097, doe = z - era * 146097;
  // For day 20454 the era is 5 and doe is 9437, so yoe is (9437 - 6 + 0 - 0) / 365 = 25.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Years here begin on 1 March, which puts the leap day last. In the example doy is 9437 - (9125
  // + 6 - 0) = 306 and mp is 1532 / 153 = 10.
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year, hence the added one: mp 10 gives month 1,
  // and 25 + 5 * 400 + 1 gives 2026, with day 1.
  const int64_t y = yoe + era * 400 + (m <= 2);
  // The milliseconds only vary the text: turn 3, step 2 gives (111 + 2) % 1000, written as .113.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, s / 3600, s / 60 % 60,
                     s % 60, (turn * 37 + step) % 1000);
}

// Returns the text without surrounding quotes, since the templates supply them. The extra
// sixteenth in the reservation leaves room for the added backslashes.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  AppendJSONEscaped(out, text);
  return out;
}

// Most outputs are short; a few are whole files or long logs.
size_t OutputBytes(Stream& s) {
  // One draw chooses the band and a second the size within it. A p of 0.80, for example, misses
  // the first band and gives a size from 800 to 4000.
  const double p = s.Unit();
  if (p < 0.75) return static_cast<size_t>(s.Between(60, 800));
  if (p < 0.95) return static_cast<size_t>(s.Between(800, 4000));
  return static_cast<size_t>(s.Between(4000, 20000));
}

// The two JSON fields are pasted into a line as they are, so they must already be valid objects.
// The plain output still has to be escaped by whoever embeds it.
struct ToolCall {
  std::string name;
  std::string input;   // JSON object text
  std::string output;  // plain text
  std::string result;  // Claude Code's toolUseResult, JSON object text
};

// Draws one call with its input, output and bookkeeping result. Of the ten values of kind, 0 to 5
// give Bash, 6 Read, 7 and 8 Edit, and 9 Grep.
ToolCall ClaudeTool(Stream& s, Content& c) {
  ToolCall call;
  const size_t kind = s.Below(10);
  if (kind < 6) {
    const std::string cmd = c.Command();
    c.CommandOutput(call.output, cmd, OutputBytes(s));
    call.name = "Bash";
    call.input = fmt::format(R"({{"command":"{}","description":"{}"}})", Escaped(cmd),
                             Escaped("Run " + cmd));
    // The output is escaped here for the bookkeeping copy. ClaudeTurn escapes the plain text again
    // for the tool_result block, so it appears twice in the transcript.
    call.result =
        fmt::format(R"({{"stdout":"{}","stderr":"","interrupted":false,"isImage":false}})",
                    Escaped(call.output));
  } else if (kind < 7) {
    const std::string path = "/home/dev/shop/" + c.FilePath();
    // The byte size is turned into the listing's count at 40 bytes each: 800 bytes gives 21.
    c.FileListing(call.output, OutputBytes(s) / 40 + 1);
    call.name = "Read";
    call.input = fmt::format(R"({{"file_path":"{}"}})", Escaped(path));
    // The line count is an estimate from the size, not a count of newlines: 1000 bytes is reported
    // as 25.
    call.result = fmt::format(R"({{"type":"text","file":{{"filePath":"{}","numLines":{}}}}})",
                              Escaped(path), call.output.size() / 40);
  } else if (kind < 9) {
    const std::string path = "/home/dev/shop/" + c.FilePath();
    std::string before, after;
    // The old and new code are drawn separately, so one is not an edited form of the other.
    c.Code(before, static_cast<size_t>(s.Between(1, 6)));
    c.Code(after, static_cast<size_t>(s.Between(1, 6)));
    call.name = "Edit";
    call.input = fmt::format(R"({{"file_path":"{}","old_string":"{}","new_string":"{}"}})",
                             Escaped(path), Escaped(before), Escaped(after));
    call.output = fmt::format(
        "The file {} has been updated. Here's the result of running `cat -n` "
        "on a snippet of the edited file:\n",
        path);
    // The listing is added after the sentence above. The assignment there would otherwise replace
    // it.
    c.FileListing(call.output, static_cast<size_t>(s.Between(5, 30)));
    call.result = fmt::format(R"({{"filePath":"{}","oldString":"{}","newString":"{}"}})",
                              Escaped(path), Escaped(before), Escaped(after));
  } else {
    const std::string pattern = c.Identifier();
    c.CommandOutput(call.output, "rg -n", OutputBytes(s) / 2);
    call.name = "Grep";
    call.input = fmt::format(
        R"({{"pattern":"{}","path":"/home/dev/shop","output_mode":"content"}})", Escaped(pattern));
    call.result = fmt::format(R"({{"mode":"content","numFiles":{},"content":"{}"}})",
                              s.Between(1, 30), Escaped(call.output));
  }
  return call;
}

// The uuid is the first letter of type, then turn and step: a user line at turn 3, step 2 is
// u-3-2. Callers spell parent ids by the same scheme, so both must change together. The type must
// not be empty, message must be a JSON object, and extra must be empty or begin with a comma.
std::string ClaudeLine(const Transcript& t, int64_t turn, int step, std::string_view parent,
                       std::string_view type, std::string_view message, std::string_view extra) {
  return fmt::format(
      R"({{"parentUuid":"{}","isSidechain":false,"userType":"external","cwd":"/home/dev/shop","sessionId":"{}","version":"2.1.4","gitBranch":"main","type":"{}","message":{},"uuid":"{}-{}-{}","timestamp":"{}"{}}})"
      "\n",
      parent, t.SessionID, type, message, type[0], turn, step, Timestamp(t, turn, step), extra);
}

std::string ClaudeTurn(const Transcript& t, int64_t turn) {
  // Each turn has its own stream, so turns can be made singly and in any order. Adding, removing
  // or moving a draw changes what follows it in the turn.
  Stream s(Mix(t.Seed, static_cast<uint64_t>(turn) + 1));
  Content c(s);
  std::string out, text;
  c.Prompt(text);
  // The previous turn's closing line has step 99 however many calls it made, so its id is known
  // without generating that turn.
  std::string parent = fmt::format("a-{}-99", turn - 1);
  out += ClaudeLine(t, turn, 0, parent, "user",
                    fmt::format(R"({{"role":"user","content":"{}"}})", Escaped(text)), "");
  parent = fmt::format("u-{}-0", turn);
  const int calls = static_cast<int>(s.Between(1, 4));
  for (int k = 0; k < calls; ++k) {
    // Odd steps are assistant lines and even ones their results: the calls take 1 and 2, 3 and 4,
    // and so on, well below the closing 99.
    const int step = 2 * k + 1;
    std::string blocks;
    // Only the first answer of a turn may carry thinking. Its block ends in a comma because a text
    // block always follows.
    if (k == 0 && s.Chance(0.6)) {
      std::string thinking, signature;
      c.Prose(thinking, static_cast<size_t>(s.Between(100, 1200)));
      c.Opaque(signature, static_cast<size_t>(s.Between(300, 900)));
      blocks += fmt::format(R"({{"type":"thinking","thinking":"{}","signature":"{}"}},)",
                            Escaped(thinking), signature);
    }
    text.clear();
    c.Prose(text, static_cast<size_t>(s.Between(40, 500)));
    const ToolCall call = ClaudeTool(s, c);
    // The same id goes into the tool_use block and the tool_result, which is what pairs them.
    const std::string id = fmt::format("toolu_{:016x}", s.Next());
    blocks += fmt::format(
        R"({{"type":"text","text":"{}"}},{{"type":"tool_use","id":"{}","name":"{}","input":{}}})",
        Escaped(text), id, call.name, call.input);
    // The mask keeps 48 bits, so the message id is exactly 12 hex digits.
    out += ClaudeLine(
        t, turn, step, parent, "assistant",
        fmt::format(
            R"({{"id":"msg_{:012x}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{}],"stop_reason":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":512,"cache_read_input_tokens":{},"output_tokens":{}}}}})",
            s.Next() & 0xffffffffffff, blocks, s.Between(3, 4000), s.Between(1000, 90000),
            s.Between(10, 900)),
        fmt::format(R"(,"requestId":"req_{:016x}")", s.Next()));
    parent = fmt::format("a-{}-{}", turn, step);
    out += ClaudeLine(
        t, turn, step + 1, parent, "user",
        fmt::format(
            R"({{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":"{}","is_error":false}}]}})",
            id, Escaped(call.output)),
        fmt::format(R"(,"toolUseResult":{})", call.result));
    // The next call, or the closing answer, hangs from this result, which keeps the turn one
    // unbroken chain.
    parent = fmt::format("u-{}-{}", turn, step + 1);
  }
  text.clear();
  c.Prose(text, static_cast<size_t>(s.Between(150, 1800)));
  if (s.Chance(0.3)) {
    text += "\n\n```\n";
    c.Code(text, static_cast<size_t>(s.Between(3, 15)));
    text += "```\n";
  }
  out += ClaudeLine(
      t, turn, 99, parent, "assistant",
      fmt::format(
          R"({{"id":"msg_{:012x}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn"}})",
          s.Next() & 0xffffffffffff, Escaped(text)),
      "");
  return out;
}

// The payload is inserted unquoted and must be a complete JSON value. The newline stands outside
// the raw string, so it really ends the record.
std::string CodexLine(const Transcript& t, int64_t turn, int step, std::string_view type,
                      std::string_view payload) {
  return fmt::format(R"({{"timestamp":"{}","type":"{}","payload":{}}})"
                     "\n",
                     Timestamp(t, turn, step), type, payload);
}

std::string CodexTurn(const Transcript& t, int64_t turn) {
  Stream s(Mix(t.Seed, static_cast<uint64_t>(turn) + 1));
  Content c(s);
  std::string out, text, opaque;
  c.Prompt(text);
  // Escaped once and used twice, as the prompt appears both as a response item and as an event.
  const std::string prompt = Escaped(text);
  out += CodexLine(
      t, turn, 0, "turn_context",
      fmt::format(
          R"({{"turn_id":"turn-{}","cwd":"/home/dev/shop","approval_policy":"on-request","sandbox_policy":{{"type":"workspace-write","writable_roots":["/home/dev/shop"],"network_access":false}},"model":"gpt-5-codex","effort":"high","summary":"auto"}})",
          turn));
  out += CodexLine(
      t, turn, 1, "response_item",
      fmt::format(
          R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}})",
          prompt));
  out += CodexLine(t, turn, 1, "event_msg",
                   fmt::format(R"({{"type":"user_message","message":"{}","images":[]}})", prompt));
  c.Opaque(opaque, static_cast<size_t>(s.Between(400, 1600)));
  out += CodexLine(
      t, turn, 2, "response_item",
      fmt::format(R"({{"type":"reasoning","summary":[],"content":null,"encrypted_content":"{}"}})",
                  opaque));
  const int calls = static_cast<int>(s.Between(1, 4));
  for (int k = 0; k < calls; ++k) {
    // Each call has six steps to itself: the first starts at 3 and a fourth at 21, whose last used
    // step is 25, below the answer's 90.
    const int step = 3 + 6 * k;
    const std::string id = fmt::format("call_{:016x}", s.Next());
    // What the agent says between its calls, now and then with the command.
    if (s.Chance(0.7)) {
      text.clear();
      c.Prose(text, static_cast<size_t>(s.Between(60, 600)));
      if (s.Chance(0.4)) text += "\n\n$ " + c.Command() + "\n";
      const std::string note = Escaped(text);
      out += CodexLine(
          t, turn, step + 4, "response_item",
          fmt::format(
              R"({{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}})",
              note));
      out += CodexLine(t, turn, step + 4, "event_msg",
                       fmt::format(R"({{"type":"agent_message","message":"{}"}})", note));
    }
    if (s.Chance(0.15)) {
      std::string patch = "*** Begin Patch\n";
      c.Diff(patch);
      patch += "*** End Patch\n";
      // The arguments field is a string that holds JSON, so the patch is escaped twice: a newline
      // first becomes \n and then \\n.
      out += CodexLine(
          t, turn, step, "response_item",
          fmt::format(
              R"({{"type":"function_call","name":"apply_patch","arguments":"{}","call_id":"{}"}})",
              Escaped(fmt::format(R"({{"input":"{}"}})", Escaped(patch))), id));
      out += CodexLine(
          t, turn, step + 1, "response_item",
          fmt::format(
              R"({{"type":"function_call_output","call_id":"{}","output":"Success. Updated the following files:\nM {}\n"}})",
              id, Escaped(c.FilePath())));
      // A patch call ends here, without the command's end event or token count.
      continue;
    }
    const std::string cmd = c.Command();
    std::string output;
    c.CommandOutput(output, cmd, OutputBytes(s));
    const std::string esc_output = Escaped(output);
    // The command is escaped twice inside arguments, but only once in the end event, where it is a
    // plain array element.
    out += CodexLine(
        t, turn, step, "response_item",
        fmt::format(
            R"({{"type":"function_call","name":"exec_command","arguments":"{}","call_id":"{}"}})",
            Escaped(fmt::format(R"({{"cmd":"{}","workdir":"/home/dev/shop"}})", Escaped(cmd))),
            id));
    out += CodexLine(
        t, turn, step + 1, "event_msg",
        fmt::format(
            R"({{"type":"exec_command_end","call_id":"{}","turn_id":"turn-{}","command":["/bin/zsh","-lc","{}"],"cwd":"/home/dev/shop","aggregated_output":"{}","exit_code":{},"duration":{{"secs":{},"nanos":5000}},"status":"completed"}})",
            id, turn, Escaped(cmd), esc_output, s.Chance(0.3) ? 1 : 0, s.Between(0, 90)));
    out +=
        CodexLine(t, turn, step + 2, "response_item",
                  fmt::format(R"({{"type":"function_call_output","call_id":"{}","output":"{}"}})",
                              id, esc_output));
    // Token totals depend on the turn alone: turn 5 reports 10005 and 12005 after each of its
    // commands.
    out += CodexLine(
        t, turn, step + 3, "event_msg",
        fmt::format(
            R"({{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":9000,"output_tokens":700,"reasoning_output_tokens":300,"total_tokens":{}}},"model_context_window":258400}},"rate_limits":{{"primary":{{"used_percent":2.0,"window_minutes":300,"resets_at":1771864834}},"secondary":{{"used_percent":1.0,"window_minutes":10080,"resets_at":1772355702}},"plan_type":null}}}})",
            10000 + turn, 12000 + turn));
  }
  text.clear();
  c.Prose(text, static_cast<size_t>(s.Between(150, 1800)));
  if (s.Chance(0.3)) {
    text += "\n\n```\n";
    c.Code(text, static_cast<size_t>(s.Between(3, 15)));
    text += "```\n";
  }
  const std::string answer = Escaped(text);
  // Step 90 is less than the 97 seconds between turns, so the answer is dated before the next
  // turn's context.
  out += CodexLine(
      t, turn, 90, "response_item",
      fmt::format(
          R"({{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}})",
          answer));
  out += CodexLine(t, turn, 90, "event_msg",
                   fmt::format(R"({{"type":"agent_message","message":"{}"}})", answer));
  return out;
}

}  // namespace

// Claude Code transcripts have no header, so they get an empty string. For Codex the inner and
// outer times are both those of turn 0, step 0.
std::string HeaderLines(const Transcript& t) {
  if (t.SourceType != "codex") return "";
  return CodexLine(
      t, 0, 0, "session_meta",
      fmt::format(
          R"({{"id":"{}","timestamp":"{}","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0","model_provider":"openai","git":{{"commit_hash":"0123abcd","branch":"main","repository_url":"https://example.com/dev/shop.git"}}}})",
          t.SessionID, Timestamp(t, 0)));
}

// Any SourceType other than "codex" is written in the Claude Code format.
std::string TurnLines(const Transcript& t, int64_t turn) {
  return t.SourceType == "codex" ? CodexTurn(t, turn) : ClaudeTurn(t, turn);
}

}  // namespace strovia::homegen
