// One message row with its parts, and the tool handler both forms share.
#include <fmt/format.h>

#include <set>

#include "core/base/text.h"
#include "core/parsers/opencode/normalize.h"

namespace strovia::parsers::opencode {

using internal::appendEvent;
using internal::appendMessage;

namespace internal {

// Leaves SessionID and Seq unset; appendMessage fills them in when the message joins the session.
schema::Message makeMessage(std::string id, std::string_view role, std::string text,
                            const base::Time& at, schema::StringMap metadata) {
  schema::Message m;
  m.ID = std::move(id);
  m.Role = std::string(role);
  m.Text = std::move(text);
  m.CreatedAt = at;
  m.Metadata = std::move(metadata);
  return m;
}

// Leaves SessionID and Risk to appendEvent. Command and FilePath are set by the callers that have
// them, before the event is appended.
schema::Event makeEvent(std::string id, std::string message_id, std::string_view type,
                        std::string text, const base::Time& at, schema::StringMap metadata) {
  schema::Event e;
  e.ID = std::move(id);
  e.MessageID = std::move(message_id);
  e.Type = std::string(type);
  e.Text = std::move(text);
  e.At = at;
  e.Metadata = std::move(metadata);
  return e;
}

// Adds a message and stretches the session's start and update times to include it. Messages have
// to be appended in transcript order, because Seq comes from the number already stored: with
// SeqBase 10 and two messages present, the next one gets 12.
void appendMessage(ParsedSession& parsed, schema::Message message, const ParseOptions& options) {
  // Returning this early means that a blank message neither uses up a sequence number nor moves
  // the session's times.
  if (base::TrimSpace(message.Text).empty()) return;
  message.SessionID = parsed.Session.ID;
  message.Seq = options.SeqBase + static_cast<int64_t>(parsed.Messages.size());
  parsed.Session.StartedAt = earlier(parsed.Session.StartedAt, message.CreatedAt);
  parsed.Session.UpdatedAt = later(parsed.Session.UpdatedAt, message.CreatedAt);
  parsed.Messages.push_back(std::move(message));
}

// Unlike appendMessage, this keeps an event whose text is empty, since its type, path or command
// can still say something; a patch without a hash is one such case.
void appendEvent(ParsedSession& parsed, schema::Event event, const ParseOptions&) {
  event.SessionID = parsed.Session.ID;
  event.Risk = std::string(schema::kRiskLow);
  parsed.Session.StartedAt = earlier(parsed.Session.StartedAt, event.At);
  parsed.Session.UpdatedAt = later(parsed.Session.UpdatedAt, event.At);
  parsed.Events.push_back(std::move(event));
}

// Turns one tool part into a tool message, a call event and at most one closing event, an error or
// a result. The events carry the message's ID, which ties them together.
void normalizeTool(ParsedSession& parsed, std::string_view mid, std::string_view pid,
                   const json::Value& part, const base::Time& part_time,
                   const ParseOptions& options) {
  const std::string& sid = parsed.Session.SourceSessionID;
  std::string name = extractString(part, {"tool", "name"});
  json::Value state = mapValue(part.Find("state"));
  // Lowercased because the comparisons below are exact; "Completed" has to count as "completed".
  std::string status = base::ToLower(stringValue(state.Find("status")));
  json::Value input = state.Find("input");

  std::string command = toolCommand(name, input);
  std::string output = toolOutput(state);
  // The tool's own start time is preferred, then the part's created time, then the time the caller
  // worked out for the part.
  base::Time start = firstTime({nestedTimestamp(state, {"time", "start"}),
                                nestedTimestamp(part, {"time", "created"}), part_time});
  // Falls back to start, so a tool with no recorded end places its closing event at the moment of
  // the call.
  base::Time end = firstTime({nestedTimestamp(state, {"time", "end"}),
                              nestedTimestamp(part, {"time", "completed"}), start});

  // A tool that has no output yet shows its title instead, or failing that its input as JSON. Only
  // this message text falls back; output itself stays empty, and the result event below depends on
  // that.
  std::string text = output;
  if (text.empty()) text = stringValue(state.Find("title"));
  if (text.empty()) text = compactJSON(input);

  schema::StringMap metadata{{"source_message_id", std::string(mid)},
                             {"source_part_id", std::string(pid)},
                             {"tool_name", name},
                             {"tool_status", status}};
  // The key is left out when the part has no call ID, instead of being stored blank.
  std::string call_id = extractString(part, {"callID", "id"});
  if (!call_id.empty()) metadata["tool_call_id"] = call_id;

  // The ID is built from the source IDs alone and not from positions or times, so reading the same
  // part again gives the same ID. The event IDs differ in their last piece: "call", "error" or
  // "result".
  std::string message_id = stableID({"opencode", sid, "message", mid, "tool", pid});
  // The metadata is passed as a copy here and in each event below, since all of them need the full
  // map.
  appendMessage(parsed, makeMessage(message_id, schema::kRoleTool, text, start, metadata), options);

  schema::Event call =
      makeEvent(stableID({"opencode", sid, "event", pid, "call"}), message_id,
                isShellTool(name) ? schema::kEventShellCommand : schema::kEventToolCall, name,
                start, metadata);
  call.Command = command;
  appendEvent(parsed, std::move(call), options);
  // An error event uses the error's text, or the output when there is none. A completed tool with
  // empty output adds no result event, and any other status, such as "running", leaves just the
  // call.
  if (status == "error") {
    std::string error = errorText(state.Find("error"));
    appendEvent(parsed,
                makeEvent(stableID({"opencode", sid, "event", pid, "error"}), message_id,
                          schema::kEventError, error.empty() ? output : error, end, metadata),
                options);
  } else if (status == "completed" && !output.empty()) {
    appendEvent(parsed,
                makeEvent(stableID({"opencode", sid, "event", pid, "result"}), message_id,
                          schema::kEventToolResult, output, end, metadata),
                options);
  }
}

}  // namespace internal

namespace {

using internal::makeEvent;
using internal::makeMessage;

// Writes one diff event for each file, and each repeats the patch's hash as its text.
void NormalizePatch(ParsedSession& parsed, std::string_view mid, std::string_view pid,
                    const json::Value& part, const base::Time& part_time,
                    const ParseOptions& options) {
  const std::string& sid = parsed.Session.SourceSessionID;
  std::vector<std::string> files = stringArray(part.Find("files"));
  // A patch that lists no files still gets one event, with an empty path, so that its hash is not
  // lost.
  if (files.empty()) files.emplace_back();
  std::string hash = stringValue(part.Find("hash"));
  for (size_t n = 0; n < files.size(); ++n) {
    // The file's index makes the IDs distinct: two files of one part end in "diff", "0" and
    // "diff", "1". The ID therefore follows the file's place in the list, not its name.
    schema::Event event =
        makeEvent(stableID({"opencode", sid, "event", pid, "diff", std::to_string(n)}),
                  canonicalMessageID(sid, mid), schema::kEventDiff, hash, part_time,
                  {{"source_part_type", "patch"}, {"source_part_id", std::string(pid)}});
    event.FilePath = files[n];
    appendEvent(parsed, std::move(event), options);
  }
}

// Records the subtask as a tool call whose tool name is "subtask". Its placeholder text also goes
// into the message's text, through the first loop of normalizeLegacyMessage.
void NormalizeSubtask(ParsedSession& parsed, std::string_view mid, std::string_view pid,
                      const json::Value& part, const base::Time& part_time,
                      const ParseOptions& options) {
  const std::string& sid = parsed.Session.SourceSessionID;
  schema::StringMap metadata{{"source_part_type", "subtask"},
                             {"tool_name", "subtask"},
                             {"source_message_id", std::string(mid)},
                             {"source_part_id", std::string(pid)}};
  // Skips empty values, so a missing agent, command or model leaves no key behind. It writes to
  // metadata by reference, so every call must come before the map is moved into the event.
  auto set = [&](const char* key, std::string value) {
    if (!value.empty()) metadata[key] = std::move(value);
  };
  std::string command = stringValue(part.Find("command"));
  set("subtask_agent", stringValue(part.Find("agent")));
  set("subtask_command", command);
  json::Value model = part.Find("model");
  if (model.IsObject()) {
    set("model_provider", stringValue(model.Find("providerID")));
    set("model_id", extractString(model, {"modelID", "id"}));
  }
  schema::Event event =
      makeEvent(stableID({"opencode", sid, "event", pid, "subtask"}), canonicalMessageID(sid, mid),
                schema::kEventToolCall, subtaskPlaceholder(part), part_time, std::move(metadata));
  event.Command = command;
  appendEvent(parsed, std::move(event), options);
}

void NormalizeCompaction(ParsedSession& parsed, std::string_view mid, std::string_view pid,
                         const json::Value& part, const base::Time& part_time,
                         const ParseOptions& options) {
  const std::string& sid = parsed.Session.SourceSessionID;
  // The flag changes only the wording of the event, not its ID or type.
  bool automatic = boolValue(part.Find("auto"));
  appendEvent(
      parsed,
      makeEvent(stableID({"opencode", sid, "event", pid, "compaction"}),
                canonicalMessageID(sid, mid), schema::kEventCompaction,
                automatic ? "Session compacted automatically" : "Session compacted", part_time,
                {{"source_part_type", "compaction"}, {"source_part_id", std::string(pid)}}),
      options);
}

// Writes the summary stored in a message as events: one for title and body together, and one for
// each entry of diffs. A summary that is not an object adds nothing.
void NormalizeLegacySummary(ParsedSession& parsed, const sourceMessage& message,
                            const base::Time& message_time, const ParseOptions& options) {
  json::Value summary = message.data.object.Find("summary");
  if (!summary.IsObject()) return;
  const std::string& sid = parsed.Session.SourceSessionID;
  const std::string& mid = message.id;
  // Empty strings are dropped before joining, so a summary with only a body does not start with a
  // blank line.
  std::string text(base::TrimSpace(base::Join(
      nonEmptyStrings({stringValue(summary.Find("title")), stringValue(summary.Find("body"))}),
      "\n\n")));
  if (!text.empty()) {
    appendEvent(parsed,
                makeEvent(stableID({"opencode", sid, "event", mid, "summary"}),
                          canonicalMessageID(sid, mid), schema::kEventSummary, text, message_time,
                          {{"source_message_id", mid}}),
                options);
  }
  size_t n = 0;
  for (json::Value diff : arrayValue(summary.Find("diffs")).elements()) {
    // The position is taken before the check, so a skipped entry still counts: for an object, a
    // number and an object, the IDs end in 0 and 2.
    size_t position = n++;
    if (!diff.IsObject()) continue;
    schema::Event event = makeEvent(
        stableID({"opencode", sid, "event", mid, "summary-diff", std::to_string(position)}),
        canonicalMessageID(sid, mid), schema::kEventDiff, stringValue(diff.Find("patch")),
        message_time, {{"source_message_id", mid}});
    event.FilePath = stringValue(diff.Find("file"));
    appendEvent(parsed, std::move(event), options);
  }
}

// Lowercased so that both loops of normalizeLegacyMessage can compare with lowercase names.
std::string PartType(const sourcePart& part) {
  return base::ToLower(stringValue(part.data.object.Find("type")));
}

}  // namespace

// Appends in a fixed order: the system prompt, the message's own text, then the parts in their
// given order, the message's error and its summary. Sequence numbers follow that order, so moving
// a step renumbers the messages.
void normalizeLegacyMessage(ParsedSession& parsed, const sourceMessage& message,
                            const std::vector<sourcePart>& parts, const ParseOptions& options) {
  const json::Value data = message.data.object;
  const std::string& sid = parsed.Session.SourceSessionID;
  const std::string& mid = message.id;
  std::string role = normalizeRole(stringValue(data.Find("role")));
  // The row's own time wins over the one inside the JSON.
  base::Time message_time =
      firstTime({message.createdAt, nestedTimestamp(data, {"time", "created"})});

  std::string system = stringValue(data.Find("system"));
  // The system prompt becomes a separate message just before the one that carries it. The extra
  // "system" piece gives it an ID of its own.
  if (!system.empty()) {
    appendMessage(
        parsed,
        makeMessage(stableID({"opencode", sid, "message", mid, "system"}), schema::kRoleSystem,
                    system, message_time,
                    {{"source_kind", "legacy_system_prompt"}, {"source_message_id", mid}}),
        options);
  }

  // An ordered set, so the list in source_part_types is free of duplicates and does not depend on
  // the order of the parts.
  std::set<std::string> types;
  std::vector<std::string> pieces;
  for (const sourcePart& part : parts) {
    std::string type = PartType(part);
    // Added before the type is looked at, so parts that give no text, such as "tool", are listed
    // too.
    types.insert(type);
    const json::Value& pd = part.data.object;
    std::string piece;
    if (type == "text" || type == "reasoning") {
      piece = stringValue(pd.Find("text"));
    } else if (type == "file" || type == "image") {
      piece = attachmentPlaceholder(pd);
    } else if (type == "agent") {
      piece = agentPlaceholder(pd);
    } else if (type == "subtask") {
      piece = subtaskPlaceholder(pd);
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  // The message's own text is used only when no part gave any. A message
  // {"role":"user","text":"hi"} whose single part is a tool gets the text "hi"; with a text part,
  // that part's text would be used instead.
  if (pieces.empty()) {
    std::string fallback = extractString(data, {"text", "content"});
    if (!fallback.empty()) pieces.push_back(std::move(fallback));
  }
  std::string text(base::TrimSpace(base::Join(pieces, "\n\n")));
  if (!text.empty()) {
    schema::StringMap metadata{{"source_message_id", mid}};
    std::string part_types = joinedKeys(std::vector<std::string>(types.begin(), types.end()));
    if (!part_types.empty()) metadata["source_part_types"] = part_types;
    appendMessage(
        parsed,
        makeMessage(canonicalMessageID(sid, mid), role.empty() ? schema::kRoleUnknown : role, text,
                    message_time, std::move(metadata)),
        options);
  }

  // A second pass, because the message made from all the parts together must be appended before
  // the tool messages and events of single parts. Text, reasoning, file, image and agent parts
  // need nothing more here.
  for (const sourcePart& part : parts) {
    std::string type = PartType(part);
    const json::Value& pd = part.data.object;
    // A part without a time of its own takes that of its message.
    base::Time part_time = firstTime({part.createdAt, message_time});
    if (type == "tool") {
      internal::normalizeTool(parsed, mid, part.id, pd, part_time, options);
    } else if (type == "patch") {
      NormalizePatch(parsed, mid, part.id, pd, part_time, options);
    } else if (type == "subtask") {
      NormalizeSubtask(parsed, mid, part.id, pd, part_time, options);
    } else if (type == "compaction") {
      NormalizeCompaction(parsed, mid, part.id, pd, part_time, options);
    } else if (type == "retry") {
      std::string error = errorText(pd.Find("error"));
      // A retry that gives no error text leaves no event.
      if (!error.empty()) {
        appendEvent(parsed,
                    makeEvent(stableID({"opencode", sid, "event", part.id, "error"}),
                              canonicalMessageID(sid, mid), schema::kEventError, error,
                              firstTime({nestedTimestamp(pd, {"time", "created"}), part.createdAt,
                                         message_time}),
                              {{"source_part_id", part.id}, {"source_part_type", "retry"}}),
                    options);
      }
    }
  }

  // An error on the message itself is dated by the message's completion where that is known,
  // otherwise by its start.
  std::string error = errorText(data.Find("error"));
  if (!error.empty()) {
    appendEvent(parsed,
                makeEvent(stableID({"opencode", sid, "event", mid, "error"}),
                          canonicalMessageID(sid, mid), schema::kEventError, error,
                          firstTime({nestedTimestamp(data, {"time", "completed"}), message_time}),
                          {{"source_message_id", mid}}),
                options);
  }
  NormalizeLegacySummary(parsed, message, message_time, options);

  schema::Session& s = parsed.Session;
  // The appending functions see only creation and event times. These steps add the update and end
  // times, which also count for rows that produced no message or event; StartedAt is not touched
  // here.
  s.UpdatedAt = later(s.UpdatedAt, message.updatedAt);
  s.UpdatedAt = later(s.UpdatedAt, nestedTimestamp(data, {"time", "completed"}));
  for (const sourcePart& part : parts) {
    s.UpdatedAt = later(s.UpdatedAt, part.updatedAt);
    s.UpdatedAt = later(s.UpdatedAt, nestedTimestamp(part.data.object, {"time", "end"}));
    // Tool parts keep their end time inside state, one level deeper than the one read above.
    s.UpdatedAt = later(s.UpdatedAt, nestedTimestamp(part.data.object, {"state", "time", "end"}));
  }
}

}  // namespace strovia::parsers::opencode
