// The native payload of a legacy session (its records as read, by path
// relative to the storage root), its strict reading and checks, and the
// replay that writes the records back as a storage tree and parses it.
#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/parsers/opencodelegacy/internal.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers::opencodelegacy {
namespace internal {

namespace fp = base::filepath;

// The keys here and those written by WriteRecord have to stay the same, since a payload written
// there is decoded through this table. The embedded key may be left out, and its absence means
// false.
constexpr auto JsonFields(const nativeRecord*) {
  return std::tuple{json::Field{"id", &nativeRecord::id},
                    json::Field{"relative_path", &nativeRecord::relativePath},
                    json::Field{"embedded", &nativeRecord::embedded, json::kOmitEmpty},
                    json::Field{"data", &nativeRecord::data}};
}
constexpr auto JsonFields(const nativeMessage*) {
  return std::tuple{json::Field{"record", &nativeMessage::record},
                    json::Field{"parts", &nativeMessage::parts}};
}
// Has to match encodeNativeSnapshot key for key. Only the project may be missing, which is the
// normal case for the project layout.
constexpr auto JsonFields(const nativeSnapshot*) {
  return std::tuple{json::Field{"storage_layout", &nativeSnapshot::storageLayout},
                    json::Field{"source_session_id", &nativeSnapshot::sourceSessionID},
                    json::Field{"source_project_id", &nativeSnapshot::sourceProjectID},
                    json::Field{"session", &nativeSnapshot::session},
                    json::Field{"project", &nativeSnapshot::project, json::kOmitEmpty},
                    json::Field{"messages", &nativeSnapshot::messages}};
}
// The owner is no part of the payload; decodeNativeSnapshot sets it once decoding has succeeded.
constexpr auto JsonLeftOut(const nativeSnapshot*) {
  return json::LeftOut{"the document the records' values view into", &nativeSnapshot::owner};
}

namespace {

// Data that is not an object is written as an empty one, so a payload from here always has the
// data member that validateNativeSnapshot requires. The embedded key appears only when true.
void WriteRecord(json::Writer& w, const nativeRecord& r) {
  w.BeginObject();
  w.Key("id");
  w.String(r.id);
  w.Key("relative_path");
  w.String(r.relativePath);
  if (r.embedded) {
    w.Key("embedded");
    w.Bool(true);
  }
  w.Key("data");
  if (r.data.IsObject()) {
    w.WriteValue(r.data);
  } else {
    w.BeginObject();
    w.EndObject();
  }
  w.EndObject();
}

// A data member must be an object; null reads as absent.
base::Status CheckData(nativeRecord& r) {
  // Null is replaced by a default value so that present() fails later, and validateNativeSnapshot
  // can report the record's data as required.
  if (r.data.IsNull()) {
    r.data = json::Value();
    return base::Ok();
  }
  if (r.data.IsObject()) return base::Ok();
  return base::Fail(json::WrapField(json::TypeMismatch(r.data, "object"), "data"));
}

// Looks only at the type of each record's data. Ids and paths are left to validateNativeSnapshot,
// which runs on the result.
base::Status CheckAllData(nativeSnapshot& native) {
  TRY(CheckData(native.session));
  if (native.project) TRY(CheckData(*native.project));
  for (nativeMessage& m : native.messages) {
    TRY(CheckData(m.record));
    for (nativeRecord& p : m.parts) TRY(CheckData(p));
  }
  return base::Ok();
}

bool IsLayout(std::string_view layout) {
  return layout == kCentralLayout || layout == kProjectLayout;
}

// The path must equal the one derived from the ids, not merely lie within the root. That keeps
// every record where the reader will look for it during the replay.
base::Status ValidateRecordPath(const nativeRecord& record, const std::string& expected,
                                bool is_part) {
  std::string cleaned = TRY(validateRelativePath(record.relativePath));
  if (cleaned != expected) {
    return base::Fail(base::Errorf("relative path {} does not match expected {}",
                                   base::Quote(record.relativePath), base::Quote(expected)));
  }
  // Only a part can live inside another record's file, so a session, project or message that
  // carries the marker is refused.
  if (!is_part && record.embedded)
    return base::Fail(base::NewError("embedded marker does not match record path"));
  return base::Ok();
}

// Used for faults in the payload itself. Failures to create or write replay files are returned as
// plain errors, so callers can tell bad data from a failing disk.
base::Error MalformedReplay(std::string_view path, std::string_view message) {
  return MalformedErrorf("parse legacy OpenCode source snapshot {}: {}", snapshotLabel(path),
                         message);
}

// Picks the path the replayed session will report as its source: the one recorded in the metadata,
// then the snapshot's own path, then the recorded raw path. Blank text counts as missing in the
// first two.
std::string SnapshotProvenance(std::string_view path, const DecodedSourceSnapshot& snapshot) {
  const schema::StringMap& metadata = snapshot.Parsed.Session.Metadata;
  if (auto it = metadata.find("source_path"); it != metadata.end()) {
    std::string_view source = base::TrimSpace(it->second);
    if (!source.empty()) return std::string(source);
  }
  std::string_view trimmed = base::TrimSpace(path);
  if (!trimmed.empty()) return std::string(trimmed);
  return snapshot.Parsed.RawPath;
}

// Checks the path again at the moment of writing, so that no record is written on the strength of
// an earlier check alone. Parent directories are created on demand, which spares callers from
// preparing the layout.
base::Status WriteRecordFile(const std::string& root, const nativeRecord& record) {
  std::string target = TRY(secureMaterializedPath(root, record.relativePath));
  if (base::Status made = base::MkdirAll(fp::Dir(target), base::kPrivateDirMode); !made) {
    return base::Fail(base::Wrap(made.error(), "create legacy OpenCode replay directory"));
  }
  std::string text;
  // The layout of the text is free, because the file is only parsed again. Its size does not
  // matter either, as finalizeReplay overwrites the offset taken from it.
  json::Writer w(text, json::WriteOptions{.indent = true, .trailing_newline = true});
  w.WriteValue(record.data);
  if (base::Status done = w.Finish(); !done) {
    return base::Fail(base::Wrap(done.error(), "encode legacy OpenCode replay record"));
  }
  if (base::Status written = base::WriteFile(target, text, base::kPrivateFileMode); !written) {
    return base::Fail(base::Wrap(written.error(), "write legacy OpenCode replay record"));
  }
  return base::Ok();
}

}  // namespace

// Error texts name only the last part of the path: /tmp/x/a.json becomes a.json, and a blank path
// becomes the word snapshot.
std::string snapshotLabel(std::string_view path) {
  std::string name = fp::Base(base::TrimSpace(path));
  return name.empty() || name == "." ? "snapshot" : name;
}

// An id becomes one component of a file name, so separators, dot names, NUL and outer white space
// are refused. White space inside the id is allowed.
base::Status validateEntityID(std::string_view kind, std::string_view id) {
  // The length of 4 is needed because the set contains a NUL; without it the view would end there
  // and NUL would not be searched for.
  if (id.empty() || base::TrimSpace(id) != id || id == "." || id == ".." ||
      id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid {} id", kind));
  }
  return base::Ok();
}

// The path must already be in its clean form, so the returned text equals the input on success.
base::Result<std::string> validateRelativePath(std::string_view path) {
  if (base::TrimSpace(path).empty() || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return base::Fail(base::NewError("invalid relative path"));
  }
  if (path.starts_with("/"))
    return base::Fail(base::NewError("absolute source path is not allowed"));
  std::string cleaned = fp::Clean(path);
  // Comparing with the cleaned form catches what the prefix tests miss: message/../x.json cleans
  // to x.json, which looks harmless but differs from the input. A doubled slash is refused in the
  // same way.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned != path) {
    return base::Fail(base::NewError("source path traversal is not allowed"));
  }
  return cleaned;
}

// After the join, the result is expressed relative to the root again, and anything that leads
// upwards is refused. With root /t/storage, message/s1/m1.json gives
// /t/storage/message/s1/m1.json. Writing and reading both use this function, so they agree on the
// place.
base::Result<std::string> secureMaterializedPath(const std::string& root,
                                                 std::string_view relative) {
  std::string cleaned = TRY(validateRelativePath(relative));
  std::string joined = fp::Join(root, cleaned);
  base::Result<std::string> back = fp::Rel(root, joined);
  if (!back || *back == ".." || back->starts_with("../")) {
    return base::Fail(base::NewError("source path escapes replay directory"));
  }
  return joined;
}

// The result is relative to the storage root. In the project layout it lacks the project id,
// because that directory lies above the root and replayStorageRoot supplies it.
std::string expectedSessionRelativePath(std::string_view layout, std::string_view project_id,
                                        std::string_view session_id) {
  if (layout == kProjectLayout) return fmt::format("session/info/{}.json", session_id);
  return fmt::format("session/{}/{}.json", project_id, session_id);
}

// Mirrors messageDirectory. If the two drift apart, a replay writes messages where ReadMessages
// does not look, and they vanish without an error.
std::string expectedMessageRelativePath(std::string_view layout, std::string_view session_id,
                                        std::string_view message_id) {
  if (layout == kProjectLayout)
    return fmt::format("session/message/{}/{}.json", session_id, message_id);
  return fmt::format("message/{}/{}.json", session_id, message_id);
}

// Mirrors partDirectory. The session id matters only in the project layout; the central one has no
// place for it.
std::string expectedPartRelativePath(std::string_view layout, std::string_view session_id,
                                     std::string_view message_id, std::string_view part_id) {
  if (layout == kProjectLayout)
    return fmt::format("session/part/{}/{}/{}.json", session_id, message_id, part_id);
  return fmt::format("part/{}/{}.json", message_id, part_id);
}

// Rebuilds the directories above the root that resolveLayout inspects. Without project and the id
// above storage, a session under info would be read as a central session of a project called info.
std::string replayStorageRoot(const std::string& directory, std::string_view layout,
                              std::string_view project_id) {
  if (layout == kProjectLayout) return fp::Join(directory, "project", project_id, "storage");
  return fp::Join(directory, "storage");
}

// The records built here hold values that view into the callers' documents, and the owner stays
// unset. This works because everything is encoded to text before the function returns; native must
// not be kept beyond it.
base::Status attachSourceSnapshot(ParsedSession& parsed, const resolvedLayout& layout,
                                  const Data& session, const Data& project,
                                  const std::vector<sourceMessage>& messages) {
  nativeSnapshot native;
  native.storageLayout = layout.layout;
  native.sourceSessionID = layout.sessionID;
  native.sourceProjectID = layout.projectID;
  native.session = {layout.sessionID, relativeSourcePath(layout.storageRoot, layout.sessionPath),
                    false, session.object};
  // A missing project and a project file holding an empty object look the same here, and neither
  // gets a record. A replay loses nothing by it, since ReadProject returns an empty object when
  // the file is absent.
  if (project.object.IsObject() && !project.object.empty()) {
    native.project = nativeRecord{
        layout.projectID,
        relativeSourcePath(layout.storageRoot,
                           fp::Join(layout.storageRoot, "project", layout.projectID + ".json")),
        false, project.object};
  }
  // Sorts pointers, so the caller's list stays untouched and no message is copied. ReadMessages
  // already delivers this order; sorting again makes the payload independent of how the list was
  // built.
  std::vector<const sourceMessage*> ordered;
  for (const sourceMessage& m : messages) ordered.push_back(&m);
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const sourceMessage* a, const sourceMessage* b) { return messageBefore(*a, *b); });
  for (const sourceMessage* m : ordered) {
    nativeMessage out;
    out.record = {m->id, relativeSourcePath(layout.storageRoot, m->path), false, m->data.object};
    std::vector<const sourcePart*> parts;
    for (const sourcePart& p : m->parts) parts.push_back(&p);
    std::stable_sort(parts.begin(), parts.end(),
                     [](const sourcePart* a, const sourcePart* b) { return a->id < b->id; });
    std::string message_path = fp::Clean(m->path);
    // A part whose path is that of its message came out of the message's own data, and this
    // comparison turns that into the embedded flag. Both sides are cleaned, so a difference in
    // spelling does not matter.
    for (const sourcePart* p : parts) {
      out.parts.push_back({p->id, relativeSourcePath(layout.storageRoot, p->path),
                           fp::Clean(p->path) == message_path, p->data.object});
    }
    native.messages.push_back(std::move(out));
  }
  std::string text = TRY(encodeNativeSnapshot(native));
  SourceSnapshot snapshot = TRY(EncodeSourceSnapshot(text, parsed));
  // Stored only after the encoder has read parsed, so a failure before this leaves the field as it
  // was.
  parsed.SourceSnapshot = std::make_shared<const SourceSnapshot>(std::move(snapshot));
  return base::Ok();
}

// The arrays for messages and parts are written even when empty, while a missing project leaves
// its key out. Trouble met by the writer is picked up once, at the final Finish.
base::Result<std::string> encodeNativeSnapshot(const nativeSnapshot& native) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("storage_layout");
  w.String(native.storageLayout);
  w.Key("source_session_id");
  w.String(native.sourceSessionID);
  w.Key("source_project_id");
  w.String(native.sourceProjectID);
  w.Key("session");
  WriteRecord(w, native.session);
  if (native.project) {
    w.Key("project");
    WriteRecord(w, *native.project);
  }
  w.Key("messages");
  w.BeginArray();
  for (const nativeMessage& m : native.messages) {
    w.BeginObject();
    w.Key("record");
    WriteRecord(w, m.record);
    w.Key("parts");
    w.BeginArray();
    for (const nativeRecord& p : m.parts) WriteRecord(w, p);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  TRY(w.Finish());
  return out;
}

// Checks shape only: one JSON value, known fields, data of the right type. Whether ids and paths
// fit together is for validateNativeSnapshot, which has to run before the result is written
// anywhere.
base::Result<nativeSnapshot> decodeNativeSnapshot(std::string_view payload) {
  if (base::TrimSpace(payload).empty())
    return base::Fail(base::NewError("missing source-native payload"));
  std::string_view first = opencode::firstJSONValue(payload);
  auto doc = std::make_shared<json::Document>();
  nativeSnapshot native;
  // The status carries the first failure through the steps that follow, each of which runs only
  // while it is good. All of them then share one wrapped error.
  base::Status decoded = doc->Parse(first);
  if (decoded)
    decoded = json::DecodeValue(doc->root(), native, json::DecodeOptions{.strict = true});
  // A null at the top level is not reported as a type mismatch here.
  if (decoded && !doc->root().IsObject() && !doc->root().IsNull()) {
    decoded = base::Fail(json::TypeMismatch(doc->root(), "object"));
  }
  if (decoded) decoded = CheckAllData(native);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode source-native payload"));
  constexpr std::string_view kMultiple = "source-native payload contains multiple JSON values";
  // Trailing content fails in two ways. A second JSON value returns its own message as it is,
  // while other leftovers are wrapped as a decoding error.
  if (base::Status rest = opencode::checkTrailingJSON(payload, first, kMultiple); !rest) {
    if (base::Is(rest.error(), opencode::ErrMultipleJSONValues)) return base::Fail(rest.error());
    return base::Fail(base::Wrap(rest.error(), "decode trailing source-native payload"));
  }
  // The records' values view into this document. Unless it is handed to the result, they would be
  // left dangling when the function returns.
  native.owner = std::move(doc);
  return native;
}

// Enforces what the replay relies on: every record has data, lies exactly where the reader looks
// for it, and shares its file with no other record, embedded parts aside. It stops at the first
// violation and names the message or part by its zero-based position.
base::Status validateNativeSnapshot(const nativeSnapshot& n) {
  if (!IsLayout(n.storageLayout)) {
    return base::Fail(base::Errorf("unsupported storage layout {}", base::Quote(n.storageLayout)));
  }
  // The ids have to be checked before the expected paths are built from them, since an id with a
  // slash would change the shape of the path.
  TRY(validateEntityID("session", n.sourceSessionID));
  TRY(validateEntityID("project", n.sourceProjectID));
  if (n.session.id != n.sourceSessionID) {
    return base::Fail(base::NewError("session record id does not match source session id"));
  }
  if (!n.session.data.present())
    return base::Fail(base::NewError("session record data is required"));
  std::string session_expected =
      expectedSessionRelativePath(n.storageLayout, n.sourceProjectID, n.sourceSessionID);
  // A session-info file is recognised whatever the letter case of its
  // extension, so its record may name it so.
  if (std::string_view written = n.session.relativePath;
      written.size() >= 5 && base::EqualFold(written.substr(written.size() - 5), ".json")) {
    // For an expected session/p1/S1.json and a record ending in .JSON, the expected path becomes
    // session/p1/S1.JSON. The expected text always ends in those five characters, so the
    // replacement cannot run short; the rest of the path still has to match exactly.
    session_expected.replace(session_expected.size() - 5, 5, written.substr(written.size() - 5));
  }
  if (base::Status s = ValidateRecordPath(n.session, session_expected, false); !s) {
    return base::Fail(base::Wrap(s.error(), "session record"));
  }
  // Collects the path of each file the replay will write, so that no record overwrites another.
  // Embedded parts are not entered, because they share their message's path by design.
  std::set<std::string> used{fp::Clean(n.session.relativePath)};
  if (n.project) {
    // ReadProject never opens a project file in the project layout, so a record for one could not
    // have come from reading such a session.
    if (n.storageLayout != kCentralLayout) {
      return base::Fail(base::NewError("project record is not valid for project-local layout"));
    }
    if (n.project->id != n.sourceProjectID || !n.project->data.present()) {
      return base::Fail(base::NewError("project record does not match source project id"));
    }
    if (base::Status s = ValidateRecordPath(
            *n.project, fmt::format("project/{}.json", n.sourceProjectID), false);
        !s) {
      return base::Fail(base::Wrap(s.error(), "project record"));
    }
    used.insert(fp::Clean(n.project->relativePath));
  }
  std::set<std::string> message_ids;
  for (size_t i = 0; i < n.messages.size(); ++i) {
    const nativeMessage& m = n.messages[i];
    if (base::Status s = validateEntityID("message", m.record.id); !s) {
      return base::Fail(base::Wrapf(s.error(), "message {}", i));
    }
    // A repeated id would also mean a repeated path, as the path follows from the id. Testing it
    // first gives the clearer message.
    if (!message_ids.insert(m.record.id).second) {
      return base::Fail(base::Errorf("message {} duplicates id {}", i, base::Quote(m.record.id)));
    }
    if (!m.record.data.present()) return base::Fail(base::Errorf("message {} data is required", i));
    std::string expected =
        expectedMessageRelativePath(n.storageLayout, n.sourceSessionID, m.record.id);
    if (base::Status s = ValidateRecordPath(m.record, expected, false); !s) {
      return base::Fail(base::Wrapf(s.error(), "message {}", i));
    }
    if (!used.insert(fp::Clean(m.record.relativePath)).second) {
      return base::Fail(base::Errorf("message {} duplicates relative path", i));
    }
    // Starts afresh for every message, so the same part id may occur under two messages.
    std::set<std::string> part_ids;
    for (size_t j = 0; j < m.parts.size(); ++j) {
      const nativeRecord& p = m.parts[j];
      if (base::Status s = validateEntityID("part", p.id); !s) {
        return base::Fail(base::Wrapf(s.error(), "message {} part {}", i, j));
      }
      if (!part_ids.insert(p.id).second) {
        return base::Fail(
            base::Errorf("message {} part {} duplicates id {}", i, j, base::Quote(p.id)));
      }
      if (!p.data.present())
        return base::Fail(base::Errorf("message {} part {} data is required", i, j));
      // An embedded part has to name its message's file, and a separate part the file derived from
      // its own id. A wrong marker therefore fails the path comparison.
      std::string part_expected =
          p.embedded
              ? fp::Clean(m.record.relativePath)
              : expectedPartRelativePath(n.storageLayout, n.sourceSessionID, m.record.id, p.id);
      if (base::Status s = ValidateRecordPath(p, part_expected, true); !s) {
        return base::Fail(base::Wrapf(s.error(), "message {} part {}", i, j));
      }
      if (!p.embedded && !used.insert(fp::Clean(p.relativePath)).second) {
        return base::Fail(base::Errorf("message {} part {} duplicates relative path", i, j));
      }
    }
  }
  return base::Ok();
}

// Expects a snapshot that has passed validateNativeSnapshot. A failure stops at once and leaves
// the files written so far in place.
base::Status materializeNativeSnapshot(const std::string& root, const nativeSnapshot& native) {
  TRY(WriteRecordFile(root, native.session));
  if (native.project) TRY(WriteRecordFile(root, *native.project));
  for (const nativeMessage& m : native.messages) {
    TRY(WriteRecordFile(root, m.record));
    // Writing an embedded part would replace the message's file with the part, since both carry
    // the same path. The reader gets it back through embeddedParts, provided no part file exists
    // for that message.
    for (const nativeRecord& p : m.parts) {
      // An embedded part lives inside its message's data.
      if (!p.embedded) TRY(WriteRecordFile(root, p));
    }
  }
  return base::Ok();
}

// Replaces what the replay learned from its temporary directory with the facts of the snapshot:
// path, offset and recorded versions. The session must not keep a path that only existed during
// the replay.
base::Status finalizeReplay(const nativeSnapshot& native, ParsedSession& parsed,
                            std::string_view snapshot_parser_version, const std::string& provenance,
                            std::string_view snapshot_path, int64_t parse_offset) {
  parsed.RawPath = provenance;
  parsed.ParserVersion = std::string(kParserVersion);
  parsed.ParseOffset = parse_offset;
  schema::StringMap& metadata = parsed.Session.Metadata;
  metadata["source_path"] = provenance;
  metadata["parser_version"] = std::string(kParserVersion);
  // A blank path adds no entry, whereas a blank version below is recorded as unknown.
  if (std::string_view path = base::TrimSpace(snapshot_path); !path.empty()) {
    metadata["snapshot_path"] = std::string(path);
  }
  std::string_view version = base::TrimSpace(snapshot_parser_version);
  metadata["snapshot_parser_version"] =
      version.empty() ? std::string("unknown") : std::string(version);

  // ParseSessionFile has already attached a snapshot, but it was encoded while the record still
  // held the temporary path. This one is made from the corrected record and the records first
  // decoded, so it has to follow the changes above.
  base::Result<std::string> text = encodeNativeSnapshot(native);
  // A failed encoding is carried over as a failed snapshot, so the single check below covers both
  // steps.
  base::Result<SourceSnapshot> snapshot =
      text ? EncodeSourceSnapshot(*text, parsed)
           : base::Result<SourceSnapshot>(base::Fail(text.error()));
  if (!snapshot)
    return base::Fail(base::Wrap(snapshot.error(), "encode replayed legacy OpenCode snapshot"));
  parsed.SourceSnapshot = std::make_shared<const SourceSnapshot>(std::move(*snapshot));
  return base::Ok();
}

// Gets the records back out of an encoded session: it parses the envelope and passes the raw text
// of its source member to decodeNativeSnapshot. The result is decoded but not validated.
base::Result<nativeSnapshot> nativeFromEncodedSnapshot(const ParsedSession& parsed) {
  if (parsed.SourceSnapshot == nullptr || parsed.SourceSnapshot->Data.empty()) {
    return base::Fail(base::NewError("replayed legacy OpenCode parser did not produce a snapshot"));
  }
  base::Result<json::Document> envelope = json::Parse(parsed.SourceSnapshot->Data);
  if (!envelope)
    return base::Fail(base::Wrap(envelope.error(), "decode replayed legacy OpenCode snapshot"));
  json::Value root = envelope->root();
  if (!root.IsObject()) {
    return base::Fail(
        base::Wrap(json::TypeMismatch(root, "object"), "decode replayed legacy OpenCode snapshot"));
  }
  return decodeNativeSnapshot(root.Find("source").RawText());
}

}  // namespace internal

using namespace internal;

// Writes the snapshot's records into a temporary storage tree and runs the ordinary file parser
// over it, so replayed and live sessions go through the same code. Nothing is written until the
// payload has been decoded and validated, and faults found up to then are reported as malformed.
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options) {
  if (snapshot.SourceType != schema::kSourceOpenCode) {
    return base::Fail(MalformedReplay(path, "snapshot source type is not opencode"));
  }
  base::Result<nativeSnapshot> native = decodeNativeSnapshot(snapshot.Source);
  if (!native) return base::Fail(MalformedReplay(path, native.error().message()));
  if (base::Status valid = validateNativeSnapshot(*native); !valid) {
    return base::Fail(MalformedReplay(path, valid.error().message()));
  }

  // The directory object has to live until ParseSessionFile has finished, because the files are
  // read from it.
  base::Result<ScopedTempDir> dir = ScopedTempDir::Create("strovia-opencode-legacy-replay-");
  if (!dir) return base::Fail(base::Wrap(dir.error(), "create legacy OpenCode replay directory"));
  std::string root = replayStorageRoot(dir->path(), native->storageLayout, native->sourceProjectID);
  TRY(materializeNativeSnapshot(root, *native));
  crashhook::Maybe("opencodelegacy.replay.after_materialize");
  // Repeats the computation WriteRecordFile used for the session record, so the parser opens the
  // very file written above.
  base::Result<std::string> session_path =
      secureMaterializedPath(root, native->session.relativePath);
  if (!session_path) return base::Fail(MalformedReplay(path, session_path.error().message()));

  // Identity follows from the file names, so the session gets the same id as when it was first
  // read. The account, machine and sequence bases come from this call's options.
  ParsedSession parsed = TRY(ParseSessionFile(*session_path, options));
  // The offset describes the snapshot, not the rewritten session file: the size of the raw text if
  // there is any, otherwise that of the source payload.
  int64_t offset =
      static_cast<int64_t>(snapshot.Raw.empty() ? snapshot.Source.size() : snapshot.Raw.size());
  TRY(finalizeReplay(*native, parsed, snapshot.ParserVersion, SnapshotProvenance(path, snapshot),
                     path, offset));
  return parsed;
}

}  // namespace strovia::parsers::opencodelegacy
