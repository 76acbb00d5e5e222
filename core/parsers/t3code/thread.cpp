// One T3 Code thread and its rows into a parsed session.
#include <memory>

#include <fmt/format.h>

#include "core/base/json/writer.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/row_json.h"
#include "core/parsers/snapshot.h"
#include "core/parsers/t3code/internal.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::parsers::t3code::internal {
namespace {

// Builds one parsed session from a thread row and the rows filed under its id. parseThread looks
// up the project, provider session, messages and activities in the ThreadSet and fills in the
// session. It then passes the messages through normalizeMessage and the activities through
// normalizeActivity, and both loops may move the session's update time forward. Counts are set
// after the loops, and the snapshot is encoded last, since EncodeSourceSnapshot takes the finished
// session. A row that cannot be read fails the whole thread.
constexpr std::string_view kSourceType = schema::kSourceT3Code;

// Trimming and lower-casing let the exact comparisons in RoleOf and activityEventType work: a
// stored ' USER ' becomes "user". A value that is not text reads as an empty word.
std::string NormalizeWord(const dbwalk::Value& v) {
  return base::ToLower(base::TrimSpace(stringValue(v)));
}

// Expects a word from NormalizeWord, as the match is exact. An unlisted role such as the fixture's
// 'critic' maps to kRoleUnknown, while normalizeMessage keeps the original word in "source_role".
std::string_view RoleOf(std::string_view role) {
  for (std::string_view known :
       {schema::kRoleUser, schema::kRoleAssistant, schema::kRoleSystem, schema::kRoleTool}) {
    if (role == known) return known;
  }
  return schema::kRoleUnknown;
}

// The session id without its source prefix, as the ids of its messages and
// events repeat it.
std::string_view SessionPart(std::string_view session_id) {
  // Must match the prefix stableID builds from kSourceType. Left in place, its colon would be
  // rewritten inside the part, giving "t3_code:t3_code_t1:message:m1" instead of
  // "t3_code:t1:message:m1".
  constexpr std::string_view kPrefix = "t3_code:";
  if (base::HasPrefix(session_id, kPrefix)) session_id.remove_prefix(kPrefix.size());
  return session_id;
}

// Moves forward only, so the order of the rows does not affect the final time.
void RaiseTo(base::Time& latest, const base::Time& t) {
  if (t.After(latest)) latest = t;
}

// `seq` is the row's position in the thread's message list. `updated` is an output that
// parseThread reads after success to raise the session's own update time.
base::Result<schema::Message> normalizeMessage(const schema::Session& session,
                                               const dbwalk::Row& row, int64_t seq,
                                               base::Time& updated) {
  // An id stored as a number reads as empty here, so it fails like a missing one.
  std::string_view message_id = stringValue(row.Get("message_id"));
  if (message_id.empty()) return base::Fail(MalformedErrorf("message row is missing message_id"));
  base::Time created = TRY(requiredTimestamp(row.Get("created_at"), "message created_at"));
  updated = TRY(optionalTimestamp(row.Get("updated_at"), "message updated_at"));
  // A missing update time falls back to the creation time, as for m1 in the fixture. A present but
  // unreadable one has already failed above.
  if (updated.IsZero()) updated = created;

  std::string role = NormalizeWord(row.Get("role"));
  int64_t attachments = jsonArrayLength(row.Get("attachments_json"));

  schema::Message m;
  m.ID = stableID({kSourceType, SessionPart(session.ID), "message", message_id});
  m.SessionID = session.ID;
  m.Seq = seq;
  m.Role = std::string(RoleOf(role));
  m.Text = std::string(stringValue(row.Get("text")));
  // A message with attachments and no visible text gets a placeholder: m3 with two reads "[2
  // attachments]", m4 with one "[1 attachment]". m5, whose list is the text 'null', counts zero
  // and keeps its empty text.
  if (base::TrimSpace(m.Text).empty() && attachments > 0) {
    m.Text = fmt::format("[{} attachment{}]", attachments, attachments == 1 ? "" : "s");
  }
  m.CreatedAt = created;
  // The id as stored, because stableID rewrites spaces and colons in m.ID.
  m.Metadata["source_message_id"] = std::string(message_id);
  m.Metadata["source_role"] = role;
  // Known times are within the years 1..9999, which always format.
  m.Metadata["source_updated_at"] = base::FormatRFC3339Nano(updated).value_or("");
  copyMetadata(m.Metadata, row, "turn_id", "source_turn_id");
  if (boolValue(row.Get("is_streaming"))) m.Metadata["source_streaming"] = "true";
  if (attachments > 0) m.Metadata["attachment_count"] = std::to_string(attachments);
  return m;
}

// No event for an activity of a kind the archive does not track: nothing,
// and no error.
base::Result<std::optional<schema::Event>> normalizeActivity(const schema::Session& session,
                                                             const dbwalk::Row& row) {
  std::string_view activity_id = stringValue(row.Get("activity_id"));
  if (activity_id.empty())
    return base::Fail(MalformedErrorf("activity row is missing activity_id"));
  // The time is checked before the kind: a bad row fails whatever its kind.
  base::Time at = TRY(requiredTimestamp(row.Get("created_at"), "activity created_at"));
  std::string kind = NormalizeWord(row.Get("kind"));
  std::string tone = NormalizeWord(row.Get("tone"));
  std::string_view type = activityEventType(kind, tone);
  // Success without an event: parseThread skips the row and goes on. The fixture's 'tool.progress'
  // activity ends here.
  if (type.empty()) return std::optional<schema::Event>();

  // An unreadable payload becomes an empty object, so activity a4 with 'not json' still yields an
  // event, with empty command and file path.
  json::Document payload = jsonObjectOrEmpty(row.Get("payload_json"));
  schema::Event e;
  e.ID = stableID({kSourceType, SessionPart(session.ID), "event", activity_id});
  e.SessionID = session.ID;
  e.Type = std::string(type);
  e.Command = firstNestedString(payload.root(), {"command", "cmd"});
  e.FilePath = firstNestedString(payload.root(), {"filePath", "file_path", "path"});
  std::string_view summary = base::TrimSpace(stringValue(row.Get("summary")));
  // Without a summary the normalized kind stands in: a2 reads "tool.completed".
  e.Text = summary.empty() ? kind : std::string(summary);
  e.Risk = std::string(schema::kRiskLow);
  e.At = at;
  e.Metadata["source_activity_id"] = std::string(activity_id);
  e.Metadata["source_kind"] = kind;
  e.Metadata["source_tone"] = tone;
  copyMetadata(e.Metadata, row, "turn_id", "source_turn_id");
  // Sequences may be stored as numbers or text: '2' and 2.5 both give "2", while 'x' leaves the
  // key out.
  if (auto sequence = int64Value(row.Get("sequence")))
    e.Metadata["source_sequence"] = std::to_string(*sequence);
  return std::optional<schema::Event>(std::move(e));
}

// Null means no entry. The pointer refers into the map, so the ThreadSet must stay unchanged while
// parseThread uses it.
template <typename Map>
const typename Map::mapped_type* Lookup(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Both words must already be normalized. An empty result means the activity gets no event.
std::string_view activityEventType(std::string_view kind, std::string_view tone) {
  // Errors are tested first, so a "tool.started" with tone "error" is an error, not a tool call.
  // ".failed" matches anywhere in the kind, which catches "provider.turn.start.failed" without a
  // tone.
  if (tone == "error" || base::Contains(kind, ".failed") || kind == "runtime.error" ||
      kind == "tool.denied") {
    return schema::kEventError;
  }
  if (kind == "tool.started" || kind == "approval.requested") return schema::kEventToolCall;
  if (kind == "tool.completed" || kind == "approval.resolved") return schema::kEventToolResult;
  if (kind == "task.completed" || kind == "runtime.warning" || kind == "turn.plan.updated" ||
      kind == "checkpoint.captured") {
    return schema::kEventSummary;
  }
  if (kind == "context-compaction") return schema::kEventCompaction;
  return {};
}

// Null pointers and empty rows or lists leave their member out; the thread is written regardless.
// The member names are those ParseSourceSnapshot accepts, so a change here affects replay.
base::Result<std::string> encodeNativeSnapshot(const dbwalk::Row* project,
                                               const dbwalk::Row& thread,
                                               const dbwalk::Row* session,
                                               const std::vector<dbwalk::Row>* messages,
                                               const std::vector<dbwalk::Row>* activities) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (project != nullptr && !project->empty()) {
    w.Key("project");
    dbwalk::WriteRow(w, *project);
  }
  w.Key("thread");
  dbwalk::WriteRow(w, thread);
  if (session != nullptr && !session->empty()) {
    w.Key("session");
    dbwalk::WriteRow(w, *session);
  }
  for (auto [key, rows] : {std::pair{"messages", messages}, std::pair{"activities", activities}}) {
    if (rows == nullptr || rows->empty()) continue;
    w.Key(key);
    w.BeginArray();
    for (const dbwalk::Row& row : *rows) dbwalk::WriteRow(w, row);
    w.EndArray();
  }
  w.EndObject();
  TRY(w.Finish());
  return out;
}

base::Result<ParsedSession> parseThread(std::string_view source_path, int64_t parse_offset,
                                        const dbwalk::Row& thread, const ThreadSet& set,
                                        const ParseOptions& options) {
  std::string thread_id(stringValue(thread.Get("thread_id")));
  if (thread_id.empty()) return base::Fail(MalformedErrorf("thread row is missing thread_id"));

  std::string_view project_id = stringValue(thread.Get("project_id"));
  const dbwalk::Row* project = Lookup(set.projects, project_id);
  static const dbwalk::Row kNoRow;
  const dbwalk::Row& project_row = project != nullptr ? *project : kNoRow;
  const dbwalk::Row* provider = Lookup(set.provider_sessions, thread_id);
  const dbwalk::Row& provider_row = provider != nullptr ? *provider : kNoRow;
  const std::vector<dbwalk::Row>* messages = Lookup(set.messages, thread_id);
  const std::vector<dbwalk::Row>* activities = Lookup(set.activities, thread_id);

  // Both thread times are required; unlike a message, a thread without an update time fails.
  base::Time created = TRY(requiredTimestamp(thread.Get("created_at"), "thread created_at"));
  base::Time updated = TRY(requiredTimestamp(thread.Get("updated_at"), "thread updated_at"));

  ParsedSession parsed;
  parsed.RawPath = std::string(source_path);
  parsed.ParserVersion = std::string(kParserVersion);
  parsed.ParseOffset = parse_offset;
  schema::Session& s = parsed.Session;
  // The thread id 't 2:x' gives "t3_code:t_2_x" here, while SourceSessionID keeps it as stored.
  s.ID = stableID({kSourceType, thread_id});
  s.SourceType = std::string(kSourceType);
  s.SourceSessionID = thread_id;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  s.RepoRemote = options.RepoRemote;
  std::string_view worktree = stringValue(thread.Get("worktree_path"));
  std::string_view workspace = stringValue(project_row.Get("workspace_root"));
  // The thread's worktree wins over the project's workspace: t1 gets "/wt/login", not "/src/web".
  // t3 has neither and takes the caller's path.
  s.ProjectPath = !worktree.empty()    ? std::string(worktree)
                  : !workspace.empty() ? std::string(workspace)
                                       : options.ProjectPath;
  std::string_view branch = stringValue(thread.Get("branch"));
  // Trimming decides only whether the branch is blank; a branch that is kept retains its
  // surrounding spaces.
  s.Branch = base::TrimSpace(branch).empty() ? options.Branch : std::string(branch);
  std::string_view title = stringValue(thread.Get("title"));
  s.Title = title.empty() ? "T3 Code session " + thread_id : std::string(title);
  // Deletion outranks archiving, so t3, which has both marks, is source-deleted. The two columns
  // are tested for presence, not parsed as times.
  s.Status =
      std::string(!stringValue(thread.Get("deleted_at")).empty()    ? schema::kStatusSourceDeleted
                  : !stringValue(thread.Get("archived_at")).empty() ? schema::kStatusArchived
                                                                    : schema::kStatusActive);
  s.StartedAt = created;
  s.UpdatedAt = updated;

  schema::StringMap& m = s.Metadata;
  m[std::string(kMetaParserVersion)] = std::string(kParserVersion);
  m["format"] = std::string(kSessionFormat);
  m[std::string(kMetaSourcePath)] = std::string(source_path);
  // Set even when empty, unlike the copyMetadata keys below, which are left out for blank values.
  m["source_project_id"] = std::string(project_id);
  copyMetadata(m, project_row, "title", "source_project_title");
  copyMetadata(m, project_row, "workspace_root", "source_workspace_root");
  copyMetadata(m, thread, "worktree_path", "source_worktree_path");
  copyMetadata(m, thread, "runtime_mode", "source_runtime_mode");
  copyMetadata(m, thread, "interaction_mode", "source_interaction_mode");
  copyMetadata(m, thread, "latest_turn_id", "source_latest_turn_id");
  copyMetadata(m, provider_row, "status", "source_session_status");
  copyMetadata(m, provider_row, "provider_name", "source_provider");
  copyMetadata(m, provider_row, "provider_session_id", "source_provider_session_id");
  copyMetadata(m, provider_row, "provider_thread_id", "source_provider_thread_id");
  copyMetadata(m, provider_row, "provider_instance_id", "source_provider_instance_id");

  if (messages != nullptr) {
    parsed.Messages.reserve(messages->size());
    for (size_t i = 0; i < messages->size(); ++i) {
      base::Time message_updated;
      parsed.Messages.push_back(
          TRY(normalizeMessage(s, (*messages)[i], static_cast<int64_t>(i), message_updated)));
      // An edited message can postdate its thread: 't 2:x' was updated at 09:10 UTC, but m3 raises
      // the session to 11:00.
      RaiseTo(s.UpdatedAt, message_updated);
    }
  }
  if (activities != nullptr) {
    for (const dbwalk::Row& row : *activities) {
      std::optional<schema::Event> event = TRY(normalizeActivity(s, row));
      if (!event) continue;
      // Comes after the skip, so untracked activities do not move the session's time.
      RaiseTo(s.UpdatedAt, event->At);
      parsed.Events.push_back(std::move(*event));
    }
  }
  // Counts what was kept, not the rows read: t1 has five activities but four events.
  s.MessageCount = static_cast<int64_t>(parsed.Messages.size());
  s.EventCount = static_cast<int64_t>(parsed.Events.size());

  // Takes the source rows unfiltered, so activities that produced no event are still in the
  // snapshot.
  auto native = encodeNativeSnapshot(project, thread, provider, messages, activities);
  if (!native) return base::Fail(base::Wrap(native.error(), "encode T3 Code source snapshot"));
  // Must follow every change to `parsed`, since the session's records are encoded along with the
  // rows.
  auto snapshot = EncodeSourceSnapshot(*native, parsed);
  if (!snapshot) return base::Fail(base::Wrap(snapshot.error(), "encode T3 Code source snapshot"));
  parsed.SourceSnapshot = std::make_shared<const SourceSnapshot>(std::move(*snapshot));
  return parsed;
}

}  // namespace strovia::parsers::t3code::internal
