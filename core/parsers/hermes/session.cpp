// One Hermes session row and its active messages into a parsed session.
#include <memory>
#include <optional>

#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/row_json.h"
#include "core/parsers/hermes/internal.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers::hermes::internal {
namespace {

// The order of the keys is their precedence. Values pass through StringValue first, so NULLs,
// blank texts and numbers are skipped like empty ones; if nothing is left, the result is empty.
std::string FirstString(const dbwalk::Row& row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string s = StringValue(row.Get(key));
    if (!s.empty()) return s;
  }
  return {};
}

// Compares in lower case, so "Developer" maps to system. An empty or unlisted role gives unknown
// instead of an error. The returned view refers to a schema constant and not to the local lowered
// copy, which ends with the call.
std::string_view MapRole(std::string_view hermes_role) {
  std::string role = base::ToLower(hermes_role);
  if (role == "user") return schema::kRoleUser;
  if (role == "assistant") return schema::kRoleAssistant;
  if (role == "tool") return schema::kRoleTool;
  if (role == "system" || role == "developer" || role == "session_meta") return schema::kRoleSystem;
  return schema::kRoleUnknown;
}

// The message's own id as written: decimal digits for an integer, a text
// exactly as stored.
std::string SourceMessageID(const dbwalk::Value& v) {
  // Doesn't go through StringValue, which would drop numbers: message ids are commonly integers.
  // Texts are not trimmed here either, and NULL gives an empty id.
  switch (v.kind()) {
    case dbwalk::Kind::kInt:
      return std::to_string(v.int_value());
    case dbwalk::Kind::kFloat:
      return base::FormatFloatJSON(v.float_value());
    case dbwalk::Kind::kText:
    case dbwalk::Kind::kRawJSON:
      return std::string(v.text());
    case dbwalk::Kind::kBytes:
      return base::SanitizeUTF8(v.text());
    case dbwalk::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case dbwalk::Kind::kNull:
      return {};
  }
  return {};
}

// The names of the calls in a "tool_calls" list; nothing when the text is
// not such a list.
std::optional<std::vector<std::string>> ToolCallNames(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->root().IsArray()) return std::nullopt;
  std::vector<std::string> names;
  for (json::Value call : doc->root().elements()) {
    // All or nothing: one element that is neither an object nor null, such as a number, rejects
    // the whole list, including names already read.
    if (!call.IsObject() && !call.IsNull()) return std::nullopt;
    std::string name;
    // A blank "name" doesn't end the search: "tool_name" is tried next, and the nested function
    // name only after both.
    for (std::string_view key : {"name", "tool_name"}) {
      name = std::string(base::TrimSpace(call.Find(key).String()));
      if (!name.empty()) break;
    }
    if (name.empty()) {
      json::Value function = call.Find("function");
      if (function.IsObject()) name = std::string(base::TrimSpace(function.Find("name").String()));
    }
    // A call without a name is kept as an empty string, so that a name's index stays equal to the
    // call's position in the list; the event ids are built from that index.
    names.push_back(std::move(name));
  }
  return names;
}

// Appends one message, then its events: at most one tool result, followed by one tool call per
// list element. The session id must already be set, since all ids made here start with it.
void AppendMessage(ParsedSession& parsed, const dbwalk::Row& row, int64_t seq) {
  const std::string& sid = parsed.Session.ID;
  std::string mid = SourceMessageID(row.Get("id"));
  std::string text = StringValue(row.Get("content"));
  // An assistant message may hold only reasoning; it then stands in for the missing content, also
  // as the text of a result event.
  if (text.empty()) text = FirstString(row, {"reasoning", "reasoning_content"});
  base::Time at = TimestampValue(row.Get("timestamp"));

  schema::Message m;
  m.ID = sid + ":message:" + mid;
  m.SessionID = sid;
  m.Seq = seq;
  m.Role = std::string(MapRole(StringValue(row.Get("role"))));
  m.Text = text;
  m.CreatedAt = at;
  m.Metadata["source_message_id"] = mid;
  for (std::string_view column : {"tool_call_id", "tool_name", "effect_disposition",
                                  "finish_reason", "platform_message_id"}) {
    std::string value = StringValue(row.Get(column));
    if (!value.empty()) m.Metadata["hermes_" + std::string(column)] = std::move(value);
  }
  // Copied and not moved, because the event lambda below still reads m.ID.
  parsed.Messages.push_back(m);

  auto event = [&](std::string id, std::string_view type, std::string event_text,
                   std::string tool_name) {
    schema::Event e;
    e.ID = std::move(id);
    e.SessionID = sid;
    e.MessageID = m.ID;
    e.Type = std::string(type);
    e.Text = std::move(event_text);
    e.Risk = std::string(schema::kRiskLow);
    e.At = at;
    e.Metadata["tool_name"] = std::move(tool_name);
    parsed.Events.push_back(std::move(e));
  };
  std::string tool_name = StringValue(row.Get("tool_name"));
  // The tool_name column decides this, not the role, so a row with any role gives a result event
  // once it names a tool.
  if (!tool_name.empty()) event(sid + ":event:" + mid, schema::kEventToolResult, text, tool_name);

  std::string calls = StringValue(row.Get("tool_calls"));
  // StringValue has trimmed the text, so " [] " is caught here as well.
  if (calls.empty() || calls == "[]" || calls == "null") return;
  // A list that does not decode is passed over: the message stands without it.
  auto names = ToolCallNames(calls);
  if (!names) return;
  for (size_t p = 0; p < names->size(); ++p) {
    // The position keeps the calls of one message apart, and apart from its result event: message
    // 2 of h1 gives "hermes:h1:event:2:0" and "hermes:h1:event:2:1", while a result event has no
    // position at the end.
    event(fmt::format("{}:event:{}:{}", sid, mid, p), schema::kEventToolCall, (*names)[p],
          (*names)[p]);
  }
}

// Writes the rows as they were read, not the parsed session, as an object with "session" and, when
// there are any rows, "messages". JSON has no byte type, so blobs are written as text. The replay
// decodes these keys strictly, so a key added here must be added to NativePayload too.
base::Result<std::string> EncodePayload(const dbwalk::Row& session,
                                        const std::vector<dbwalk::Row>& messages) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("session");
  dbwalk::WriteRow(w, session.WithBytesAsText());
  if (!messages.empty()) {
    w.Key("messages");
    w.BeginArray();
    for (const dbwalk::Row& row : messages) dbwalk::WriteRow(w, row.WithBytesAsText());
    w.EndArray();
  }
  w.EndObject();
  TRY(w.Finish());
  return out;
}

}  // namespace

// Used by both the walk and the replay, so what it sets must depend only on its arguments for the
// two to agree. It fills the session from its row, appends the messages, then settles counts and
// time span, and encodes the snapshot last.
base::Result<ParsedSession> ParseSession(std::string_view source_path, int64_t parse_offset,
                                         const dbwalk::Row& row,
                                         const std::vector<dbwalk::Row>& messages,
                                         const ParseOptions& options) {
  std::string id = StringValue(row.Get("id"));
  if (id.empty())
    return base::Fail(MalformedErrorf("parse Hermes database: session row missing id"));

  ParsedSession parsed;
  parsed.RawPath = std::string(source_path);
  parsed.ParserVersion = std::string(kParserVersion);
  parsed.ParseOffset = parse_offset;
  schema::Session& s = parsed.Session;
  s.ID = "hermes:" + id;
  s.SourceType = std::string(schema::kSourceHermes);
  s.SourceSessionID = id;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  s.StartedAt = TimestampValue(row.Get("started_at"));
  s.UpdatedAt = TimestampValue(row.Get("ended_at"));
  // Without a readable end the session starts out as ending when it began; the loop over the
  // messages below can then move it later.
  if (s.UpdatedAt.IsZero()) s.UpdatedAt = s.StartedAt;
  s.Title = FirstString(row, {"title", "display_name"});
  if (s.Title.empty()) s.Title = "Hermes session " + id;
  s.Status = std::string(IntValue(row.Get("archived"), 0) != 0 ? schema::kStatusArchived
                                                               : schema::kStatusActive);
  // The repository root is preferred to the working directory, and the option is used only if the
  // row has neither.
  s.ProjectPath = FirstString(row, {"git_repo_root", "cwd"});
  if (s.ProjectPath.empty()) s.ProjectPath = options.ProjectPath;
  s.Branch = StringValue(row.Get("git_branch"));
  if (s.Branch.empty()) s.Branch = options.Branch;
  s.RepoRemote = options.RepoRemote;

  schema::StringMap& m = s.Metadata;
  m[std::string(kMetaParserVersion)] = std::string(kParserVersion);
  m["format"] = "hermes_sqlite";
  m[std::string(kMetaSourcePath)] = std::string(source_path);
  m["hermes_source"] = StringValue(row.Get("source"));
  for (std::string_view column : {"user_id", "session_key", "chat_id", "chat_type", "thread_id",
                                  "model", "parent_session_id", "profile_name", "end_reason"}) {
    std::string value = StringValue(row.Get(column));
    if (!value.empty()) m["hermes_" + std::string(column)] = std::move(value);
  }

  for (size_t k = 0; k < messages.size(); ++k) {
    AppendMessage(parsed, messages[k], options.SeqBase + static_cast<int64_t>(k));
  }
  // The counts include the bases: with a SeqBase of 10, four messages are numbered 10 to 13 and
  // the count is 14.
  s.MessageCount = options.SeqBase + static_cast<int64_t>(parsed.Messages.size());
  s.EventCount = options.EventBase + static_cast<int64_t>(parsed.Events.size());
  // A message without a readable time says nothing about the span: it must
  // not pull a known start back to the zero time.
  for (const schema::Message& message : parsed.Messages) {
    const base::Time& t = message.CreatedAt;
    if (t.IsZero()) continue;
    // The span only ever widens. In h1 it starts and ends at 22:13:20.25; the messages reach
    // 22:13:23, so the end moves there while the start stays.
    if (s.StartedAt.IsZero() || t.Before(s.StartedAt)) s.StartedAt = t;
    if (t.After(s.UpdatedAt)) s.UpdatedAt = t;
  }

  auto payload = EncodePayload(row, messages);
  if (!payload) {
    return base::Fail(base::Wrapf(base::Wrap(payload.error(), "encode source-native snapshot"),
                                  "encode Hermes session {} snapshot", id));
  }
  // Must come after the counts and the span are final, because the encoded snapshot holds the
  // session as it is at this point.
  auto snapshot = EncodeSourceSnapshot(*payload, parsed);
  if (!snapshot)
    return base::Fail(base::Wrapf(snapshot.error(), "encode Hermes session {} snapshot", id));
  // Held as a shared pointer to const, so copies of the session share one snapshot that can't be
  // changed through them.
  parsed.SourceSnapshot = std::make_shared<const SourceSnapshot>(std::move(*snapshot));
  return parsed;
}

}  // namespace strovia::parsers::hermes::internal
