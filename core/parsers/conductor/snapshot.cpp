// The snapshot payload of a Conductor session (its own rows) and its replay.
#include <map>
#include <memory>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/parsers/conductor/conductor.h"
#include "core/parsers/conductor/internal.h"
#include "core/parsers/conductor/values.h"
#include "core/parsers/dbwalk/row_json.h"

namespace strovia::parsers::conductor {
namespace internal {

// Absent and empty rows leave their key out, but "session" is written every time, as an empty row
// when the pointer is null. The key names have to stay in step with JsonFields below, which the
// replay decodes by.
base::Result<std::string> EncodePayload(const SessionRows& rows) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (rows.repo != nullptr && !rows.repo->empty()) {
    w.Key("repo");
    dbwalk::WriteRow(w, *rows.repo);
  }
  if (rows.workspace != nullptr && !rows.workspace->empty()) {
    w.Key("workspace");
    dbwalk::WriteRow(w, *rows.workspace);
  }
  w.Key("session");
  dbwalk::WriteRow(w, rows.session != nullptr ? *rows.session : dbwalk::Row());
  if (rows.messages != nullptr && !rows.messages->empty()) {
    w.Key("messages");
    w.BeginArray();
    for (const dbwalk::Row& row : *rows.messages) dbwalk::WriteRow(w, row);
    w.EndArray();
  }
  w.EndObject();
  // A writer failure returns from here, so a half-written `out` does not reach the caller.
  TRY(w.Finish());
  return out;
}

}  // namespace internal

namespace {

using RowObject = std::map<std::string, json::Value>;

// The decoded payload before its rows are rebuilt: each object maps a column name to its JSON
// value. The values are views into the parsed document, so that document must outlive this struct.
struct NativePayload {
  RowObject repo;
  RowObject workspace;
  RowObject session;
  std::vector<RowObject> messages;
};

// The unnamed pointer only selects the overload by type and is not read.
constexpr auto JsonFields(const NativePayload*) {
  return std::tuple{json::Field{"repo", &NativePayload::repo},
                    json::Field{"workspace", &NativePayload::workspace},
                    json::Field{"session", &NativePayload::session},
                    json::Field{"messages", &NativePayload::messages}};
}

base::Error Malformed(std::string_view what) {
  return MalformedErrorf("parse conductor source snapshot: {}", what);
}

}  // namespace

base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options) {
  if (snapshot.SourceType != schema::kSourceConductor)
    return base::Fail(Malformed("source type is not conductor"));

  auto doc = json::Parse(snapshot.Source);
  NativePayload payload;
  // Parse and decode failures are folded into one status so that both get the same message prefix
  // below.
  base::Status decoded = doc ? json::DecodeValue(doc->root(), payload, {.strict = true})
                             : base::Status(base::Fail(doc.error()));
  if (!decoded)
    return base::Fail(MalformedErrorf("parse conductor source snapshot: {}", decoded.error()));

  dbwalk::Row repo = dbwalk::RowFromJSON(payload.repo);
  dbwalk::Row workspace = dbwalk::RowFromJSON(payload.workspace);
  dbwalk::Row session = dbwalk::RowFromJSON(payload.session);
  // StringValue reads a column that is neither text nor bytes as empty, so such an id is rejected
  // like an absent one.
  std::string id = internal::StringValue(session.Get("id"));
  if (id.empty()) return base::Fail(Malformed("missing session id"));
  std::vector<dbwalk::Row> messages;
  for (const RowObject& object : payload.messages) {
    dbwalk::Row row = dbwalk::RowFromJSON(object);
    // One foreign message fails the whole replay. A message without a session_id reads as "" and
    // fails too, because `id` is not empty here.
    if (internal::StringValue(row.Get("session_id")) != id) {
      return base::Fail(Malformed("message belongs to another session"));
    }
    messages.push_back(std::move(row));
  }

  // The rows are looked up as the walk looks them up, by id.
  internal::SessionRows rows;
  // `rows` borrows pointers to the locals above, which stay in scope until ParseSession returns.
  rows.session = &session;
  // A workspace with a different id is left unset without failing the replay, unlike a foreign
  // message.
  if (!workspace.empty() && internal::StringValue(workspace.Get("id")) ==
                                internal::StringValue(session.Get("workspace_id"))) {
    rows.workspace = &workspace;
  }
  // The repository is reached through the accepted workspace; without one, a repo in the payload
  // is not used.
  if (rows.workspace != nullptr && !repo.empty() &&
      internal::StringValue(repo.Get("id")) ==
          internal::StringValue(workspace.Get("repository_id"))) {
    rows.repo = &repo;
  }
  rows.messages = &messages;

  const schema::Session& canonical = snapshot.Parsed.Session;
  // The caller's options win and the stored session fills only blanks: Branch "dev" stays "dev",
  // while an empty Branch takes a stored "main".
  ParseOptions completed = options;
  auto fill = [](std::string& option, const std::string& from) {
    if (option.empty()) option = from;
  };
  fill(completed.AccountHint, canonical.AccountHint);
  fill(completed.MachineID, canonical.MachineID);
  fill(completed.ProjectPath, canonical.ProjectPath);
  fill(completed.RepoRemote, canonical.RepoRemote);
  fill(completed.Branch, canonical.Branch);

  std::string source_path(path);
  // A non-empty source path in the stored metadata takes precedence over `path`.
  if (auto it = canonical.Metadata.find(std::string(kMetaSourcePath));
      it != canonical.Metadata.end() && !it->second.empty()) {
    source_path = it->second;
  }
  // The byte count of the raw snapshot goes where WalkDatabase passes its parse offset.
  ParsedSession parsed = TRY(internal::ParseSession(
      source_path, static_cast<int64_t>(snapshot.Raw.size()), rows, completed));
  // Set after ParseSession, so it replaces an entry that the parse may have put under this key.
  parsed.Session.Metadata["snapshot_parser_version"] = snapshot.ParserVersion;
  return parsed;
}

}  // namespace strovia::parsers::conductor
