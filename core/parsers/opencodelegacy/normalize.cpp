// One message of the split-JSON storage with its parts, turned into archive
// messages and events. Nothing here fails: a missing or ill-typed value reads
// as empty and the record it feeds is left out or carries empty fields.
#include <set>

#include "core/base/text.h"
#include "core/parsers/opencode/text_rules.h"
#include "core/parsers/opencode/values.h"
#include "core/parsers/opencodelegacy/internal.h"
#include "core/parsers/opencodelegacy/legacy.h"

namespace strovia::parsers::opencodelegacy::internal {
namespace {

// The text rules both OpenCode storages share.
using opencode::agentPlaceholder;
using opencode::attachmentPlaceholder;
using opencode::boolValue;
using opencode::compactJSON;
using opencode::contentAttachmentPlaceholder;
using opencode::errorText;
using opencode::firstTime;
using opencode::isShellTool;
using opencode::joinedKeys;
using opencode::mapValue;
using opencode::stableID;
using opencode::subtaskPlaceholder;

// Skips empty pieces before adding the separator, so none is doubled or left at an end: "a", "",
// "b" with a blank line between give a, blank line, b. A piece of spaces alone still counts as a
// piece, and just the ends of the joined text are trimmed.
std::string JoinNonEmpty(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (const std::string& p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return std::string(base::TrimSpace(out));
}

// Matches after trimming and lowercasing, so " Human " becomes the user role. A role outside the
// lists gives an empty string, not an error, and normalizeMessage turns that into the unknown role
// when it stores the text.
std::string ParseRole(std::string_view role) {
  std::string r = base::ToLower(base::TrimSpace(role));
  if (r == "user" || r == "human") return std::string(schema::kRoleUser);
  if (r == "assistant" || r == "ai") return std::string(schema::kRoleAssistant);
  if (r == "system" || r == "developer" || r == "synthetic")
    return std::string(schema::kRoleSystem);
  if (r == "tool") return std::string(schema::kRoleTool);
  return {};
}

// Text elements only, trimmed, blanks dropped.
std::vector<std::string> StringArray(const json::Value& v) {
  std::vector<std::string> out;
  // A value of another kind gives an empty list, which lets NormalizePatch pass a missing "files"
  // field straight in.
  if (!v.IsArray()) return out;
  for (json::Value e : v.elements()) {
    if (!e.IsString()) continue;
    std::string_view s = base::TrimSpace(e.String());
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

// Unlike the database storage's rule, a list gives its texts only, and a
// "command" is read with this storage's text rule (booleans included).
std::string ExtractCommand(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return std::string(base::TrimSpace(v.String()));
    case json::Kind::kArray:
      return base::Join(StringArray(v), " ");
    case json::Kind::kObject: {
      std::string command = extractString(v, {"command", "cmd"});
      if (!command.empty()) return command;
      // The nested value may itself be a string, a list or an object, so the same rules run again
      // one level down. An input whose "commands" is "sleep", 5, " 1 " gives "sleep 1": the number
      // is dropped and the texts are trimmed. The recursion ends because each step goes into a
      // smaller value.
      return ExtractCommand(v.Find("commands"));
    }
    default:
      return {};
  }
}

// A shell tool shows the command line itself. If none can be read from its input, or the tool is
// not a shell, the whole input is given as compact JSON, so the event still shows what was asked
// for.
std::string ToolCommand(std::string_view name, const json::Value& input) {
  if (isShellTool(name)) {
    std::string command = ExtractCommand(input);
    if (!command.empty()) return command;
  }
  return compactJSON(input);
}

// Flattens a value of unknown shape to text. An object gives its first non-blank field in the
// order listed, followed by its attachment placeholder, if it has one. Numbers and booleans
// standing alone give nothing.
std::string ContentText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return std::string(base::TrimSpace(v.String()));
    case json::Kind::kObject:
      return JoinNonEmpty({extractString(v, {"text", "content", "output", "message", "error"}),
                           contentAttachmentPlaceholder(v)},
                          "\n");
    case json::Kind::kArray: {
      std::vector<std::string> pieces;
      for (json::Value e : v.elements()) {
        // Bare strings in a list are skipped here as well; just objects add text. Each may add two
        // pieces, its text and its placeholder, and the join drops the empty ones.
        if (!e.IsObject()) continue;
        pieces.push_back(extractString(e, {"text", "content"}));
        pieces.push_back(contentAttachmentPlaceholder(e));
      }
      return JoinNonEmpty(pieces, "\n");
    }
    default:
      return {};
  }
}

// The first non-empty source wins in the order output, result, error, and the attachments are
// added on a line of their own. Because the error stands in for missing output, a failed call with
// the error "denied" gets a tool message reading "denied".
std::string ToolOutput(const json::Value& state) {
  if (!state.IsObject()) return {};
  std::string first = ContentText(state.Find("output"));
  if (first.empty()) first = ContentText(state.Find("result"));
  if (first.empty()) first = ContentText(state.Find("error"));
  return JoinNonEmpty({first, ContentText(state.Find("attachments"))}, "\n");
}

// Leaves Seq unset, since the number depends on whether the message is kept. AppendMessage assigns
// it.
schema::Message MakeMessage(const ParsedSession& parsed, std::string id, std::string_view role,
                            std::string text, const base::Time& at, schema::StringMap metadata) {
  schema::Message m;
  m.ID = std::move(id);
  m.SessionID = parsed.Session.ID;
  m.Role = std::string(role);
  m.Text = std::move(text);
  m.CreatedAt = at;
  m.Metadata = std::move(metadata);
  return m;
}

// Drops a message with blank text before numbering it, so dropped ones leave no gap. The number is
// the base plus the count already stored: with a base of 10 and two messages held, the next gets
// 12. Adding to Messages by another route would need the same numbering.
void AppendMessage(ParsedSession& parsed, schema::Message message, const ParseOptions& options) {
  if (base::TrimSpace(message.Text).empty()) return;
  message.Seq = options.SeqBase + static_cast<int64_t>(parsed.Messages.size());
  parsed.Messages.push_back(std::move(message));
}

// Adds the event even when its text is empty, unlike AppendMessage. The returned reference points
// into the Events vector and may dangle after the next append, so callers use it at once, in the
// same statement, to set Command or FilePath.
schema::Event& AppendEvent(ParsedSession& parsed, std::string id, std::string message_id,
                           std::string_view type, std::string text, const base::Time& at,
                           schema::StringMap metadata) {
  schema::Event e;
  e.ID = std::move(id);
  e.SessionID = parsed.Session.ID;
  e.MessageID = std::move(message_id);
  e.Type = std::string(type);
  e.Text = std::move(text);
  e.Risk = std::string(schema::kRiskLow);
  e.At = at;
  e.Metadata = std::move(metadata);
  parsed.Events.push_back(std::move(e));
  return parsed.Events.back();
}

// The context every part step needs.
struct messageContext {
  // The two references are borrowed from normalizeMessage's arguments, so a context must not
  // outlive that call.
  ParsedSession& parsed;
  const ParseOptions& options;
  std::string ssid;
  std::string mid;
  // Target for events that belong to the message as a whole. It is set even if no text message
  // gets stored, so a message with just a patch part has diff events pointing to an ID that is
  // absent from Messages.
  std::string textMessageID;
  base::Time messageTime;
};

// Reads two layouts into the same variables, then builds one tool message and its events from
// them. An invocation nests its fields under "toolInvocation" and its state is a plain word; a
// normal tool part has a state object with status, input, output and times.
void NormalizeTool(messageContext& c, const sourcePart& part, bool invocation) {
  const json::Value& pd = part.data.object;
  std::string name, call_id, status, output;
  json::Value input;
  base::Time start, end;
  if (invocation) {
    json::Value inv = mapValue(pd.Find("toolInvocation"));
    name = extractString(inv, {"toolName", "tool"});
    call_id = extractString(inv, {"toolCallId", "callID", "callId"});
    status = base::ToLower(extractString(inv, {"state"}));
    // Maps the invocation's words onto the status words of normal tool parts, because the event
    // choice further down compares against those. Other words pass through unchanged.
    if (status == "result") {
      status = "completed";
    } else if (status == "call" || status == "partial-call") {
      status = "running";
    }
    input = inv.IsObject() ? inv.Find("args") : json::Value();
    output = ContentText(inv.IsObject() ? inv.Find("result") : json::Value());
    start = part.createdAt;
    end = part.createdAt;
  } else {
    name = extractString(pd, {"tool"});
    call_id = extractString(pd, {"callID", "callId"});
    json::Value state = mapValue(pd.Find("state"));
    status = base::ToLower(extractString(state, {"status"}));
    input = state.IsObject() ? state.Find("input") : json::Value();
    output = ToolOutput(state);
    start = firstTime({nestedTimestamp(state, {"time", "start"}), part.createdAt});
    end = firstTime({nestedTimestamp(state, {"time", "end"}), part.createdAt});
  }
  // The start must be settled before the end, which borrows it. A part without any time of its own
  // thus has both set to the message time.
  if (start.IsZero()) start = c.messageTime;
  if (end.IsZero()) end = start;

  schema::StringMap metadata{{"source_message_id", c.mid},
                             {"source_part_id", part.id},
                             {"tool_name", name},
                             {"tool_status", status}};
  if (!call_id.empty()) metadata["tool_call_id"] = call_id;

  // The ID is built from the part, not from the text, so the events can refer to the message even
  // when AppendMessage drops it for having neither output nor input.
  std::string message_id = stableID({"opencode", c.ssid, "message", c.mid, "tool", part.id});
  // With no output yet, the input serves as the message text, so a running call is still visible
  // in the conversation.
  std::string text = output.empty() ? compactJSON(input) : output;
  AppendMessage(c.parsed,
                MakeMessage(c.parsed, message_id, schema::kRoleTool, text, start, metadata),
                c.options);

  AppendEvent(c.parsed, stableID({"opencode", c.ssid, "event", part.id, "call"}), message_id,
              isShellTool(name) ? schema::kEventShellCommand : schema::kEventToolCall, name, start,
              metadata)
      .Command = ToolCommand(name, input);
  // A completed call without output gets no result event; its call event is then the sole trace of
  // it among the events.
  if (status == "completed" && !output.empty()) {
    AppendEvent(c.parsed, stableID({"opencode", c.ssid, "event", part.id, "result"}), message_id,
                schema::kEventToolResult, output, end, metadata);
  }
  if (status == "error") {
    // Only a part's own state carries an error; an invocation has none.
    json::Value state = mapValue(pd.Find("state"));
    std::string error = errorText(state.IsObject() ? state.Find("error") : json::Value());
    // The output backs up a missing error text, so a failed call whose state holds just the output
    // "partial" reports "partial". The event is added even if both are empty, which keeps the
    // failure visible.
    AppendEvent(c.parsed, stableID({"opencode", c.ssid, "event", part.id, "error"}), message_id,
                schema::kEventError, error.empty() ? output : error, end, metadata);
  }
}

void NormalizePatch(messageContext& c, const sourcePart& part) {
  const json::Value& pd = part.data.object;
  std::vector<std::string> files = StringArray(pd.Find("files"));
  // One empty path stands in for a missing list, so the patch still yields one event that carries
  // its hash.
  if (files.empty()) files.emplace_back();
  std::string hash = extractString(pd, {"hash"});
  base::Time at = firstTime({part.createdAt, c.messageTime});
  // The index counts the files that survived StringArray, not their places in the source. The list
  // "a.go", " ", "b.go", 7 gives diff 0 for a.go and diff 1 for b.go.
  for (size_t i = 0; i < files.size(); ++i) {
    AppendEvent(c.parsed,
                stableID({"opencode", c.ssid, "event", part.id, "diff", std::to_string(i)}),
                c.textMessageID, schema::kEventDiff, hash, at,
                {{"source_part_type", "patch"}, {"source_part_id", part.id}})
        .FilePath = files[i];
  }
}

void NormalizeRetry(messageContext& c, const sourcePart& part) {
  const json::Value& pd = part.data.object;
  std::string error = errorText(pd.Find("error"));
  // A retry without readable error text has nothing to report, so it leaves no event at all.
  if (error.empty()) return;
  AppendEvent(c.parsed, stableID({"opencode", c.ssid, "event", part.id, "error"}), c.textMessageID,
              schema::kEventError, error,
              firstTime({nestedTimestamp(pd, {"time", "created"}), part.createdAt, c.messageTime}),
              {{"source_part_type", "retry"}, {"source_part_id", part.id}});
}

void NormalizeCompaction(messageContext& c, const sourcePart& part) {
  // A value that does not read as true, such as the text "maybe", counts as a manual compaction.
  bool automatic = boolValue(part.data.object.Find("auto"));
  AppendEvent(c.parsed, stableID({"opencode", c.ssid, "event", part.id, "compaction"}),
              c.textMessageID, schema::kEventCompaction,
              automatic ? "Session compacted automatically" : "Session compacted",
              firstTime({part.createdAt, c.messageTime}),
              {{"source_part_type", "compaction"}, {"source_part_id", part.id}});
}

// Records the subtask as a tool call. The same placeholder text also goes into the message text in
// normalizeMessage, so a subtask shows up in both places.
void NormalizeSubtask(messageContext& c, const sourcePart& part) {
  const json::Value& pd = part.data.object;
  schema::StringMap metadata{{"source_part_type", "subtask"},
                             {"tool_name", "subtask"},
                             {"source_message_id", c.mid},
                             {"source_part_id", part.id}};
  // Stores a key just when it has a value, so absent details are missing from the metadata instead
  // of being present and empty.
  auto set = [&](const char* key, std::string value) {
    if (!value.empty()) metadata[key] = std::move(value);
  };
  std::string command = extractString(pd, {"command"});
  set("subtask_agent", extractString(pd, {"agent"}));
  set("subtask_command", command);
  json::Value model = mapValue(pd.Find("model"));
  set("model_provider", extractString(model, {"providerID"}));
  set("model_id", extractString(model, {"modelID", "id"}));
  AppendEvent(c.parsed, stableID({"opencode", c.ssid, "event", part.id, "subtask"}),
              c.textMessageID, schema::kEventToolCall, subtaskPlaceholder(pd),
              firstTime({part.createdAt, c.messageTime}), std::move(metadata))
      .Command = command;
}

void NormalizeSummary(messageContext& c, const json::Value& message) {
  json::Value summary = message.Find("summary");
  if (!summary.IsObject()) return;
  std::string text =
      JoinNonEmpty({extractString(summary, {"title"}), extractString(summary, {"body"})}, "\n\n");
  // The diffs below are handled separately, so a summary with neither title nor body still yields
  // its diff events.
  if (!text.empty()) {
    AppendEvent(c.parsed, stableID({"opencode", c.ssid, "event", c.mid, "summary"}),
                c.textMessageID, schema::kEventSummary, text, c.messageTime,
                {{"source_message_id", c.mid}});
  }
  json::Value diffs = summary.Find("diffs");
  if (!diffs.IsArray()) return;
  size_t i = 0;
  for (json::Value diff : diffs.elements()) {
    // The position advances before the object check, so IDs follow the source list: in a list of 1
    // and one object, the object gets position 1. Patch files are numbered differently, after
    // filtering.
    size_t position = i++;
    if (!diff.IsObject()) continue;
    AppendEvent(
        c.parsed,
        stableID({"opencode", c.ssid, "event", c.mid, "summary-diff", std::to_string(position)}),
        c.textMessageID, schema::kEventDiff, extractString(diff, {"patch"}), c.messageTime,
        {{"source_message_id", c.mid}})
        .FilePath = extractString(diff, {"file"});
  }
}

// Lowercased so that "Text" and "text" take the same branch. A missing type gives an empty string,
// which matches no branch.
std::string PartType(const sourcePart& part) {
  return base::ToLower(extractString(part.data.object, {"type"}));
}

}  // namespace

// Appends to whatever the session already holds, in a fixed order: system prompt, text message,
// then tool messages in part order. Events follow the parts, then come the message's own error and
// its summary. Sequence numbers depend on this order.
void normalizeMessage(ParsedSession& parsed, const sourceMessage& message,
                      const ParseOptions& options) {
  const json::Value& data = message.data.object;
  messageContext c{parsed,     options, parsed.Session.SourceSessionID,
                   message.id, {},      message.createdAt};
  // Filled in after construction because it is built from two other fields of the context.
  c.textMessageID = stableID({"opencode", c.ssid, "message", c.mid});
  std::string role = ParseRole(extractString(data, {"role"}));

  // The system prompt becomes a message of its own, with "system" added to its ID so that it
  // cannot share one with the text message of the same source message.
  std::string system = extractString(data, {"system"});
  if (!system.empty()) {
    AppendMessage(parsed,
                  MakeMessage(parsed, stableID({"opencode", c.ssid, "message", c.mid, "system"}),
                              schema::kRoleSystem, system, c.messageTime,
                              {{"source_format", std::string(kSessionFormat)},
                               {"source_kind", "legacy_system_prompt"},
                               {"source_message_id", c.mid}}),
                  options);
  }

  // An ordered set, so the metadata lists each type once and in alphabetical order, whatever the
  // order of the parts. It also takes in types that add no text.
  std::set<std::string> types;
  std::vector<std::string> pieces;
  // The first pass gathers text alone, because pieces from several parts merge into one message
  // that has to be stored before the tool messages.
  for (const sourcePart& part : message.parts) {
    std::string type = PartType(part);
    types.insert(type);
    const json::Value& pd = part.data.object;
    if (type == "text" || type == "reasoning") {
      pieces.push_back(extractString(pd, {"text"}));
    } else if (type == "file" || type == "image") {
      pieces.push_back(attachmentPlaceholder(pd));
    } else if (type == "agent") {
      pieces.push_back(agentPlaceholder(pd));
    } else if (type == "subtask") {
      pieces.push_back(subtaskPlaceholder(pd));
    }
  }
  std::string text = JoinNonEmpty(pieces, "\n\n");
  // The message's own text counts just when its parts gave none; otherwise the same words could
  // appear twice.
  if (text.empty()) text = extractString(data, {"text", "content"});
  if (!text.empty()) {
    schema::StringMap metadata{{"source_format", std::string(kSessionFormat)},
                               {"source_message_id", c.mid}};
    std::string part_types = joinedKeys(std::vector<std::string>(types.begin(), types.end()));
    if (!part_types.empty()) metadata["source_part_types"] = part_types;
    AppendMessage(parsed,
                  MakeMessage(parsed, c.textMessageID, role.empty() ? schema::kRoleUnknown : role,
                              text, c.messageTime, std::move(metadata)),
                  options);
  }

  // The second pass turns parts into events and tool messages. Types without a branch, such as
  // "text" or "file", were used up by the first pass or leave just their name in the metadata.
  for (const sourcePart& part : message.parts) {
    std::string type = PartType(part);
    if (type == "tool" || type == "tool-invocation") {
      NormalizeTool(c, part, type == "tool-invocation");
    } else if (type == "patch") {
      NormalizePatch(c, part);
    } else if (type == "retry") {
      NormalizeRetry(c, part);
    } else if (type == "subtask") {
      NormalizeSubtask(c, part);
    } else if (type == "compaction") {
      NormalizeCompaction(c, part);
    }
  }

  // Independent of the text: a message that failed before saying anything still gets its error
  // event, at the completion time if known and else at the message time.
  std::string error = errorText(data.Find("error"));
  if (!error.empty()) {
    AppendEvent(parsed, stableID({"opencode", c.ssid, "event", c.mid, "error"}), c.textMessageID,
                schema::kEventError, error,
                firstTime({nestedTimestamp(data, {"time", "completed"}), c.messageTime}),
                {{"source_message_id", c.mid}});
  }
  NormalizeSummary(c, data);
}

}  // namespace strovia::parsers::opencodelegacy::internal
