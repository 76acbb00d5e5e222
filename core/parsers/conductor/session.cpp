// One Conductor session row, with its workspace, repository and messages,
// into a parsed session.
#include <memory>

#include "core/base/text.h"
#include "core/parsers/conductor/internal.h"
#include "core/parsers/conductor/values.h"
#include "core/parsers/dbwalk/dsn.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers::conductor::internal {
namespace {

// Lets callers read columns of a missing row as null, so no lookup below needs its own pointer
// check. The null value is static because a reference to it is returned.
const dbwalk::Value& Get(const dbwalk::Row* row, std::string_view key) {
  static const dbwalk::Value kNull;
  return row == nullptr ? kNull : row->Get(key);
}

std::string Text(const dbwalk::Row* row, std::string_view key) {
  return StringValue(Get(row, key));
}

// Keys are tried in order of preference; a missing row gives an empty string.
std::string FirstText(const dbwalk::Row* row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string s = Text(row, key);
    if (!s.empty()) return s;
  }
  return {};
}

// Leaves the key out altogether when there is no value, so readers of the map see absent and not
// blank.
void SetIfNotEmpty(schema::StringMap& m, std::string_view key, std::string value) {
  if (!value.empty()) m[std::string(key)] = std::move(value);
}

}  // namespace

// With root "/src/app" and directory "fix", version 1 gives "/src/app/fix" and version 2
// "/src/app/.conductor/fix". The directory "." becomes "/src/app/.main" in version 1 and the root
// itself in version 2. Both rows may be null.
std::string WorkspaceProjectPath(const dbwalk::Row* workspace, const dbwalk::Row* repo) {
  std::string path = Text(workspace, "workspace_path");
  if (!path.empty()) return dbwalk::CleanPath(path);
  std::string root = Text(repo, "root_path");
  std::string dir = Text(workspace, "directory_name");
  if (root.empty() || dir.empty()) return {};
  switch (Int64Value(Get(repo, "storage_version"))) {
    case 1:
      if (dir == ".") dir = ".main";
      return dbwalk::CleanPath(root + "/" + dir);
    case 2:
      if (dir == ".") return dbwalk::CleanPath(root);
      return dbwalk::CleanPath(root + "/.conductor/" + dir);
    default:
      // An unknown layout is not guessed at; ParseSession then uses the project path from the
      // options.
      return {};
  }
}

// Fills the session from its rows first, then adds the messages, then the counts and last the
// snapshot. Each stage reads what the earlier ones wrote, so the order matters.
base::Result<ParsedSession> ParseSession(std::string_view source_path, int64_t parse_offset,
                                         const SessionRows& rows, const ParseOptions& options) {
  const dbwalk::Row* row = rows.session;
  std::string id = Text(row, "id");
  if (id.empty())
    return base::Fail(base::NewError("parse conductor database: session row missing id"));

  ParsedSession parsed;
  parsed.RawPath = std::string(source_path);
  parsed.ParserVersion = std::string(kParserVersion);
  parsed.ParseOffset = parse_offset;
  schema::Session& s = parsed.Session;
  // Both ids must be set before the message loop, which copies one into every record and builds
  // record ids from the other.
  s.ID = StableID({"conductor", id});
  s.SourceType = std::string(schema::kSourceConductor);
  s.SourceSessionID = id;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;

  s.ProjectPath = WorkspaceProjectPath(rows.workspace, rows.repo);
  if (s.ProjectPath.empty()) s.ProjectPath = options.ProjectPath;
  s.RepoRemote = FirstText(rows.repo, {"remote_url", "remote"});
  if (s.RepoRemote.empty()) s.RepoRemote = options.RepoRemote;
  s.Branch = FirstText(rows.workspace, {"user_set_branch_name", "branch"});
  // "refs/heads/main" becomes "main". The option is consulted after the cut, so a bare prefix also
  // falls back to it.
  if (base::HasPrefix(s.Branch, "refs/heads/"))
    s.Branch.erase(0, std::string_view("refs/heads/").size());
  if (s.Branch.empty()) s.Branch = options.Branch;

  s.StartedAt = TimestampValue(Get(row, "created_at"));
  base::Time updated = TimestampValue(Get(row, "updated_at"));
  base::Time last_user = TimestampValue(Get(row, "last_user_message_at"));
  // The later of the two times wins. This is only a starting value, which the messages may still
  // push further.
  s.UpdatedAt = last_user.After(updated) ? last_user : updated;

  s.Title = Text(row, "title");
  if (s.Title.empty()) s.Title = "Conductor session " + id;
  bool hidden = BoolValue(Get(row, "is_hidden"));
  // Any one of three signs archives the session: the hidden flag, its own status or the state of
  // its workspace. The comparisons ignore case.
  bool archived = hidden || base::EqualFold(Text(row, "status"), "archived") ||
                  base::EqualFold(Text(rows.workspace, "state"), "archived");
  s.Status = std::string(archived ? schema::kStatusArchived : schema::kStatusActive);

  schema::StringMap& m = s.Metadata;
  m[std::string(kMetaParserVersion)] = std::string(kParserVersion);
  m["format"] = "conductor_sqlite";
  m[std::string(kMetaSourcePath)] = std::string(source_path);
  m["conductor_session_id"] = id;
  // This id and the next are written even when empty, unlike the optional keys below.
  m["conductor_workspace_id"] = Text(row, "workspace_id");
  m["conductor_project_id"] = Text(rows.workspace, "repository_id");
  SetIfNotEmpty(m, "conductor_status", Text(row, "status"));
  SetIfNotEmpty(m, "conductor_agent_type", Text(row, "agent_type"));
  SetIfNotEmpty(m, "conductor_model", Text(row, "model"));
  SetIfNotEmpty(m, "provider_session_id", Text(row, "claude_session_id"));
  SetIfNotEmpty(m, "permission_mode", Text(row, "permission_mode"));
  SetIfNotEmpty(m, "conductor_workspace_name", Text(rows.workspace, "workspace_name"));
  SetIfNotEmpty(m, "conductor_project_name", Text(rows.repo, "name"));
  SetIfNotEmpty(m, "conductor_project_path", Text(rows.repo, "root_path"));
  if (hidden) m["conductor_hidden"] = "true";

  if (rows.messages != nullptr) {
    // The first row that fails ends the whole parse, so no partly filled session is returned.
    for (const dbwalk::Row& message : *rows.messages)
      TRY(NormalizeMessage(parsed, message, options));
  }
  // Appending already widened the span over every kept record's time.
  s.MessageCount = options.SeqBase + static_cast<int64_t>(parsed.Messages.size());
  // Counts include the records before this parse: an EventBase of 10 and three new events give 13.
  s.EventCount = options.EventBase + static_cast<int64_t>(parsed.Events.size());

  // Encodes the source rows themselves, not the records made from them.
  auto payload = EncodePayload(rows);
  if (!payload) {
    // The extra inner context tells a failed payload from a failed snapshot, as the outer text is
    // the same for both.
    return base::Fail(base::Wrapf(base::Wrap(payload.error(), "encode source-native snapshot"),
                                  "encode conductor session {} snapshot", id));
  }
  // Takes the parsed session as well, so this has to come after the counts and the widened times
  // are final.
  auto snapshot = EncodeSourceSnapshot(*payload, parsed);
  if (!snapshot)
    return base::Fail(base::Wrapf(snapshot.error(), "encode conductor session {} snapshot", id));
  parsed.SourceSnapshot = std::make_shared<const SourceSnapshot>(std::move(*snapshot));
  return parsed;
}

}  // namespace strovia::parsers::conductor::internal
