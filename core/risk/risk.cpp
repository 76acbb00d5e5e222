#include "core/risk/risk.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/base/text.h"

namespace strovia::risk {
namespace {

enum class Level { kLow = 0, kHigh = 1, kCritical = 2 };

schema::RiskLevel Word(Level level) {
  switch (level) {
    case Level::kCritical:
      return std::string(schema::kRiskCritical);
    case Level::kHigh:
      return std::string(schema::kRiskHigh);
    case Level::kLow:
      break;
  }
  return std::string(schema::kRiskLow);
}

// A command part starts at the start of the text or after ";", "&" or "|";
// the rm pattern's third group runs up to the next of those separators.
struct Patterns {
  RE2 output{R"((?i)^\s*(echo|printf)\b)"};
  RE2 rm{R"((?i)(^|[;&|]\s*)(sudo\s+)?rm\b([^;&|]*))"};
  RE2 recursive_chmod{R"((?i)(^|[;&|]\s*)(sudo\s+)?ch(mod|own)\s+[^;&|]*(-R|--recursive)\b)"};
  RE2 windows_recurse{R"((?i)\b(remove-item|del|erase|rd|rmdir)\b[^|;&]*\s-recurse\b)"};
  RE2 windows_rmdir{R"((?i)\brmdir\b[^|;&]*\s/s\b[^|;&]*\s/q\b)"};
  RE2 mkfs{R"((?i)(^|[;&|]\s*)(sudo\s+)?mkfs(\.[a-z0-9_+-]+)?\b)"};
  RE2 diskutil{R"((?i)\bdiskutil\s+erase(disk|volume)\b)"};
  RE2 dd{R"((?i)(^|[;&|]\s*)(sudo\s+)?dd\s+[^;&|]*\bof=/dev/)"};
};

// Compiled on first use, not before main: every run of the executable would
// pay for it, though only imports classify commands.
const Patterns& Compiled() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

bool Matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

std::string StripQuotes(std::string_view arg) {
  size_t b = 0, e = arg.size();
  while (b < e && (arg[b] == '"' || arg[b] == '\'')) ++b;
  while (e > b && (arg[e - 1] == '"' || arg[e - 1] == '\'')) --e;
  return base::ToLower(arg.substr(b, e - b));
}

Level ClassifyRmArgs(std::string_view args) {
  bool recursive = false, force = false, no_preserve_root = false, root_target = false;
  for (std::string_view field : base::Fields(args)) {
    const std::string arg = StripQuotes(field);
    if (arg == "--recursive") {
      recursive = true;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--no-preserve-root") {
      no_preserve_root = true;
    } else if (arg.empty() || arg.starts_with("--")) {
      continue;
    } else if (arg.starts_with("-")) {
      if (arg.find('r') != std::string::npos) recursive = true;
      if (arg.find('f') != std::string::npos) force = true;
    } else if (arg == "/" || arg == "/*") {
      root_target = true;
    }
  }
  if (!recursive) return Level::kLow;
  if (force && (root_target || no_preserve_root)) return Level::kCritical;
  if (force || root_target || no_preserve_root) return Level::kHigh;
  return Level::kLow;
}

// The first rm invocation rated above "low" decides; later ones are not
// rated, so every installation stores the same level for one command line.
Level ClassifyRmCommand(std::string_view command) {
  const RE2& re = Compiled().rm;
  re2::StringPiece groups[4];
  size_t pos = 0;
  while (pos <= command.size() &&
         re.Match(command, pos, command.size(), RE2::UNANCHORED, groups, 4)) {
    const size_t end = static_cast<size_t>(groups[0].data() - command.data()) + groups[0].size();
    const Level level = ClassifyRmArgs(groups[3]);
    if (level > Level::kLow) return level;
    pos = end > pos ? end : pos + 1;
  }
  return Level::kLow;
}

bool HasSeparator(std::string_view s) { return s.find_first_of(";&|") != std::string_view::npos; }

}  // namespace

schema::RiskLevel ClassifyCommand(std::string_view command) {
  // Invalid bytes would stop the patterns' negated classes early and hide the
  // arguments after them; as U+FFFD they are just another character.
  std::string repaired;
  if (!base::ValidUTF8(command)) {
    repaired = base::SanitizeUTF8(command);
    command = repaired;
  }
  command = base::TrimSpace(command);
  if (command.empty()) return Word(Level::kLow);

  const Patterns& p = Compiled();
  if (Matches(p.output, command) && !HasSeparator(command)) return Word(Level::kLow);

  const Level rm = ClassifyRmCommand(command);
  if (rm == Level::kCritical || Matches(p.mkfs, command) || Matches(p.diskutil, command) ||
      Matches(p.dd, command)) {
    return Word(Level::kCritical);
  }
  if (rm == Level::kHigh || Matches(p.recursive_chmod, command) ||
      Matches(p.windows_recurse, command) || Matches(p.windows_rmdir, command)) {
    return Word(Level::kHigh);
  }
  return Word(Level::kLow);
}

schema::RiskLevel ClassifyEvent(const schema::Event& event) {
  if (base::TrimSpace(event.Command).empty()) return Word(Level::kLow);
  return ClassifyCommand(event.Command);
}

}  // namespace strovia::risk
