/*
 * Turns one JSON entry of a session into a ParsedEntry: a message with role, text, time and
 * metadata, plus the events it implies. ParseEntry chooses by the entry's type; stored messages go
 * to StoredMessage, which chooses again by role, while compactions, branch summaries and custom
 * messages are built in place as system messages. Metadata and text are filled in before events
 * are made, because events take copies of them. EntryKey separately derives the key that names an
 * entry.
 */
#include <fmt/format.h>

#include "core/base/text.h"
#include "core/parsers/parser.h"
#include "core/parsers/pi/internal.h"

namespace strovia::parsers::pi::internal {
namespace {

void PutIfNotEmpty(schema::StringMap& m, std::string_view key, std::string_view value) {
  if (!value.empty()) m[std::string(key)] = value;
}

void PutBool(schema::StringMap& m, std::string_view key, json::Value v) {
  // A value that is not readable as a boolean leaves the key out, so a missing key means unknown
  // rather than false.
  if (std::optional<bool> b = v.AsBool()) m[std::string(key)] = *b ? "true" : "false";
}

// A number as its shortest positional decimal, a non-blank text trimmed.
void CopyNumber(schema::StringMap& m, std::string_view key, json::Value v) {
  if (v.IsNumber()) {
    if (std::optional<double> d = v.AsDouble()) {
      m[std::string(key)] = base::FormatFloatPositional(*d);
    } else {
      // A number that gives no double keeps its source text instead of being lost.
      m[std::string(key)] = v.NumberText();
    }
    return;
  }
  PutIfNotEmpty(m, key, base::TrimSpace(v.String()));
}

schema::StringMap SourceMetadata(json::Value entry) {
  schema::StringMap m;
  m["source_entry_type"] = NormalizeToken(ExtractString(entry, {"type"}));
  PutIfNotEmpty(m, "source_entry_id", ExtractString(entry, {"id"}));
  json::Value parent = entry.Find("parentId");
  // The second spelling is tried only when parentId is absent; an explicit null there is already
  // an answer.
  if (!parent.present()) parent = entry.Find("parent_id");
  if (parent.IsString()) {
    m["source_parent_id"] = parent.String();
  } else if (parent.present() && parent.IsNull()) {
    m["source_parent_id"] = "";
  }
  return m;
}

schema::StringMap ToolResultMetadata(json::Value msg) {
  schema::StringMap m;
  PutIfNotEmpty(m, "tool_call_id", ExtractString(msg, {"toolCallId"}));
  PutIfNotEmpty(m, "tool_name", ExtractString(msg, {"toolName"}));
  PutBool(m, "is_error", msg.Find("isError"));
  return m;
}

// Arguments come either as an object or as a text holding one: both {"cmd":"ls"} and that same
// object written as a string give "ls". Any other text, such as a bare "ls -la", gives an empty
// command.
std::string ExtractCommand(json::Value args) {
  if (args.IsObject()) return std::string(ExtractString(args, {"command", "cmd", "shell_command"}));
  if (!args.IsString()) return "";
  std::string_view text = args.String();
  size_t first = text.find_first_not_of(" \t\r\n");
  // Skips the parse for texts that cannot be a JSON object.
  if (first == std::string_view::npos || text[first] != '{') return "";
  auto doc = json::Parse(text);
  if (!doc || !doc->root().IsObject()) return "";
  // Copied into a string because ExtractString returns a view into doc, which ends with this
  // function.
  return std::string(ExtractString(doc->root(), {"command", "cmd", "shell_command"}));
}

bool IsShellToolName(std::string_view name) {
  std::string n = NormalizeToken(name);
  return n == "bash" || n == "exec" || n == "shell" || n == "terminal" || n == "run_command";
}

// Appends one tool call event for each matching block of the content array, in block order. A
// shell tool with a known command adds a shell command event right after its call.
void ToolCallEvents(json::Value msg, const base::Time& at, std::vector<ParsedEvent>& out) {
  json::Value content = msg.Find("content");
  if (!content.IsArray()) return;
  for (json::Value block : content.elements()) {
    if (!block.IsObject()) continue;
    std::string type = NormalizeToken(ExtractString(block, {"type"}));
    if (type != "tool_use" && type != "toolcall" && type != "tool_call") continue;
    std::string_view name = ExtractString(block, {"name", "toolName", "tool_name"});
    std::string_view call_id = ExtractString(block, {"id", "toolCallId", "tool_call_id"});
    json::Value args = FirstPresent(block, {"arguments", "input"});
    std::string command = ExtractCommand(args);
    ParsedEvent& call = out.emplace_back();
    PutIfNotEmpty(call.Metadata, "tool_name", name);
    PutIfNotEmpty(call.Metadata, "tool_call_id", call_id);
    PutIfNotEmpty(call.Metadata, "arguments", SerializeValue(args));
    call.Type = schema::kEventToolCall;
    // Copied rather than moved, since the shell event below still needs the command.
    call.Command = command;
    call.Text = FormatToolCall(name, args);
    call.At = at;
    if (IsShellToolName(name) && !command.empty()) {
      ParsedEvent shell;
      shell.Type = schema::kEventShellCommand;
      shell.Command = std::move(command);
      shell.At = at;
      // The metadata is copied before push_back, which may reallocate the vector and leave the
      // call reference dangling; call must not be used after that.
      shell.Metadata = out.back().Metadata;
      out.push_back(std::move(shell));
    }
  }
}

// Expects a word already lower-cased, which is why a camel-case name such as toolResult is matched
// as "toolresult" next to its underscore form. Words not listed, the empty one included, give the
// unknown role.
std::string_view ParseRole(const std::string& word) {
  if (word == "user") return schema::kRoleUser;
  if (word == "assistant") return schema::kRoleAssistant;
  if (word == "tool" || word == "toolresult" || word == "tool_result" || word == "bashexecution" ||
      word == "bash_execution") {
    return schema::kRoleTool;
  }
  if (word == "system" || word == "developer" || word == "custom" || word == "hookmessage" ||
      word == "hook_message" || word == "branchsummary" || word == "branch_summary" ||
      word == "compactionsummary" || word == "compaction_summary") {
    return schema::kRoleSystem;
  }
  return schema::kRoleUnknown;
}

ParsedEntry StoredMessage(json::Value entry, const base::Time& entry_time) {
  json::Value msg = entry.Find("message");
  // An entry without a message object is read as the message itself, so role and content may sit
  // at its top level.
  if (!msg.IsObject()) msg = entry;
  std::string_view role_word = ExtractString(msg, {"role"});
  const std::string word = base::ToLower(role_word);

  ParsedEntry p;
  p.has_message = true;
  p.At = ParseTimestampValue(msg.Find("timestamp"));
  // The message's own time wins; the entry's is used only when that one is missing or unreadable.
  if (p.At.IsZero()) p.At = entry_time;
  p.Metadata = SourceMetadata(entry);
  // Keeps the role as the source wrote it, apart from trimming, since ParseRole folds many words
  // into a few.
  PutIfNotEmpty(p.Metadata, "source_role", role_word);
  p.Text = ExtractContent(msg.Find("content"));
  p.Role = ParseRole(word);

  if (word == "assistant") {
    ToolCallEvents(msg, p.At, p.Events);
  } else if (word == "tool" || word == "toolresult" || word == "tool_result") {
    PutIfNotEmpty(p.Metadata, "tool_call_id", ExtractString(msg, {"toolCallId"}));
    PutIfNotEmpty(p.Metadata, "tool_name", ExtractString(msg, {"toolName"}));
    PutBool(p.Metadata, "is_error", msg.Find("isError"));
    // Must come before the result event is built, so that the message and its event carry the same
    // fallback text.
    if (p.Text.empty()) p.Text = ExtractString(msg, {"output", "errorMessage", "error"});
    ParsedEvent& result = p.Events.emplace_back();
    result.Type = schema::kEventToolResult;
    result.Text = p.Text;
    result.At = p.At;
    result.Metadata = ToolResultMetadata(msg);
    if (FirstPresent(msg, {"isError", "is_error"}).AsBool() == std::optional<bool>(true)) {
      // A failed result yields two events, the result and an error with the same text, time and
      // metadata. The copy is made before push_back because growing the vector would invalidate a
      // reference into it.
      ParsedEvent error = p.Events.back();
      error.Type = schema::kEventError;
      p.Events.push_back(std::move(error));
    }
  } else if (word == "custom" || word == "hookmessage" || word == "hook_message") {
    PutIfNotEmpty(p.Metadata, "custom_type", ExtractString(msg, {"customType"}));
    PutBool(p.Metadata, "display", msg.Find("display"));
  } else if (word == "bashexecution" || word == "bash_execution") {
    std::string_view command = ExtractString(msg, {"command", "cmd"});
    std::string_view output = ExtractString(msg, {"output"});
    std::string text;
    if (!command.empty()) text = fmt::format("[bash] {}", command);
    if (!output.empty()) {
      if (!text.empty()) text.push_back('\n');
      text.append(output);
    }
    // Replaces whatever text the content gave. Command "ls" with output "a" becomes "[bash] ls", a
    // newline, then "a"; with only one of them, no newline is added.
    p.Text = std::move(text);
    PutBool(p.Metadata, "cancelled", msg.Find("cancelled"));
    PutBool(p.Metadata, "truncated", msg.Find("truncated"));
    PutIfNotEmpty(p.Metadata, "full_output_path", ExtractString(msg, {"fullOutputPath"}));
    // Output without a command still makes a message, but no shell event.
    if (!command.empty()) {
      ParsedEvent& shell = p.Events.emplace_back();
      shell.Type = schema::kEventShellCommand;
      shell.Command = command;
      shell.At = p.At;
      shell.Metadata["source_role"] = role_word;
    }
  } else if (word == "branchsummary" || word == "branch_summary" || word == "compactionsummary" ||
             word == "compaction_summary") {
    std::string_view summary = ExtractString(msg, {"summary"});
    // A summary takes precedence over the content; without one, the text extracted above stays.
    if (!summary.empty()) p.Text = summary;
  }
  return p;
}

}  // namespace

ParsedEntry ParseEntry(json::Value entry, const base::Time& at) {
  std::string type = NormalizeToken(ExtractString(entry, {"type"}));
  if (type == "message") return StoredMessage(entry, at);
  ParsedEntry p;
  // Other entry types come back with has_message not set here and no events, so callers must check
  // that flag before using the rest.
  if (type != "compaction" && type != "branch_summary" && type != "custom_message") return p;
  p.has_message = true;
  p.Role = schema::kRoleSystem;
  p.At = at;
  p.Metadata = SourceMetadata(entry);
  if (type == "compaction") {
    p.Text = ExtractString(entry, {"summary"});
    PutIfNotEmpty(p.Metadata, "first_kept_entry_id", ExtractString(entry, {"firstKeptEntryId"}));
    CopyNumber(p.Metadata, "first_kept_entry_index", entry.Find("firstKeptEntryIndex"));
    CopyNumber(p.Metadata, "tokens_before", entry.Find("tokensBefore"));
    // Comes last in this branch because the event copies the text and metadata as they stand now;
    // a key added later would reach the message only.
    p.Events.push_back({std::string(schema::kEventCompaction), "", p.Text, at, p.Metadata});
  } else if (type == "branch_summary") {
    p.Text = ExtractString(entry, {"summary"});
    PutIfNotEmpty(p.Metadata, "from_id", ExtractString(entry, {"fromId"}));
    ParsedEvent summary{std::string(schema::kEventSummary), "", p.Text, at, p.Metadata};
    // Set on the event's own copy, so the message's metadata does not carry summary_kind.
    summary.Metadata["summary_kind"] = "branch";
    p.Events.push_back(std::move(summary));
  } else {
    // Custom messages carry their text in content rather than summary, and produce no event.
    p.Text = ExtractContent(entry.Find("content"));
    PutIfNotEmpty(p.Metadata, "custom_type", ExtractString(entry, {"customType"}));
    PutBool(p.Metadata, "display", entry.Find("display"));
  }
  return p;
}

std::string EntryKey(json::Value entry, int64_t position) {
  std::string key(ExtractString(entry, {"id"}));
  // Entries without an id are named by position, padded to at least six digits: 42 gives
  // "line-000042" before normalising. Such a key changes if the entry's position does.
  if (key.empty()) key = fmt::format("line-{:06d}", position);
  std::string lowered = NormalizeToken(key);
  std::vector<std::string> fields;
  // Splitting at white space and joining with "_" folds a run of blanks into one, so the key holds
  // none: "a  b" becomes "a_b".
  for (std::string_view f : base::Fields(lowered)) fields.emplace_back(f);
  return base::Join(fields, "_");
}

}  // namespace strovia::parsers::pi::internal
