// One session_messages row into messages and events. User turns are text;
// assistant turns are one JSON payload of the agent's stream each.
#include <string>
#include <vector>

#include "core/base/json/value.h"
#include "core/base/text.h"
#include "core/parsers/conductor/internal.h"
#include "core/parsers/conductor/values.h"

namespace strovia::parsers::conductor::internal {
namespace {

using schema::StringMap;

// What every record of one message row shares.
struct Turn {
  // Records are written straight into the caller's session through this reference, so a Turn must
  // not outlive the call that built it.
  ParsedSession& parsed;
  const ParseOptions& options;
  std::string mid;  // the row's "id"
  // Taken from "created_at", else "sent_at", and zero when neither yields a time. Payloads without
  // a timestamp of their own fall back to it.
  base::Time time;
  StringMap metadata;  // the row's base metadata
};

// A copy of `base` with each non-empty addition set over it.
StringMap MergeMetadata(const StringMap& base,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> add) {
  StringMap out = base;
  for (const auto& [k, v] : add) {
    // Skipping empty values keeps an absent column from adding a blank key or wiping a value that
    // the base already holds.
    if (!v.empty()) out[std::string(k)] = std::string(v);
  }
  return out;
}

// Stretches the session's span to take in t. A zero time means unknown and is ignored, since it
// would otherwise become the earliest start. With a span of 10:00 to 10:05, a record at 09:58
// moves only the start.
void Widen(schema::Session& s, const base::Time& t) {
  if (t.IsZero()) return;
  if (s.StartedAt.IsZero() || s.StartedAt.After(t)) s.StartedAt = t;
  if (t.After(s.UpdatedAt)) s.UpdatedAt = t;
}

// Passes each part through StableID by itself and joins the results with colons. Session "s1", row
// "m1", kind "event" and suffix {"tool", "tu1"} give "conductor:s1:event:m1:tool:tu1". A part that
// comes out empty is left out along with its colon.
std::string ID(const Turn& turn, std::string_view kind,
               std::initializer_list<std::string_view> suffix) {
  std::vector<std::string_view> parts = {"conductor", turn.parsed.Session.SourceSessionID, kind,
                                         turn.mid};
  parts.insert(parts.end(), suffix.begin(), suffix.end());
  std::string out;
  for (std::string_view p : parts) {
    std::string piece = StableID({p});
    if (piece.empty()) continue;
    if (!out.empty()) out += ':';
    out += piece;
  }
  return out;
}

std::string MessageID(const Turn& turn) { return ID(turn, "message", {}); }

// Blank text is dropped before anything is touched, so callers may pass whatever they collected
// without checking it. The trim serves only this test; the text itself is stored as passed.
void AppendMessage(Turn& turn, std::string id, std::string_view role, std::string text,
                   base::Time at, StringMap metadata) {
  if (base::TrimSpace(text).empty()) return;
  schema::Message m;
  m.ID = std::move(id);
  m.SessionID = turn.parsed.Session.ID;
  // Counted before the push, so the first message gets SeqBase itself. Dropped messages use up no
  // number: with SeqBase 5 the kept ones are 5, 6, 7 and so on.
  m.Seq = turn.options.SeqBase + static_cast<int64_t>(turn.parsed.Messages.size());
  m.Role = std::string(role);
  m.Text = std::move(text);
  m.CreatedAt = at;
  m.Metadata = std::move(metadata);
  Widen(turn.parsed.Session, at);
  turn.parsed.Messages.push_back(std::move(m));
}

void AppendEvent(Turn& turn, schema::Event e) {
  // Tool calls and shell commands count even without text, because the command carries their
  // content. Other event types need visible text.
  bool kept = e.Type == schema::kEventToolCall || e.Type == schema::kEventShellCommand ||
              !base::TrimSpace(e.Text).empty();
  if (!kept) return;
  e.SessionID = turn.parsed.Session.ID;
  e.Risk = std::string(schema::kRiskLow);
  // Must read the time before the event is moved into the list below. Dropped events never get
  // here and so do not widen the span.
  Widen(turn.parsed.Session, e.At);
  turn.parsed.Events.push_back(std::move(e));
}

// An event that a payload makes itself, tied to the turn's message.
void AppendTurnEvent(Turn& turn, std::string_view type, std::string_view suffix, std::string text,
                     base::Time at) {
  schema::Event e;
  e.ID = ID(turn, "event", {suffix});
  e.MessageID = MessageID(turn);
  e.Type = std::string(type);
  e.Text = std::move(text);
  e.At = at;
  e.Metadata = turn.metadata;
  AppendEvent(turn, std::move(e));
}

// The order of the keys is their priority: the first one with a non-empty value wins, and the rest
// are not read.
std::string FirstString(const json::Value& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string s = StringValue(obj.Find(key));
    if (!s.empty()) return s;
  }
  return {};
}

// With "\n" as separator, "rate limited" and "429" become two lines, while an empty part adds no
// separator. If nothing is left the result is empty, which AppendMessage then drops.
std::string JoinNonEmpty(std::initializer_list<std::string> parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return std::string(base::TrimSpace(out));
}

// Records one tool call twice, as a readable message with the tool role and as an event that
// points to that message.
void NormalizeToolUse(Turn& turn, size_t position, const json::Value& block, base::Time at) {
  std::string use_id = StringValue(block.Find("id"));
  // The block's index in the content array stands in for a missing id, which keeps several calls
  // without ids in one row apart.
  if (use_id.empty()) use_id = std::to_string(position);
  std::string name = StringValue(block.Find("name"));
  json::Value input = block.Find("input");
  std::string command = ExtractCommand(input);
  // A shell tool without a command is recorded as a plain tool call, so a shell event always has a
  // command to show.
  bool shell = IsShellTool(name) && !command.empty();
  StringMap metadata =
      MergeMetadata(turn.metadata, {{"source_tool_use_id", use_id}, {"tool_name", name}});

  std::string text = "[Tool call: " + name + "]";
  if (!command.empty()) text += "\n" + command;
  // The "tool" part separates this id from the turn's own message and from a result in the same
  // row with the same tool use id.
  std::string message_id = ID(turn, "message", {"tool", use_id});
  AppendMessage(turn, message_id, schema::kRoleTool, std::string(base::TrimSpace(text)), at,
                metadata);

  schema::Event e;
  e.ID = ID(turn, "event", {"tool", use_id});
  e.MessageID = message_id;
  e.Type = std::string(shell ? schema::kEventShellCommand : schema::kEventToolCall);
  // Without a command the whole input is kept as compact JSON, for example {"path":"a.txt"} for a
  // file read.
  e.Command = !base::TrimSpace(command).empty() ? command : CompactJSON(input);
  e.Text = name;
  e.At = at;
  e.Metadata = std::move(metadata);
  AppendEvent(turn, std::move(e));
}

// Mirrors NormalizeToolUse for the output side. An empty output leaves no trace, as both append
// functions reject blank text for these types, even when the result is flagged as an error.
void NormalizeToolResult(Turn& turn, size_t position, const json::Value& block, base::Time at) {
  std::string use_id = StringValue(block.Find("tool_use_id"));
  if (use_id.empty()) use_id = std::to_string(position);
  std::string output = ContentText(block.Find("content"));
  StringMap metadata = MergeMetadata(turn.metadata, {{"source_tool_use_id", use_id}});

  std::string message_id = ID(turn, "message", {"result", use_id});
  AppendMessage(turn, message_id, schema::kRoleTool, output, at, metadata);

  schema::Event e;
  e.ID = ID(turn, "event", {"result", use_id});
  e.MessageID = message_id;
  e.Type = std::string(BoolValue(block.Find("is_error")) ? schema::kEventError
                                                         : schema::kEventToolResult);
  e.Text = output;
  e.At = at;
  e.Metadata = std::move(metadata);
  AppendEvent(turn, std::move(e));
}

// Works in two passes: readable blocks are gathered into one message, tool blocks are queued. The
// queue is worked off after that message is appended, so the text gets the lower Seq even where a
// tool block came first in the array.
void NormalizeConversation(Turn& turn, std::string_view type, const json::Value& inner,
                           base::Time at) {
  struct Pending {
    size_t position;
    bool use;
    json::Value block;
  };
  std::vector<std::string> parts;
  std::vector<Pending> pending;
  json::Value content = inner.Find("content");
  // Content may be a plain string instead of an array of blocks; it then forms the whole message.
  if (std::string s = StringValue(content); !s.empty()) parts.push_back(std::move(s));
  if (content.IsArray()) {
    size_t position = 0;
    for (json::Value block : content.elements()) {
      std::string block_type = base::ToLower(StringValue(block.Find("type")));
      if (block_type == "text") {
        parts.push_back(StringValue(block.Find("text")));
      } else if (block_type == "thinking") {
        parts.push_back(StringValue(block.Find("thinking")));
      } else if (block_type == "image") {
        parts.push_back("[Image]");
      } else if (block_type == "document") {
        parts.push_back("[Document]");
      } else if (block_type == "fallback") {
        parts.push_back("[Model fallback]");
      } else if (block_type == "tool_reference") {
        std::string name = StringValue(block.Find("tool_name"));
        if (!name.empty()) parts.push_back("[Tool reference: " + name + "]");
      } else if (block_type == "tool_use" || block_type == "tool_result") {
        pending.push_back({position, block_type == "tool_use", block});
      }
      // Advances for every block, skipped and unknown types included, so that a fallback id is the
      // true array index.
      ++position;
    }
  }
  std::string text;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += p;
  }
  // A turn made only of tool blocks has no text here, so this message is dropped while the tool
  // records below are still written.
  AppendMessage(turn, MessageID(turn), type == "user" ? schema::kRoleUser : schema::kRoleAssistant,
                std::string(base::TrimSpace(text)), at,
                MergeMetadata(turn.metadata, {{"source_kind", type}}));
  for (const Pending& p : pending) {
    if (p.use) {
      NormalizeToolUse(turn, p.position, p.block, at);
    } else {
      NormalizeToolResult(turn, p.position, p.block, at);
    }
  }
}

// Dispatches on the lower-cased payload type. Some types give a message, some an event, some both,
// and a payload with nothing to show adds nothing.
void NormalizePayload(Turn& turn, const json::Value& payload) {
  std::string type = base::ToLower(StringValue(payload.Find("type")));
  base::Time at = TimestampValue(payload.Find("timestamp"));
  if (at.IsZero()) at = turn.time;
  json::Value inner = payload.Find("message");
  // Only an object counts as the nested message. An error payload may hold a plain string under
  // the same key, which is read from the payload directly.
  if (!inner.IsObject()) inner = json::Value();
  auto system_message = [&](std::string text, std::string_view kind) {
    AppendMessage(turn, MessageID(turn), schema::kRoleSystem, std::move(text), at,
                  MergeMetadata(turn.metadata, {{"source_kind", kind}}));
  };

  if (type == "user" || type == "assistant") {
    NormalizeConversation(turn, type, inner, at);
  } else if (type == "error") {
    std::string text = JoinNonEmpty(
        {FirstString(payload, {"content", "message"}), ContentText(payload.Find("error"))}, "\n");
    system_message(text, "error");
    AppendTurnEvent(turn, schema::kEventError, "error", text, at);
  } else if (type == "result") {
    json::Value errors = payload.Find("errors");
    // Either signal marks a failure. A successful result adds no record at all, and a failed one
    // adds an event but no message.
    if (BoolValue(payload.Find("is_error")) || (errors.IsArray() && !errors.empty())) {
      std::string text =
          JoinNonEmpty({StringValue(payload.Find("result")), ContentText(errors)}, "\n");
      AppendTurnEvent(turn, schema::kEventError, "error", text, at);
    }
  } else if (type == "system") {
    std::string text =
        JoinNonEmpty({FirstString(payload, {"content", "description", "status"}),
                      ContentText(payload.Find("error")), StringValue(inner.Find("content"))},
                     "\n\n");
    system_message(text, "system");
    std::string subtype = base::ToLower(StringValue(payload.Find("subtype")));
    // A substring match on the lower-cased subtype, so "Auto_COMPACT" counts as compaction too.
    // The event comes on top of the system message.
    if (base::Contains(subtype, "compact") || base::Contains(subtype, "summary")) {
      AppendTurnEvent(turn, schema::kEventCompaction, "compaction", text, at);
    }
  } else if (type == "codex_goal_cleared" || type == "codex_goal_updated") {
    std::string text = FirstString(payload, {"content", "goal", "description"});
    // A goal change is worth showing even without details, and a blank text would be dropped.
    if (text.empty()) text = type == "codex_goal_cleared" ? "Goal cleared" : "Goal updated";
    system_message(text, type);
  } else {
    // Unknown types are kept when they carry readable text, with the lower-cased type stored as
    // "source_kind".
    std::string text = FirstString(payload, {"content", "text", "description", "result"});
    if (!text.empty()) {
      AppendMessage(turn, MessageID(turn), schema::kRoleUnknown, std::move(text), at,
                    MergeMetadata(turn.metadata, {{"source_kind", type}}));
    }
  }
}

}  // namespace

// Builds what the row's records share, then branches on the role. The one failure, unusable
// assistant content, is returned before anything is appended, so such a row leaves the session as
// it was.
base::Status NormalizeMessage(ParsedSession& parsed, const dbwalk::Row& row,
                              const ParseOptions& options) {
  Turn turn{parsed, options, StringValue(row.Get("id")), {}, {}};
  std::string role = base::ToLower(StringValue(row.Get("role")));
  turn.time = TimestampValue(row.Get("created_at"));
  if (turn.time.IsZero()) turn.time = TimestampValue(row.Get("sent_at"));
  std::string content = StringValue(row.Get("content"));
  // The message id sits in the base map and is therefore always present; the other three keys
  // appear only when their column has a value.
  turn.metadata = MergeMetadata({{"source_message_id", turn.mid}},
                                {{"source_turn_id", StringValue(row.Get("turn_id"))},
                                 {"provider_message_id", StringValue(row.Get("sdk_message_id"))},
                                 {"source_model", StringValue(row.Get("model"))}});

  if (role == "user") {
    std::string full = StringValue(row.Get("full_message"));
    if (!full.empty()) {
      content = std::move(full);
      // Marks that the text came from "full_message" and not from "content".
      turn.metadata["source_content_variant"] = "full_message";
    }
    AppendMessage(turn, MessageID(turn), schema::kRoleUser, content, turn.time, turn.metadata);
  } else if (role == "summary") {
    AppendMessage(turn, MessageID(turn), schema::kRoleSystem, content, turn.time,
                  MergeMetadata(turn.metadata, {{"source_kind", "summary"}}));
    AppendTurnEvent(turn, schema::kEventSummary, "summary", content, turn.time);
  } else if (role == "assistant") {
    auto doc = json::Parse(content);
    // Arrays, strings and numbers are valid JSON but still no payload, so they are refused just
    // like text that does not parse.
    bool object = doc && (doc->root().IsObject() || doc->root().IsNull());
    if (!object) {
      return base::Fail(MalformedErrorf(
          "parse conductor database message {}: invalid assistant content", turn.mid));
    }
    // The literal null is an absent payload: nothing to show, nothing wrong.
    if (doc->root().IsObject()) NormalizePayload(turn, doc->root());
  } else {
    // Other roles, "system" among them, are kept as unknown instead of being lost.
    AppendMessage(turn, MessageID(turn), schema::kRoleUnknown, content, turn.time, turn.metadata);
  }
  return base::Ok();
}

}  // namespace strovia::parsers::conductor::internal
