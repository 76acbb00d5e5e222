// One OpenCode session row, with its project and transcript, into a parsed
// session.
#include <algorithm>

#include "core/base/text.h"
#include "core/parsers/dbwalk/dsn.h"
#include "core/parsers/opencode/internal.h"
#include "core/parsers/opencode/normalize.h"
#include "core/parsers/opencode/opencode.h"

namespace strovia::parsers::opencode::internal {
namespace {

// Finds the list for a key without adding one to the map. An unknown key gives a shared empty
// list, so callers can hold a reference and test for empty. The reference into the map holds as
// long as the rows do.
template <typename T>
const std::vector<T>& Lookup(const std::unordered_map<std::string, std::vector<T>>& map,
                             const std::string& key) {
  static const std::vector<T> kNone;
  auto it = map.find(key);
  return it == map.end() ? kNone : it->second;
}

// Takes the first that is there: the session's directory, the project's worktree joined with the
// session's path, the worktree alone, then the option. Worktree "/w" and path "a" give "/w/a". A
// path without a worktree is passed over, as there is nothing to join it to.
std::string ProjectPath(const dbwalk::Row& row, const databaseRows& rows,
                        const ParseOptions& options) {
  std::string directory = stringValue(row.Get("directory"));
  if (!directory.empty()) return directory;
  std::string worktree;
  if (auto it = rows.projects.find(stringValue(row.Get("project_id"))); it != rows.projects.end()) {
    worktree = it->second;
  }
  std::string path = stringValue(row.Get("path"));
  if (!worktree.empty() && !path.empty()) return dbwalk::CleanPath(worktree + "/" + path);
  if (!worktree.empty()) return worktree;
  return options.ProjectPath;
}

}  // namespace

// An empty result is what makes buildSession turn to the session-message rows.
const std::vector<sourceMessage>& databaseRows::MessagesOf(const std::string& session_id) const {
  return Lookup(messages, session_id);
}
const std::vector<sourcePart>& databaseRows::PartsOf(const std::string& message_id) const {
  return Lookup(parts, message_id);
}
const std::vector<sourceSessionMessage>& databaseRows::SessionMessagesOf(
    const std::string& session_id) const {
  return Lookup(sessionMessages, session_id);
}

// Builds everything but the snapshot, which parseSession adds.
base::Result<ParsedSession> buildSession(std::string_view source_path, int64_t parse_offset,
                                         const dbwalk::Row& row, const databaseRows& rows,
                                         const ParseOptions& options) {
  std::string id = stringValue(row.Get("id"));
  if (id.empty())
    return base::Fail(base::NewError("parse opencode database: session row missing id"));
  // Checked before anything is normalized: one row that could not be decoded fails the whole
  // session instead of giving a transcript with a gap.
  if (auto failed = rows.failures.find(id); failed != rows.failures.end())
    return base::Fail(failed->second);

  ParsedSession parsed;
  parsed.RawPath = std::string(source_path);
  parsed.ParserVersion = std::string(kParserVersion);
  parsed.ParseOffset = parse_offset;
  schema::Session& s = parsed.Session;
  // The stable id may differ from the row id: "ses 1" becomes "opencode:ses_1". The lookups below
  // use the row id.
  s.ID = stableID({"opencode", id});
  s.SourceType = std::string(schema::kSourceOpenCode);
  s.SourceSessionID = id;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  s.RepoRemote = options.RepoRemote;
  s.Branch = options.Branch;
  s.ProjectPath = ProjectPath(row, rows, options);
  s.Title = stringValue(row.Get("title"));
  if (s.Title.empty()) s.Title = "OpenCode session " + id;
  // Find gives null when the row has no such column. Any value other than null counts as archived,
  // even 0.
  const dbwalk::Value* archived = row.Find("time_archived");
  s.Status = std::string(archived != nullptr && !archived->is_null() ? schema::kStatusArchived
                                                                     : schema::kStatusActive);
  s.StartedAt = timestampValue(row.Get("time_created"));
  s.UpdatedAt = timestampValue(row.Get("time_updated"));

  schema::StringMap& m = s.Metadata;
  m[std::string(kMetaParserVersion)] = std::string(kParserVersion);
  m["format"] = std::string(kSessionFormat);
  m[std::string(kMetaSourcePath)] = std::string(source_path);
  // Written even when empty, unlike the keys that go through `set`, which are left out when there
  // is no value.
  m["source_project_id"] = stringValue(row.Get("project_id"));
  auto set = [&](const char* key, std::string value) {
    if (!value.empty()) m[key] = std::move(value);
  };
  set("source_parent_id", stringValue(row.Get("parent_id")));
  set("source_version", stringValue(row.Get("version")));
  set("source_slug", stringValue(row.Get("slug")));

  // One message row is enough for the session-message rows to be ignored; the two are not merged.
  const std::vector<sourceMessage>& messages = rows.MessagesOf(id);
  if (!messages.empty()) {
    for (const sourceMessage& message : messages) {
      // Part rows win over embedded parts, which are read just when the message has no part row.
      const std::vector<sourcePart>& parts = rows.PartsOf(message.id);
      if (!parts.empty()) {
        normalizeLegacyMessage(parsed, message, parts, options);
      } else {
        // In id order, as the part rows come and as the snapshot holds them,
        // so that a replay reads the parts in the order the walk did.
        std::vector<sourcePart> embedded = embeddedParts(message);
        // Stable, so that parts with equal ids keep their order in the data.
        std::stable_sort(embedded.begin(), embedded.end(),
                         [](const sourcePart& a, const sourcePart& b) { return a.id < b.id; });
        normalizeLegacyMessage(parsed, message, embedded, options);
      }
    }
  } else {
    const std::vector<sourceSessionMessage>& session_messages = rows.SessionMessagesOf(id);
    for (const sourceSessionMessage& row_message : session_messages) {
      normalizeSessionMessage(parsed, row_message, options);
    }
    // Marks the transcript's origin. A session without rows of either kind does not get the key.
    if (!session_messages.empty()) m["transcript_source"] = "session_message";
  }

  // Runs after the records are appended, since it reads their times to fill a start that is still
  // zero.
  if (s.StartedAt.IsZero()) s.StartedAt = earliestTimestamp(parsed.Messages, parsed.Events);
  // The current value is passed in as well, because it may already hold a completion time that no
  // record carries.
  s.UpdatedAt = latestTimestamp(s.UpdatedAt, parsed.Messages, parsed.Events);
  // Counts include what earlier passes stored: a SeqBase of 10 and two messages here give 12.
  s.MessageCount = options.SeqBase + static_cast<int64_t>(parsed.Messages.size());
  s.EventCount = options.EventBase + static_cast<int64_t>(parsed.Events.size());
  return parsed;
}

base::Result<ParsedSession> parseSession(std::string_view source_path, int64_t parse_offset,
                                         const dbwalk::Row& row, const databaseRows& rows,
                                         const ParseOptions& options) {
  // A build failure returns from here as it is, without the snapshot wording added below.
  ParsedSession parsed = TRY(buildSession(source_path, parse_offset, row, rows, options));
  // The snapshot is attached to the finished session. If that fails the session is given up, so
  // none is returned without its source rows.
  base::Status attached = attachSourceSnapshot(parsed, row, rows);
  if (!attached) {
    return base::Fail(base::Wrapf(attached.error(), "encode opencode session {} snapshot",
                                  parsed.Session.SourceSessionID));
  }
  return parsed;
}

}  // namespace strovia::parsers::opencode::internal
