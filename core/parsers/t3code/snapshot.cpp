// The replay of one T3 Code thread from the rows kept in its snapshot.
#include <map>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/row_json.h"
#include "core/parsers/t3code/internal.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::parsers::t3code {
namespace {

using RowObject = std::map<std::string, json::Value>;

// The payload as JSON values, before the kinds are restored. A member that is absent or null
// leaves its field empty, so presence is judged later by whether the row or list is empty.
struct NativePayload {
  RowObject project;
  RowObject thread;
  RowObject session;
  std::vector<RowObject> messages;
  std::vector<RowObject> activities;
};

// Lists the member names that the strict decoding accepts. A field added to NativePayload must be
// added here too, or payloads that carry it are refused. The pointer only selects the type and is
// not read.
constexpr auto JsonFields(const NativePayload*) {
  return std::tuple{json::Field{"project", &NativePayload::project},
                    json::Field{"thread", &NativePayload::thread},
                    json::Field{"session", &NativePayload::session},
                    json::Field{"messages", &NativePayload::messages},
                    json::Field{"activities", &NativePayload::activities}};
}

// The same five members as database rows. An empty row means that the payload had none.
struct NativeRows {
  dbwalk::Row project, thread, session;
  std::vector<dbwalk::Row> messages, activities;
};

// Exactly one JSON object of the five members and nothing after it. Rows
// read back with the kinds the database delivered (see dbwalk::RowFromJSON).
base::Result<NativeRows> decodeNativeSnapshot(std::string_view native) {
  // Text after the first value, as in "{...} {}", already fails here.
  auto doc = json::Parse(native);
  if (!doc) return base::Fail(doc.error());
  if (!doc->root().IsObject())
    return base::Fail(base::NewError("source-native payload is not an object"));
  NativePayload payload;
  // Strict decoding refuses an unknown member such as "extra": 1, and a member of the wrong shape.
  // It looks at the five names only: unknown columns inside a row are kept.
  TRY(json::DecodeValue(doc->root(), payload, {.strict = true}));
  NativeRows rows;
  rows.project = dbwalk::RowFromJSON(payload.project);
  rows.thread = dbwalk::RowFromJSON(payload.thread);
  rows.session = dbwalk::RowFromJSON(payload.session);
  for (const RowObject& object : payload.messages)
    rows.messages.push_back(dbwalk::RowFromJSON(object));
  for (const RowObject& object : payload.activities)
    rows.activities.push_back(dbwalk::RowFromJSON(object));
  return rows;
}

// Chooses the path the session is said to come from: the one recorded in the metadata, then the
// caller's path, then RawPath. The first two count only when not blank and are trimmed; RawPath is
// returned as it is, even when empty. Without a recorded path, " /restore/thread.json " gives
// "/restore/thread.json".
std::string sourceSnapshotProvenance(std::string_view path, const DecodedSourceSnapshot& snapshot) {
  const schema::StringMap& metadata = snapshot.Parsed.Session.Metadata;
  if (auto it = metadata.find(std::string(kMetaSourcePath)); it != metadata.end()) {
    std::string_view recorded = base::TrimSpace(it->second);
    if (!recorded.empty()) return std::string(recorded);
  }
  if (std::string_view trimmed = base::TrimSpace(path); !trimmed.empty())
    return std::string(trimmed);
  return snapshot.Parsed.RawPath;
}

}  // namespace

// Rebuilds a ThreadSet that holds a single thread and hands it to parseThread, so a replay goes
// through the same normalization as the walk. The source type, the payload, the thread id and the
// owner of each message and activity are checked first, in that order, and each refusal is a
// malformed error.
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options) {
  // Used only in error messages. An empty path has no base name, so a fixed text takes its place.
  std::string name = base::filepath::Base(path);
  if (name.empty() || name == ".") name = "source snapshot";
  auto malformed = [&](std::string_view what) {
    return base::Fail(MalformedErrorf("parse T3 Code snapshot {}: {}", name, what));
  };

  if (snapshot.SourceType != schema::kSourceT3Code) {
    return malformed("source type is " + base::Quote(snapshot.SourceType));
  }
  if (snapshot.Source.empty()) return malformed("missing source-native payload");
  auto rows = decodeNativeSnapshot(snapshot.Source);
  // The decoder's own reason is dropped; every unreadable payload gives this one message.
  if (!rows) return malformed("invalid source-native payload");

  std::string thread_id(internal::stringValue(rows->thread.Get("thread_id")));
  if (thread_id.empty()) return malformed("thread row is missing thread_id");
  const schema::Session& canonical = snapshot.Parsed.Session;
  // Only a canonical id that is present can contradict the row; an empty one is let through.
  if (!canonical.SourceSessionID.empty() && canonical.SourceSessionID != thread_id) {
    return malformed("canonical session id does not match source row");
  }

  internal::ThreadSet set;
  if (!rows->project.empty()) {
    // The key is the project_id of the thread row, the reference by which a thread names its
    // project, and not the id inside the project row.
    set.projects.emplace(internal::stringValue(rows->thread.Get("project_id")), rows->project);
  }
  set.threads.push_back(rows->thread);
  if (!rows->session.empty()) set.provider_sessions.emplace(thread_id, rows->session);
  // Both lists are checked before either is moved into the set. A row without a thread_id reads as
  // empty and is refused as well. When both lists are wrong, the message error is the one
  // reported.
  for (const dbwalk::Row& row : rows->messages) {
    if (internal::stringValue(row.Get("thread_id")) != thread_id) {
      return malformed("message belongs to another thread");
    }
  }
  for (const dbwalk::Row& row : rows->activities) {
    if (internal::stringValue(row.Get("thread_id")) != thread_id) {
      return malformed("activity belongs to another thread");
    }
  }
  // An empty list gets no entry, so that the snapshot encoded again leaves the member out. The
  // lists in rows are moved from and must not be read after this.
  if (!rows->messages.empty()) set.messages.emplace(thread_id, std::move(rows->messages));
  if (!rows->activities.empty()) set.activities.emplace(thread_id, std::move(rows->activities));

  int64_t offset = static_cast<int64_t>(snapshot.Raw.size());
  // Without the raw file bytes, the size of the payload stands in.
  if (offset == 0) offset = static_cast<int64_t>(snapshot.Source.size());
  std::string source_path = sourceSnapshotProvenance(path, snapshot);

  // Works on a copy, as the caller's options are const. Options the caller gave win; only empty
  // ones are filled from the canonical session. A given "machine_2" stays, while an empty account
  // hint becomes the recorded "acct".
  ParseOptions completed = options;
  auto fill = [](std::string& option, const std::string& from) {
    if (option.empty()) option = from;
  };
  fill(completed.AccountHint, canonical.AccountHint);
  fill(completed.MachineID, canonical.MachineID);
  fill(completed.ProjectPath, canonical.ProjectPath);
  fill(completed.RepoRemote, canonical.RepoRemote);
  // This is a fallback only: a thread row with a branch of its own still keeps that one.
  fill(completed.Branch, canonical.Branch);

  ParsedSession parsed =
      TRY(internal::parseThread(source_path, offset, set.threads.front(), set, completed));
  // parseThread already recorded the source path and version, also in the
  // attached snapshot; only the version of the snapshot read is new here.
  std::string_view version = base::TrimSpace(snapshot.ParserVersion);
  // Set after the parse, so it reaches only the returned session. A blank version is written as
  // "unknown", which keeps the key present in every result.
  parsed.Session.Metadata["snapshot_parser_version"] =
      version.empty() ? "unknown" : std::string(version);
  return parsed;
}

}  // namespace strovia::parsers::t3code
