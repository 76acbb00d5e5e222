/*
 * Turns loosely typed database columns and JSON members into text, integers, flags, times, command
 * lines and ids. Most readers use a value's native kind first and fall back to StringValue, which
 * settles trimming and what counts as text. Times go through that text alone, whatever the kind of
 * the value. ContentText and ExtractCommand walk nested JSON by calling themselves. The functions
 * share no state, so they can be called in any order.
 */
#include "core/parsers/conductor/values.h"

#include <vector>

#include "core/base/json/writer.h"
#include "core/base/text.h"

namespace strovia::parsers::conductor::internal {
namespace {

bool IsTrueWord(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Callers cannot tell text that fails to parse from a real "0".
int64_t ParseIntOrZero(std::string_view s) { return base::ParseInt(s).value_or(0); }

// Skipping empty parts avoids doubled separators: "one", "" and "two" joined by a newline give two
// lines, not three.
std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace

std::string StringValue(const dbwalk::Value& v) {
  if (v.kind() == dbwalk::Kind::kText || v.kind() == dbwalk::Kind::kBytes) {
    return std::string(base::TrimSpace(v.text()));
  }
  // Integer columns end here too, so a time stored as a number in a row reads as the zero time.
  return {};
}

std::string StringValue(const json::Value& v) {
  if (v.IsString()) return std::string(base::TrimSpace(v.String()));
  if (v.IsNumber()) return std::string(v.NumberText());
  return {};
}

int64_t Int64Value(const dbwalk::Value& v) {
  if (v.kind() == dbwalk::Kind::kInt) return v.int_value();
  // The fraction is cut toward zero, so -2.9 gives -2; a float that FloatToInt refuses gives 0.
  if (v.kind() == dbwalk::Kind::kFloat) return base::FloatToInt(v.float_value()).value_or(0);
  return ParseIntOrZero(StringValue(v));
}

int64_t Int64Value(const json::Value& v) { return ParseIntOrZero(StringValue(v)); }

bool BoolValue(const dbwalk::Value& v) {
  switch (v.kind()) {
    case dbwalk::Kind::kBool:
      return v.bool_value();
    case dbwalk::Kind::kInt:
      return v.int_value() != 0;
    case dbwalk::Kind::kFloat:
      return v.float_value() != 0;
    default:
      return IsTrueWord(StringValue(v));
  }
}

bool BoolValue(const json::Value& v) {
  if (auto b = v.AsBool()) return *b;
  return IsTrueWord(StringValue(v));
}

base::Time TimestampFromText(std::string_view text) {
  if (text.empty()) return {};
  // Integers are tried before dates and end the search: 0 and negatives give the zero time at
  // once, and "1700000000" is read as milliseconds, landing in January 1970.
  if (auto ms = base::ParseInt(text)) {
    if (*ms <= 0) return {};
    return dbwalk::KnownTimeOrZero(base::Time::UnixMilli(*ms));
  }
  if (auto t = base::ParseRFC3339(text)) return dbwalk::KnownTimeOrZero(t->UTC());
  // "2006-01-02 15:04:05[.frac][zone]": the RFC 3339 reader after the blank
  // becomes a "T", with UTC assumed when no zone follows.
  if (text.size() > 10 && text[10] == ' ') {
    std::string iso(text);
    iso[10] = 'T';
    if (auto t = base::ParseRFC3339(iso)) return dbwalk::KnownTimeOrZero(t->UTC());
    // "Z" is added only after the text failed as it stands, so a zone already given is kept.
    if (auto t = base::ParseRFC3339(iso + "Z")) return dbwalk::KnownTimeOrZero(t->UTC());
  }
  return {};
}

base::Time TimestampValue(const dbwalk::Value& v) { return TimestampFromText(StringValue(v)); }
base::Time TimestampValue(const json::Value& v) { return TimestampFromText(StringValue(v)); }

std::string ContentText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return std::string(base::TrimSpace(v.String()));
    case json::Kind::kArray: {
      std::vector<std::string> parts;
      // A number directly in a list adds nothing, while one under a key read below keeps its
      // literal text.
      for (json::Value e : v.elements()) parts.push_back(ContentText(e));
      return JoinNonEmpty(parts, "\n");
    }
    case json::Kind::kObject: {
      std::vector<std::string> parts;
      // All the keys that yield text contribute, in this order, rather than just the first.
      for (std::string_view key : {"text", "content", "output", "result", "error", "message"}) {
        json::Value member = v.Find(key);
        std::string text = StringValue(member);
        if (text.empty() && (member.IsObject() || member.IsArray())) text = ContentText(member);
        parts.push_back(std::move(text));
      }
      return JoinNonEmpty(parts, "\n");
    }
    default:
      return {};
  }
}

std::string ExtractCommand(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return std::string(base::TrimSpace(v.String()));
    case json::Kind::kArray: {
      std::vector<std::string> words;
      for (json::Value e : v.elements()) words.push_back(StringValue(e));
      std::string out;
      for (const std::string& w : words) {
        if (w.empty()) continue;
        if (!out.empty()) out += ' ';
        out += w;
      }
      return out;
    }
    case json::Kind::kObject:
      // Here the first non-empty key wins: a blank "command" and "cmd" let "script" supply the
      // text.
      for (std::string_view key : {"command", "cmd", "script"}) {
        std::string text = StringValue(v.Find(key));
        if (!text.empty()) return text;
      }
      // "commands" may itself be text, a word list or an object, so the same rules apply: ["git",
      // "status"] gives "git status".
      return ExtractCommand(v.Find("commands"));
    default:
      return {};
  }
}

bool IsShellTool(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  return n == "bash" || n == "exec" || n == "shell" || n == "terminal" || n == "exec_command";
}

std::string CompactJSON(const json::Value& v) {
  if (!v.present()) return {};
  std::string out;
  json::Writer w(out);
  w.WriteValue(v);
  if (!w.Finish()) return {};
  return out;
}

std::string StableID(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    std::string p(base::TrimSpace(part));
    for (char& c : p) {
      // Replacing ":" inside a part keeps it apart from the joining ":". Different inputs can
      // still meet: "a b" and "a_b" both give "a_b".
      if (c == ' ' || c == ':') c = '_';
    }
    if (p.empty()) continue;
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

}  // namespace strovia::parsers::conductor::internal
