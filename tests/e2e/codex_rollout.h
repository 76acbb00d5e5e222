// Codex rollouts of one message per text, for the suites that back a
// session up on one machine and restore it on another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace strovia::e2e {

// Message `i` of a rollout: users and the assistant take turns, a minute apart.
inline std::string CodexRolloutLine(int i, const std::string& text) {
  const char* role = i % 2 ? "user" : "assistant";
  const char* kind = i % 2 ? "input_text" : "output_text";
  return fmt::format(
      R"({{"timestamp":"2026-01-05T09:{:02}:00.000Z","type":"response_item","payload":{{"type":"message","role":"{}","content":[{{"type":"{}","text":"{}"}}]}}}})"
      "\n",
      i, role, kind, text);
}

// A Codex rollout of one message per text.
inline std::string CodexRollout(const std::string& uuid, const std::vector<std::string>& texts) {
  std::string t = fmt::format(
      R"({{"timestamp":"2026-01-05T09:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-01-05T09:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
      "\n",
      uuid);
  for (size_t i = 0; i < texts.size(); ++i)
    t += CodexRolloutLine(static_cast<int>(i) + 1, texts[i]);
  return t;
}

// "<prefix> <from>" .. "<prefix> <to>".
inline std::vector<std::string> NumberedTexts(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(fmt::format("{} {}", prefix, i));
  return out;
}

}  // namespace strovia::e2e
