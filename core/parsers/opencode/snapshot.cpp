// The source-native payload of an OpenCode session (its own rows) and its
// replay without the database.
#include <algorithm>
#include <memory>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/row_json.h"
#include "core/parsers/opencode/internal.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers::opencode {
namespace internal {
namespace {

// Data that is not an object is written as {}, because restoreNativeSnapshot rejects a row whose
// data is null or absent. A row with unusable data therefore still replays, with no fields.
void WriteData(json::Writer& w, const Data& data) {
  if (data.object.IsObject()) {
    w.WriteValue(data.object);
  } else {
    w.BeginObject();
    w.EndObject();
  }
}

// The keys must match the names in JsonFields for nativeLegacyPart, which reads them back.
// Renaming one means changing both places, and payloads already stored would still hold the old
// name.
void WritePart(json::Writer& w, const sourcePart& p) {
  w.BeginObject();
  w.Key("id");
  w.String(p.id);
  w.Key("message_id");
  w.String(p.messageID);
  w.Key("session_id");
  w.String(p.sessionID);
  w.Key("time_created");
  w.Int(unixMillis(p.createdAt));
  w.Key("time_updated");
  w.Int(unixMillis(p.updatedAt));
  w.Key("data");
  WriteData(w, p.data);
  w.EndObject();
}

// Writes one legacy message with its parts nested inside, although the two are kept in separate
// lists in databaseRows. restoreNativeSnapshot splits them apart again.
void WriteMessage(json::Writer& w, const sourceMessage& m, const databaseRows& rows) {
  std::vector<sourcePart> parts = rows.PartsOf(m.id);
  // Messages without part rows take the parts embedded in the message itself, so after a replay
  // those arrive as ordinary part rows.
  if (parts.empty()) parts = embeddedParts(m);
  // Sorts a local copy, leaving the loaded rows untouched. Restoring sorts by the same key, so the
  // parts keep one order through a round trip.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const sourcePart& a, const sourcePart& b) { return a.id < b.id; });
  w.BeginObject();
  w.Key("id");
  w.String(m.id);
  w.Key("session_id");
  w.String(m.sessionID);
  w.Key("time_created");
  w.Int(unixMillis(m.createdAt));
  w.Key("time_updated");
  w.Int(unixMillis(m.updatedAt));
  w.Key("data");
  WriteData(w, m.data);
  w.Key("parts");
  w.BeginArray();
  for (const sourcePart& p : parts) WritePart(w, p);
  w.EndArray();
  w.EndObject();
}

// Field names pair with JsonFields for nativeSessionMessage. The sequence is written as well as
// the times because restoring sorts by it first.
void WriteSessionMessage(json::Writer& w, const sourceSessionMessage& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.id);
  w.Key("session_id");
  w.String(m.sessionID);
  w.Key("type");
  w.String(m.typeName);
  w.Key("seq");
  w.Int(m.seq);
  w.Key("time_created");
  w.Int(unixMillis(m.createdAt));
  w.Key("time_updated");
  w.Int(unixMillis(m.updatedAt));
  w.Key("data");
  WriteData(w, m.data);
  w.EndObject();
}

}  // namespace

// A zero time is written as 0, so an unset timestamp has a fixed form in the payload.
int64_t unixMillis(const base::Time& t) {
  if (t.IsZero()) return 0;
  // Floor division: an instant before the epoch still drops its finer part.
  int64_t sec = t.UnixSeconds();
  // Example: 1.5 ms before the epoch is second -1 plus 998500000 ns. That gives 998 here and -1000
  // + 998 = -2 in the result, where truncating toward zero would give -1.
  int64_t ms = t.Nanosecond() / 1000000;
  if (sec > INT64_MAX / 1000 || sec < INT64_MIN / 1000 + 1) return t.UnixMilliseconds();
  return sec * 1000 + ms;
}

// Encodes the session's own rows as JSON and hangs the result on parsed. SourceSessionID must be
// set beforehand, since it selects which messages are written. ParseSourceSnapshot calls this too,
// so a replayed session carries a snapshot again.
base::Status attachSourceSnapshot(ParsedSession& parsed, const dbwalk::Row& row,
                                  const databaseRows& rows) {
  const std::string& id = parsed.Session.SourceSessionID;
  std::string payload;
  json::Writer w(payload);
  w.BeginObject();
  w.Key("session_row");
  // Restoring applies the same WithBytesAsText conversion, so byte columns are handled as text on
  // both sides.
  dbwalk::WriteRow(w, row.WithBytesAsText());
  std::string worktree;
  if (auto it = rows.projects.find(stringValue(row.Get("project_id"))); it != rows.projects.end()) {
    worktree = it->second;
  }
  // An empty worktree is left out; on decoding, the field then keeps its default empty string.
  if (!worktree.empty()) {
    w.Key("project_worktree");
    w.String(worktree);
  }
  // Legacy messages take precedence: if the session has even one, its session-message rows are not
  // written. The payload thus holds at most one of the two lists, a rule restoreNativeSnapshot
  // enforces.
  const std::vector<sourceMessage>& messages = rows.MessagesOf(id);
  if (!messages.empty()) {
    w.Key("legacy_messages");
    w.BeginArray();
    for (const sourceMessage& m : messages) WriteMessage(w, m, rows);
    w.EndArray();
    w.Key("transcript_source");
    w.String("message_part");
  } else {
    const std::vector<sourceSessionMessage>& session_messages = rows.SessionMessagesOf(id);
    if (!session_messages.empty()) {
      w.Key("session_messages");
      w.BeginArray();
      for (const sourceSessionMessage& m : session_messages) WriteSessionMessage(w, m);
      w.EndArray();
    }
    // Also written when neither list has rows. Restoring accepts an empty session_message payload
    // but rejects an empty message_part one, so a session without messages has to take this label.
    w.Key("transcript_source");
    w.String("session_message");
  }
  w.EndObject();
  // Finish runs after the outermost object is closed and before payload is used, so a writing
  // error stops here and nothing is attached.
  base::Status written = w.Finish();
  if (!written) return base::Fail(base::Wrap(written.error(), "encode source-native snapshot"));
  SourceSnapshot snapshot = TRY(EncodeSourceSnapshot(payload, parsed));
  parsed.SourceSnapshot = std::make_shared<const SourceSnapshot>(std::move(snapshot));
  return base::Ok();
}

}  // namespace internal

namespace {

// Decoded form of what WritePart produces. Times are epoch milliseconds, and data refers into the
// parsed document, so it is usable only while that document lives.
struct nativeLegacyPart {
  std::string id;
  std::string message_id;
  std::string session_id;
  int64_t time_created = 0;
  int64_t time_updated = 0;
  json::Value data;
};
// The unnamed pointer parameter only selects the overload for a type; its value is not read. A
// field missing from this tuple would not be decoded into the struct.
constexpr auto JsonFields(const nativeLegacyPart*) {
  using P = nativeLegacyPart;
  return std::tuple{json::Field{"id", &P::id},
                    json::Field{"message_id", &P::message_id},
                    json::Field{"session_id", &P::session_id},
                    json::Field{"time_created", &P::time_created},
                    json::Field{"time_updated", &P::time_updated},
                    json::Field{"data", &P::data}};
}

// Parts are nested under their message here, and each also repeats the message id, which restoring
// checks against this one.
struct nativeLegacyMessage {
  std::string id;
  std::string session_id;
  int64_t time_created = 0;
  int64_t time_updated = 0;
  json::Value data;
  std::vector<nativeLegacyPart> parts;
};
constexpr auto JsonFields(const nativeLegacyMessage*) {
  using M = nativeLegacyMessage;
  return std::tuple{json::Field{"id", &M::id},
                    json::Field{"session_id", &M::session_id},
                    json::Field{"time_created", &M::time_created},
                    json::Field{"time_updated", &M::time_updated},
                    json::Field{"data", &M::data},
                    json::Field{"parts", &M::parts}};
}

// The type is kept as written in the payload and is lowered only when the row is restored.
struct nativeSessionMessage {
  std::string id;
  std::string session_id;
  std::string type;
  int64_t seq = 0;
  int64_t time_created = 0;
  int64_t time_updated = 0;
  json::Value data;
};
constexpr auto JsonFields(const nativeSessionMessage*) {
  using S = nativeSessionMessage;
  return std::tuple{json::Field{"id", &S::id},
                    json::Field{"session_id", &S::session_id},
                    json::Field{"type", &S::type},
                    json::Field{"seq", &S::seq},
                    json::Field{"time_created", &S::time_created},
                    json::Field{"time_updated", &S::time_updated},
                    json::Field{"data", &S::data}};
}

// The two message lists are alternatives, and transcript_source says which applies. Decoding fills
// whatever is present; the check that they are not mixed comes later, in restoreNativeSnapshot.
struct nativeSourceSnapshot {
  json::Value session_row;
  std::string project_worktree;
  std::vector<nativeLegacyMessage> legacy_messages;
  std::vector<nativeSessionMessage> session_messages;
  std::string transcript_source;
};
constexpr auto JsonFields(const nativeSourceSnapshot*) {
  using N = nativeSourceSnapshot;
  return std::tuple{json::Field{"session_row", &N::session_row},
                    json::Field{"project_worktree", &N::project_worktree},
                    json::Field{"legacy_messages", &N::legacy_messages},
                    json::Field{"session_messages", &N::session_messages},
                    json::Field{"transcript_source", &N::transcript_source}};
}

// The decoded payload with the document its values point into.
struct DecodedPayload {
  // Shared, not unique, because DataOf hands a copy of this pointer to each restored row, which
  // keeps the document alive after this struct is gone.
  std::shared_ptr<const json::Document> doc;
  nativeSourceSnapshot payload;
};

bool NullOrAbsent(const json::Value& v) { return !v.present() || v.IsNull(); }

// Null and absent values pass on purpose. This check is only about the wrong kind, such as an
// array or a string; whether a missing value is an error is decided in restoreNativeSnapshot,
// which can name the row.
base::Status RequireObject(const json::Value& v, std::string_view key) {
  if (NullOrAbsent(v) || v.IsObject()) return base::Ok();
  return base::Fail(base::Errorf("decode field \"{}\": cannot decode JSON {} into an object", key,
                                 json::KindName(v.kind())));
}

// Parses the first JSON value, decodes it into the native structs, checks the kinds of the raw
// fields, and only then looks at what follows it. A bad field is therefore reported ahead of
// trailing content.
base::Result<DecodedPayload> decodeNativeSnapshot(std::string_view bytes) {
  std::string_view first = firstJSONValue(bytes);
  auto doc = std::make_shared<json::Document>();
  TRY(doc->Parse(first));
  DecodedPayload out;
  TRY(json::DecodeValue(doc->root(), out.payload, {.strict = true}));
  const nativeSourceSnapshot& p = out.payload;
  TRY(RequireObject(p.session_row, "session_row"));
  for (const nativeLegacyMessage& m : p.legacy_messages) {
    TRY(RequireObject(m.data, "data"));
    for (const nativeLegacyPart& part : m.parts) TRY(RequireObject(part.data, "data"));
  }
  for (const nativeSessionMessage& m : p.session_messages) TRY(RequireObject(m.data, "data"));
  TRY(checkTrailingJSON(bytes, first, "multiple source-native values"));
  // Moving the shared pointer does not move the document it owns, so the values already stored in
  // the payload keep pointing to the right place.
  out.doc = std::move(doc);
  return out;
}

Data DataOf(const DecodedPayload& decoded, const json::Value& v) { return Data{decoded.doc, v}; }

// The session row and the rows of its one session, checked to belong to it.
base::Result<internal::databaseRows> restoreNativeSnapshot(const DecodedPayload& decoded) {
  const nativeSourceSnapshot& p = decoded.payload;
  // An empty object {} counts as missing too, not just null or absent.
  if (NullOrAbsent(p.session_row) || p.session_row.empty())
    return base::Fail(base::NewError("missing session row"));
  internal::databaseRows rows;
  dbwalk::Row row = dbwalk::RowFromJSON(p.session_row).WithBytesAsText();
  std::string id = stringValue(row.Get("id"));
  if (id.empty()) return base::Fail(base::NewError("session row missing id"));
  std::string project_id = stringValue(row.Get("project_id"));
  // The entry is stored under an empty key when the row has no project id but a worktree was
  // recorded. attachSourceSnapshot looks it up by the same string, so the worktree survives
  // another round trip.
  if (!project_id.empty() || !p.project_worktree.empty())
    rows.projects[project_id] = p.project_worktree;
  // The list ends up with exactly this one session, which is why the caller can take front().
  rows.sessions.push_back(std::move(row));

  if (p.transcript_source == "session_message") {
    if (!p.legacy_messages.empty()) {
      return base::Fail(base::NewError("session_message payload also contains legacy rows"));
    }
    // Indexing creates the entry at once, even if no row follows; the erase after the sort undoes
    // that for an empty list.
    std::vector<sourceSessionMessage>& list = rows.sessionMessages[id];
    for (const nativeSessionMessage& m : p.session_messages) {
      if (m.id.empty() || m.type.empty())
        return base::Fail(base::NewError("session_message row missing id or type"));
      if (NullOrAbsent(m.data))
        return base::Fail(base::Errorf("session_message {} missing data", m.id));
      // Rows are filed under the session row's id, so one naming a different session, or none,
      // fails the whole restore and is not dropped quietly.
      if (m.session_id != id)
        return base::Fail(base::Errorf("session_message {} belongs to another session", m.id));
      // The type is lowered because normalizeSessionMessage compares it with lower-case names;
      // "User" would otherwise fall through to the unknown role.
      list.push_back(sourceSessionMessage{.id = m.id,
                                          .sessionID = m.session_id,
                                          .typeName = base::ToLower(m.type),
                                          .seq = m.seq,
                                          .createdAt = timestampMillis(m.time_created),
                                          .updatedAt = timestampMillis(m.time_updated),
                                          .data = DataOf(decoded, m.data)});
    }
    // Sequence decides first, then creation time, then id. Rows with sequences 2, 1, 2 and ids b,
    // a, c at equal times come out as a, b, c, whatever order the payload lists them in.
    std::stable_sort(list.begin(), list.end(),
                     [](const sourceSessionMessage& a, const sourceSessionMessage& b) {
                       if (a.seq != b.seq) return a.seq < b.seq;
                       if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
                       return a.id < b.id;
                     });
    if (list.empty()) rows.sessionMessages.erase(id);
  } else if (p.transcript_source == "message_part") {
    if (!p.session_messages.empty()) {
      return base::Fail(base::NewError("message_part payload also contains session_message rows"));
    }
    // The writer uses this label only when there is at least one legacy message, so an empty list
    // marks a malformed payload.
    if (p.legacy_messages.empty())
      return base::Fail(base::NewError("message_part payload has no messages"));
    std::vector<sourceMessage>& list = rows.messages[id];
    for (const nativeLegacyMessage& m : p.legacy_messages) {
      if (m.id.empty()) return base::Fail(base::NewError("legacy message missing id"));
      if (NullOrAbsent(m.data))
        return base::Fail(base::Errorf("legacy message {} missing data", m.id));
      if (m.session_id != id)
        return base::Fail(base::Errorf("legacy message {} belongs to another session", m.id));
      list.push_back(sourceMessage{.id = m.id,
                                   .sessionID = m.session_id,
                                   .createdAt = timestampMillis(m.time_created),
                                   .updatedAt = timestampMillis(m.time_updated),
                                   .data = DataOf(decoded, m.data)});
      // Parts are filed by message id, apart from the message list, so sorting the messages later
      // does not disturb them.
      std::vector<sourcePart>& parts = rows.parts[m.id];
      for (const nativeLegacyPart& part : m.parts) {
        // A part nested under one message but naming another is refused, since it is unclear which
        // message it belongs to.
        if (part.id.empty() || part.message_id != m.id) {
          return base::Fail(base::Errorf("legacy message {} has invalid part identity", m.id));
        }
        if (NullOrAbsent(part.data))
          return base::Fail(base::Errorf("legacy part {} missing data", part.id));
        // A part may leave its session id empty and then inherits the session row's id below.
        // Messages get no such allowance.
        if (!part.session_id.empty() && part.session_id != id) {
          return base::Fail(base::Errorf("legacy part {} belongs to another session", part.id));
        }
        parts.push_back(sourcePart{.id = part.id,
                                   .messageID = part.message_id,
                                   .sessionID = part.session_id.empty() ? id : part.session_id,
                                   .createdAt = timestampMillis(part.time_created),
                                   .updatedAt = timestampMillis(part.time_updated),
                                   .data = DataOf(decoded, part.data)});
      }
      std::stable_sort(parts.begin(), parts.end(),
                       [](const sourcePart& a, const sourcePart& b) { return a.id < b.id; });
    }
    // Legacy messages have no sequence number, so creation time orders them and the id settles
    // ties.
    std::stable_sort(list.begin(), list.end(), [](const sourceMessage& a, const sourceMessage& b) {
      if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
      return a.id < b.id;
    });
  } else {
    // An absent transcript_source decodes to an empty string and also ends here, so the label is
    // required.
    return base::Fail(
        base::Errorf("unknown transcript source {}", base::Quote(p.transcript_source)));
  }
  return rows;
}

// Picks the source path in order of preference: the path recorded in the session's metadata, then
// the caller's path, then the snapshot's RawPath. Blank values are skipped, so a recorded "  "
// gives way to the caller's path.
std::string sourceSnapshotProvenance(std::string_view path, const DecodedSourceSnapshot& snapshot) {
  const schema::StringMap& metadata = snapshot.Parsed.Session.Metadata;
  if (auto it = metadata.find(std::string(kMetaSourcePath)); it != metadata.end()) {
    std::string_view recorded = base::TrimSpace(it->second);
    if (!recorded.empty()) return std::string(recorded);
  }
  std::string_view given = base::TrimSpace(path);
  if (!given.empty()) return std::string(given);
  return snapshot.Parsed.RawPath;
}

}  // namespace

// Rebuilds a session from its stored rows: decode the payload, restore the rows, check identity,
// fill in options, then run buildSession on the result. Failures before the build are reported as
// malformed input, while an error from buildSession is passed on as it is.
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options) {
  // The label is used only in error texts; the path kept on the session comes from
  // sourceSnapshotProvenance.
  std::string label = base::filepath::Base(path);
  if (label.empty() || label == ".") label = "source snapshot";
  if (snapshot.SourceType != schema::kSourceOpenCode) {
    return base::Fail(MalformedErrorf("parse opencode snapshot {}: source type is {}", label,
                                      base::Quote(snapshot.SourceType)));
  }
  if (snapshot.Source.empty()) {
    return base::Fail(
        MalformedErrorf("parse opencode snapshot {}: missing source-native payload", label));
  }
  auto decoded = decodeNativeSnapshot(snapshot.Source);
  if (!decoded) {
    return base::Fail(MalformedErrorf("parse opencode snapshot {} source payload: {}", label,
                                      decoded.error().message()));
  }
  auto rows = restoreNativeSnapshot(*decoded);
  if (!rows)
    return base::Fail(
        MalformedErrorf("parse opencode snapshot {}: {}", label, rows.error().message()));
  const dbwalk::Row& row = rows->sessions.front();
  std::string id = stringValue(row.Get("id"));
  const schema::Session& canonical = snapshot.Parsed.Session;
  // The canonical session and the source row must name the same session, but an empty canonical id
  // is accepted and the row's id then stands.
  if (!canonical.SourceSessionID.empty() && canonical.SourceSessionID != id) {
    return base::Fail(MalformedErrorf(
        "parse opencode snapshot {}: canonical session id does not match source row", label));
  }

  std::string source_path = sourceSnapshotProvenance(path, snapshot);
  // Works on a copy, so the caller's options stay unchanged. Values the caller set win, and the
  // canonical session only fills the empty ones: a given Branch "dev" stays even if the snapshot
  // recorded "main".
  ParseOptions completed = options;
  auto fill = [](std::string& option, const std::string& from) {
    if (option.empty()) option = from;
  };
  fill(completed.AccountHint, canonical.AccountHint);
  fill(completed.MachineID, canonical.MachineID);
  fill(completed.ProjectPath, canonical.ProjectPath);
  fill(completed.RepoRemote, canonical.RepoRemote);
  fill(completed.Branch, canonical.Branch);
  // The offset is the size of the raw bytes, or of the source payload when there are no raw bytes.
  // Since an empty payload was refused above, it is above zero either way.
  int64_t offset = static_cast<int64_t>(snapshot.Raw.size());
  if (offset == 0) offset = static_cast<int64_t>(snapshot.Source.size());

  ParsedSession parsed = TRY(internal::buildSession(source_path, offset, row, *rows, completed));
  // The path and version entries are set before attaching, because the encoder is given parsed and
  // should see the finished session.
  parsed.RawPath = source_path;
  schema::StringMap& m = parsed.Session.Metadata;
  m[std::string(kMetaSourcePath)] = source_path;
  m[std::string(kMetaParserVersion)] = std::string(kParserVersion);
  std::string_view version = base::TrimSpace(snapshot.ParserVersion);
  // Keeps the version that wrote the snapshot next to the current parser's version, with "unknown"
  // for a blank one.
  m["snapshot_parser_version"] = version.empty() ? std::string("unknown") : std::string(version);
  base::Status attached = internal::attachSourceSnapshot(parsed, row, *rows);
  if (!attached)
    return base::Fail(
        base::Wrapf(attached.error(), "encode replayed opencode session {} snapshot", id));
  return parsed;
}

}  // namespace strovia::parsers::opencode
