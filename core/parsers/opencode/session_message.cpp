// One session-message row: a typed record of OpenCode's newer transcript form.
#include <fmt/format.h>

#include "core/base/text.h"
#include "core/parsers/opencode/normalize.h"

namespace strovia::parsers::opencode {
namespace {

using internal::appendEvent;
using internal::appendMessage;

// Only the ends of the joined text are trimmed, so whitespace inside a piece survives. A list
// holding just "  " becomes an empty string, which lets callers treat blank content as no text.
std::string JoinTrimmed(const std::vector<std::string>& pieces) {
  return std::string(base::TrimSpace(base::Join(pieces, "\n\n")));
}

// Context for normalizing one row. It holds a reference to the source row, so it must not outlive
// it; normalizeSessionMessage keeps both alive for the whole call.
struct Row {
  const sourceSessionMessage& row;
  json::Value data;
  std::string sid;
  std::string message_id;
  base::Time time;
  schema::StringMap base_metadata;
};

schema::Message MakeMessage(const Row& r, std::string_view role, std::string text) {
  return internal::makeMessage(r.message_id, role, std::move(text), r.time, r.base_metadata);
}

// The id is built from the session, the row and the suffix, so row "sm_1" of "ses_1" with suffix
// "error" gives "opencode:ses_1:event:sm_1:error". A branch that emits two events for one row must
// give them different suffixes or their ids collide.
schema::Event MakeEvent(const Row& r, std::string_view suffix, std::string_view type) {
  return internal::makeEvent(stableID({"opencode", r.sid, "event", r.row.id, suffix}), r.message_id,
                             type, "", {}, r.base_metadata);
}

// Walks the content list once, gathering readable pieces and setting tool records aside. The
// joined message is appended first, then the tools in content order, then the error event, so the
// assistant message precedes its tool messages.
void NormalizeAssistant(ParsedSession& parsed, const Row& r, const ParseOptions& options) {
  struct PendingTool {
    std::string id;
    json::Value record;
  };
  std::vector<std::string> pieces;
  std::vector<PendingTool> tools;
  size_t k = 0;
  for (json::Value element : arrayValue(r.data.Find("content")).elements()) {
    // Advances for skipped elements too, so it stays the index in the stored array: in [1, {tool}]
    // the tool has position 1.
    size_t position = k++;
    if (!element.IsObject()) continue;
    std::string type = base::ToLower(stringValue(element.Find("type")));
    std::string piece;
    if (type == "text" || type == "reasoning") {
      piece = stringValue(element.Find("text"));
    } else if (type == "file" || type == "image") {
      piece = attachmentPlaceholder(element);
    } else if (type == "agent") {
      piece = agentPlaceholder(element);
    } else if (type == "tool") {
      std::string id = stringValue(element.Find("id"));
      // The row id keeps this fallback distinct between rows, and the position keeps it distinct
      // within one row.
      if (id.empty()) id = fmt::format("{}-content-{:04d}", r.row.id, position);
      tools.push_back(PendingTool{std::move(id), element});
    }
    // Empty pieces are dropped here, otherwise the join would leave extra blank lines between
    // paragraphs.
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  std::string error = errorText(r.data.Find("error"));
  std::string text = JoinTrimmed(pieces);
  // With no readable content the error stands in as the message text, so "quota" then appears both
  // in the message and in the error event below.
  if (text.empty()) text = error;
  appendMessage(parsed, MakeMessage(r, schema::kRoleAssistant, std::move(text)), options);
  for (const PendingTool& tool : tools) {
    internal::normalizeTool(parsed, r.row.id, tool.id, tool.record, r.time, options);
  }
  if (!error.empty()) {
    schema::Event event = MakeEvent(r, "error", schema::kEventError);
    event.Text = error;
    event.At = firstTime({nestedTimestamp(r.data, {"time", "completed"}), r.time});
    appendEvent(parsed, std::move(event), options);
  }
}

}  // namespace

void normalizeSessionMessage(ParsedSession& parsed, const sourceSessionMessage& row,
                             const ParseOptions& options) {
  const json::Value data = row.data.object;
  Row r{.row = row,
        .data = data,
        .sid = row.sessionID,
        .message_id = canonicalMessageID(row.sessionID, row.id),
        .time = firstTime({row.createdAt, nestedTimestamp(data, {"time", "created"})}),
        .base_metadata = {{"source_message_id", row.id},
                          {"source_message_type", row.typeName},
                          {"source_sequence", std::to_string(row.seq)}}};
  // The comparisons below are against lower-case literals and rely on typeName having been lowered
  // when the row was loaded.
  const std::string& type = row.typeName;

  if (type == "user") {
    std::vector<std::string> pieces;
    std::string text = stringValue(data.Find("text"));
    if (!text.empty()) pieces.push_back(std::move(text));
    for (json::Value file : arrayValue(data.Find("files")).elements()) {
      pieces.push_back(attachmentPlaceholder(file));
    }
    for (json::Value agent : arrayValue(data.Find("agents")).elements()) {
      pieces.push_back(agentPlaceholder(agent));
    }
    appendMessage(parsed, MakeMessage(r, schema::kRoleUser, JoinTrimmed(pieces)), options);
  } else if (type == "assistant") {
    NormalizeAssistant(parsed, r, options);
  } else if (type == "system" || type == "synthetic") {
    appendMessage(parsed, MakeMessage(r, schema::kRoleSystem, stringValue(data.Find("text"))),
                  options);
  } else if (type == "shell") {
    std::string command = extractCommand(data.Find("command"));
    std::string output = stringValue(data.Find("output"));
    // Output takes precedence as the message text; the command is used when there is none, and it
    // is also kept on the shell event.
    schema::Message message = MakeMessage(r, schema::kRoleTool, output.empty() ? command : output);
    // Only the message gains tool_name, because MakeEvent reads the unchanged base_metadata.
    message.Metadata = mergeMetadata(r.base_metadata, {{"tool_name", "shell"}});
    appendMessage(parsed, std::move(message), options);
    // Emitted even when the command is empty, whereas the result event below needs output.
    schema::Event shell = MakeEvent(r, "shell", schema::kEventShellCommand);
    shell.Command = command;
    shell.At = r.time;
    appendEvent(parsed, std::move(shell), options);
    if (!output.empty()) {
      schema::Event result = MakeEvent(r, "result", schema::kEventToolResult);
      result.Text = output;
      result.At = firstTime({nestedTimestamp(data, {"time", "completed"}), r.time});
      appendEvent(parsed, std::move(result), options);
    }
  } else if (type == "compaction") {
    std::string text = JoinTrimmed(
        nonEmptyStrings({stringValue(data.Find("summary")), stringValue(data.Find("recent"))}));
    appendMessage(parsed, MakeMessage(r, schema::kRoleSystem, text), options);
    schema::Event event = MakeEvent(r, "compaction", schema::kEventCompaction);
    event.Text = text;
    event.At = r.time;
    appendEvent(parsed, std::move(event), options);
  } else if (type == "agent-switched") {
    appendMessage(
        parsed,
        MakeMessage(r, schema::kRoleSystem, "Agent switched to " + stringValue(data.Find("agent"))),
        options);
  } else if (type == "model-switched") {
    json::Value model = mapValue(data.Find("model"));
    std::string name = base::Join(
        nonEmptyStrings({stringValue(model.Find("providerID")), stringValue(model.Find("id"))}),
        "/");
    // Strips slashes at both ends but keeps inner ones: "/p/" and "m/" join to "/p//m/", which
    // becomes "p//m". The npos check covers an empty or all-slash name, where substr would throw.
    size_t first = name.find_first_not_of('/');
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of('/') - first + 1);
    appendMessage(parsed, MakeMessage(r, schema::kRoleSystem, "Model switched to " + name),
                  options);
  } else {
    // Rows of an unlisted type still keep their text, under the unknown role, and are skipped only
    // if neither key yields any.
    std::string text = extractString(data, {"text", "summary"});
    if (!text.empty())
      appendMessage(parsed, MakeMessage(r, schema::kRoleUnknown, std::move(text)), options);
  }

  schema::Session& s = parsed.Session;
  // Runs for every row type, even when no message was produced, so a skipped row can still move
  // the session's update time forward.
  s.UpdatedAt = later(s.UpdatedAt, row.updatedAt);
  s.UpdatedAt = later(s.UpdatedAt, nestedTimestamp(data, {"time", "completed"}));
}

}  // namespace strovia::parsers::opencode
