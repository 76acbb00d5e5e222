/*
 * Turns one record into zero or more schema events, chosen by the record's lower-cased type.
 * ExtractEvents builds an Emitter, which gathers the shared metadata once, and passes it to a
 * helper for the type; every event is appended through Emitter::Add, which also derives its hash.
 * A record with no type, or an unlisted one, leaves the output untouched. Helpers number their
 * events upward from the given position, and that number enters the hash only when the record has
 * neither an id nor a timestamp.
 */
#include "core/parsers/codex/events.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/json/value.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::codex::internal {
namespace {

// Absent keys, nulls and blank strings fall through to the next key. An empty object does not,
// since it serializes to "{}".
std::string FirstSerialized(const WorkingRecord& r, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    json::Value v = r.Find(key);
    if (!v.present()) continue;
    std::string text = SerializeValue(v);
    if (!text.empty()) return text;
  }
  return "";
}

// Looks in the given value alone, whereas the record overload can fall back to the outer envelope
// through WorkingRecord::Find.
std::string FirstSerialized(json::Value obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    json::Value v = obj.Find(key);
    if (!v.present()) continue;
    std::string text = SerializeValue(v);
    if (!text.empty()) return text;
  }
  return "";
}

void PutIfNotEmpty(schema::StringMap& m, std::string_view key, std::string_view value) {
  if (!value.empty()) m.emplace(key, value);
}

// Here source_envelope holds the raw envelope type, such as "event_msg", not the word "event" or
// "response" that PairDuplicates compares in a stored message.
schema::StringMap EventMetadata(const WorkingRecord& r) {
  schema::StringMap m;
  PutIfNotEmpty(m, "source_envelope", r.EnvelopeType());
  PutIfNotEmpty(m, "source_type", r.String({"type"}));
  PutIfNotEmpty(m, "source_id", r.String({"id"}));
  PutIfNotEmpty(m, "tool_call_id", r.String({"call_id"}));
  PutIfNotEmpty(m, "tool_name", r.String({"name", "tool_name"}));
  PutIfNotEmpty(m, "tool_namespace", r.String({"namespace"}));
  PutIfNotEmpty(m, "tool_status", r.String({"status"}));
  PutIfNotEmpty(m, "turn_id", r.String({"turn_id"}));
  // Written only when AsBool yields a value, so a failed call stays distinct from one that
  // reported nothing.
  if (std::optional<bool> ok = r.Find("success").AsBool()) m["success"] = *ok ? "true" : "false";
  return m;
}

// Builds events of one record; they share its time and metadata.
class Emitter {
 public:
  Emitter(const WorkingRecord& r, const base::Time& at, std::vector<schema::Event>& out)
      : r_(r), at_(at), out_(out), metadata_(EventMetadata(r)) {}

  // The returned reference is good only until the next Add, because growing the vector may move
  // its elements.
  schema::Event& Add(std::string_view type, std::string_view kind, std::string_view discriminator,
                     int64_t position, std::string command, std::string text) {
    schema::Event& e = out_.emplace_back();
    e.ID = StableEventHash(r_, kind, discriminator, position);
    e.Type = type;
    e.Command = std::move(command);
    e.Text = std::move(text);
    e.Risk = schema::kRiskLow;
    e.At = at_;
    // Each event gets its own copy, so PatchEvents can add change_type to one diff without
    // changing the others.
    e.Metadata = metadata_;
    return e;
  }

 private:
  // The record, time and output vector are borrowed and must outlive the emitter.
  const WorkingRecord& r_;
  const base::Time& at_;
  std::vector<schema::Event>& out_;
  schema::StringMap metadata_;
};

// Namespace "functions" and name "shell" give "functions.shell", which IsShellTool cuts back to
// "shell". A namespace without a name gives an empty string.
std::string QualifiedToolName(const WorkingRecord& r) {
  std::string_view name = r.String({"name", "tool_name"});
  std::string_view ns = r.String({"namespace"});
  if (name.empty() || ns.empty()) return std::string(name);
  return fmt::format("{}.{}", ns, name);
}

// The text is the qualified name followed by the arguments: name "shell" with arguments
// {"cmd":"ls"} gives the text shell {"cmd":"ls"} and the command "ls". A shell tool whose command
// can't be found becomes a plain tool call, so a shell event always has a command.
void ToolCall(const WorkingRecord& r, Emitter& emit, int64_t position) {
  std::string name = QualifiedToolName(r);
  std::string args = FirstSerialized(r, {"arguments", "input"});
  std::string text = name;
  if (!args.empty()) {
    if (!text.empty()) text.push_back(' ');
    text.append(args);
    std::string_view trimmed = base::TrimSpace(text);
    // The trimmed view points into text, so a separate string is built before text is replaced.
    if (trimmed.size() != text.size()) text = std::string(trimmed);
  }
  std::string command = ExtractCommand(r);
  if (IsShellTool(name) && !command.empty()) {
    emit.Add(schema::kEventShellCommand, "shell-command", "", position, std::move(command),
             std::move(text));
  } else {
    emit.Add(schema::kEventToolCall, "tool-call", "", position, std::move(command),
             std::move(text));
  }
}

void ToolResult(const WorkingRecord& r, Emitter& emit, int64_t position) {
  std::string text = FirstSerialized(r, {"output", "result"});
  std::string status = base::ToLower(r.String({"status"}));
  if (status != "error" && status != "failed") {
    emit.Add(schema::kEventToolResult, "tool-result", "", position, "", std::move(text));
    return;
  }
  // A failed result yields two events with the same text, so it is copied here and moved only into
  // the second. Their kind words differ, which keeps their hash inputs apart.
  emit.Add(schema::kEventToolResult, "tool-result", "", position, "", text);
  emit.Add(schema::kEventError, "tool-error", "", position + 1, "", std::move(text));
}

// The path is a view and owns no bytes, so what it points into must live until the events are
// built. The index is the place in a source array, or 0 when the changes came as an object.
struct PatchChange {
  std::string_view path;
  int64_t index = 0;
  json::Value data;
};

void PatchEvents(const WorkingRecord& r, Emitter& emit, int64_t position) {
  std::vector<PatchChange> changes;
  json::Value raw = r.Find("changes");
  if (raw.IsObject()) {
    for (json::Member m : raw.members()) {
      // A value that is not an object still gets a diff event for its path, only without data. In
      // the array form such elements are dropped.
      changes.push_back({m.key, 0, m.value.IsObject() ? m.value : json::Value()});
    }
  } else if (raw.IsArray()) {
    int64_t index = 0;
    for (json::Value el : raw.elements()) {
      if (el.IsObject())
        changes.push_back({ExtractString(el, {"path", "file", "file_path"}), index, el});
      // Skipped elements count too, so the index stays the place in the source: two changes of "a"
      // around a non-object get the discriminators "a:0" and "a:2".
      ++index;
    }
  }
  // Duplicate paths of the object form all have index 0 and tie, so only a stable sort keeps them
  // in their original order. The pass below relies on this to find the later one at the end of its
  // run.
  std::stable_sort(changes.begin(), changes.end(), [](const PatchChange& a, const PatchChange& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.index < b.index;
  });
  if (raw.IsObject()) {
    // A map holds each path once: of duplicate keys the later one stands.
    std::vector<PatchChange> unique;
    for (size_t i = 0; i < changes.size(); ++i) {
      // For the sorted paths a, a, b the first a is dropped because its neighbour has the same
      // path; the second a and b stay.
      if (i + 1 < changes.size() && changes[i + 1].path == changes[i].path) continue;
      unique.push_back(changes[i]);
    }
    changes.swap(unique);
  }
  int64_t n = 0;
  for (const PatchChange& c : changes) {
    // Diffs of one record share its id, time and kind, so path and index are what tells their
    // hashes apart.
    schema::Event& e =
        emit.Add(schema::kEventDiff, "diff", fmt::format("{}:{}", c.path, c.index), position + n,
                 "", FirstSerialized(c.data, {"unified_diff", "content"}));
    e.FilePath = c.path;
    std::string_view change_type = ExtractString(c.data, {"type"});
    if (!change_type.empty()) e.Metadata["change_type"] = change_type;
    ++n;
  }
  // A missing flag does not count as a failure. The error takes the position after the diffs: with
  // three diffs from position 10, they hold 10 to 12 and the error 13.
  std::optional<bool> success = r.Find("success").AsBool();
  if (success.has_value() && !*success) {
    std::string_view text = r.String({"stderr", "stdout", "status"});
    emit.Add(schema::kEventError, "patch-error", "", position + n, "",
             std::string(text.empty() ? "Patch application failed" : text));
  }
}

}  // namespace

void ExtractEvents(const WorkingRecord& r, const base::Time& at, int64_t position,
                   std::vector<schema::Event>& out) {
  std::string type = base::ToLower(r.String({"type"}));
  if (type.empty()) return;
  if (type == "tool_call" || type == "function_call" || type == "custom_tool_call") {
    Emitter emit(r, at, out);
    ToolCall(r, emit, position);
  } else if (type == "tool_result" || type == "function_call_output" ||
             type == "custom_tool_call_output") {
    Emitter emit(r, at, out);
    ToolResult(r, emit, position);
  } else if (type == "turn_aborted") {
    Emitter emit(r, at, out);
    std::string_view reason = r.String({"reason"});
    emit.Add(schema::kEventError, "turn-aborted", "", position, "",
             std::string(reason.empty() ? "Turn aborted" : reason));
  } else if (type == "context_compacted") {
    Emitter emit(r, at, out);
    emit.Add(schema::kEventCompaction, "context-compacted", "", position, "", "Session compacted");
  } else if (type == "patch_apply_end") {
    Emitter emit(r, at, out);
    PatchEvents(r, emit, position);
  }
}

std::string StableEventHash(const WorkingRecord& r, std::string_view kind,
                            std::string_view discriminator, int64_t position) {
  std::string_view id = r.String({"id", "call_id", "turn_id"});
  std::string_view timestamp = r.String({"timestamp"});
  std::string input(id);
  // The NUL before each part, written even for an empty one, keeps neighbours from running
  // together: "ab", "c" and "a", "bc" give different inputs.
  for (std::string_view part : {r.EnvelopeType(), r.String({"type"}), timestamp,
                                r.String({"name", "tool_name"}), kind, discriminator}) {
    input.push_back('\0');
    input.append(part);
  }
  // Without an id or a time, equal records would hash alike, so the position separates them.
  // Otherwise it stays out, and the hash does not depend on where the event was numbered.
  if (id.empty() && timestamp.empty()) {
    input.push_back('\0');
    input.append(fmt::format("{}", position));
  }
  const base::Sha256Digest digest = base::Sha256(input);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

// A command given as an array, such as ["ls", "-l"], is not found, and ToolCall then reports a
// plain tool call even for a shell tool.
std::string ExtractCommand(const WorkingRecord& r) {
  std::string_view direct = r.String({"command", "cmd"});
  if (!direct.empty()) return std::string(direct);
  for (std::string_view key : {"arguments", "input"}) {
    json::Value v = r.Find(key);
    if (v.IsObject()) {
      std::string_view cmd = ExtractString(v, {"command", "cmd"});
      if (!cmd.empty()) return std::string(cmd);
    } else if (v.IsString()) {
      std::string_view text = v.String();
      // Only a text that could hold an object is worth decoding.
      size_t first = text.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos || text[first] != '{') continue;
      auto doc = json::Parse(text);
      if (!doc || !doc->root().IsObject()) continue;
      std::string_view cmd = ExtractString(doc->root(), {"command", "cmd"});
      // The view may point into doc, which ends with this block, so a copy is returned.
      if (!cmd.empty()) return std::string(cmd);
    }
  }
  return "";
}

// The name is cut before it is trimmed and lower-cased, so "functions.Bash" is compared as "bash";
// a name without a dot is compared whole.
bool IsShellTool(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(dot + 1);
  std::string tool = base::ToLower(base::TrimSpace(name));
  return tool == "bash" || tool == "shell" || tool == "exec_command";
}

}  // namespace strovia::parsers::codex::internal
