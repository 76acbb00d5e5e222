/*
 * Writes a parsed session and its native payload as one JSON envelope, and reads such an envelope
 * back into a session. The JsonFields tables drive both directions, so a field changed there
 * changes the written bytes and the reading alike. Decoding first probes the format word alone,
 * then decodes the whole envelope and checks its identity fields; that split separates a foreign
 * file, which is no error, from a broken snapshot, which is.
 */
#include "core/parsers/snapshot.h"

#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/text.h"
#include "core/parsers/path.h"
#include "core/schema/json_schema.h"

namespace strovia::parsers {
namespace {

struct CanonicalSnapshot {
  schema::Session session;
  std::vector<schema::Message> messages;
  std::vector<schema::Event> events;
};

// Field order here is key order in the document, so moving an entry changes the bytes of the same
// session.
constexpr auto JsonFields(const CanonicalSnapshot*) {
  return std::tuple{
      json::Field{"session", &CanonicalSnapshot::session},
      json::Field{"messages", &CanonicalSnapshot::messages, json::kNullWhenEmpty},
      json::Field{"events", &CanonicalSnapshot::events, json::kNullWhenEmpty},
  };
}

struct SourceSnapshotEnvelope {
  std::string format;
  std::string source_type;
  std::string parser_version;
  CanonicalSnapshot canonical;
  // Raw text rather than a decoded value, so reading returns the payload's own bytes, number
  // spelling and escapes included.
  json::RawJSON source;
};

constexpr auto JsonFields(const SourceSnapshotEnvelope*) {
  return std::tuple{
      json::Field{"format", &SourceSnapshotEnvelope::format},
      json::Field{"source_type", &SourceSnapshotEnvelope::source_type},
      json::Field{"parser_version", &SourceSnapshotEnvelope::parser_version},
      json::Field{"canonical", &SourceSnapshotEnvelope::canonical},
      json::Field{"source", &SourceSnapshotEnvelope::source},
  };
}

// Only the format word, to tell a snapshot from any other JSON file.
struct FormatProbe {
  std::string format;
};

constexpr auto JsonFields(const FormatProbe*) {
  return std::tuple{json::Field{"format", &FormatProbe::format}};
}

}  // namespace

base::Result<SourceSnapshot> EncodeSourceSnapshot(std::string_view native_json,
                                                  const ParsedSession& parsed) {
  SourceSnapshotEnvelope envelope;
  // A blank payload becomes JSON null, which passes the validation below and keeps "source" a
  // valid value.
  if (base::TrimSpace(native_json).empty()) native_json = "null";
  // Checked before the envelope is built, so a bad payload gets its own error and is not mistaken
  // for a record that cannot be written.
  if (base::Status valid = json::Validate(native_json); !valid) {
    return base::Fail(base::Wrap(valid.error(), "encode source-native snapshot"));
  }
  envelope.format = std::string(kSourceSnapshotFormat);
  envelope.source_type = parsed.Session.SourceType;
  envelope.parser_version = parsed.ParserVersion;
  envelope.canonical.session = parsed.Session;
  envelope.canonical.messages = parsed.Messages;
  envelope.canonical.events = parsed.Events;
  envelope.source.text.assign(native_json);

  std::string data;
  json::Writer w(data, json::WriteOptions{.indent = true, .trailing_newline = true});
  json::EncodeValue(w, envelope);
  // Failures met while writing the records surface here, and the partial text in data is then
  // dropped.
  if (base::Status done = w.Finish(); !done) {
    return base::Fail(base::Wrap(done.error(), "encode source snapshot"));
  }
  SourceSnapshot out;
  out.Data = std::move(data);
  return out;
}

base::Result<SourceSnapshotFile> DecodeSourceSnapshotFile(std::string_view path) {
  auto raw = base::ReadFile(path);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "open source snapshot"));

  SourceSnapshotFile out;
  auto doc = json::Parse(*raw);
  if (!doc) return out;
  FormatProbe probe;
  // Any failure up to this point leaves Found false: {"format":1} does not decode into the probe
  // and counts as another kind of file. After this test each failure is a malformed error.
  if (!json::DecodeValue(doc->root(), probe) || !doc->root().IsObject() ||
      probe.format != kSourceSnapshotFormat) {
    return out;
  }
  out.Found = true;

  std::string_view name = parsers::PathBase(path);
  SourceSnapshotEnvelope envelope;
  if (base::Status decoded = json::DecodeValue(doc->root(), envelope); !decoded) {
    return base::Fail(MalformedErrorf("parse source snapshot {}: {}", name, decoded.error()));
  }
  // The ID is trimmed before the test, so "  " counts as missing. An empty source type shares this
  // message and never reaches the check below.
  if (base::TrimSpace(envelope.canonical.session.ID).empty() || envelope.source_type.empty()) {
    return base::Fail(MalformedErrorf("parse source snapshot {}: missing canonical session", name));
  }
  // Just the validity is used; the spelling in the file is kept, so "HERMES" stays "HERMES".
  if (!schema::ParseSourceType(envelope.source_type)) {
    return base::Fail(MalformedErrorf("parse source snapshot {}: invalid source type", name));
  }
  schema::Session& session = envelope.canonical.session;
  // Byte-for-byte comparison: "HERMES" against "hermes" is a mismatch. An empty session value is
  // filled from the envelope instead.
  if (!session.SourceType.empty() && session.SourceType != envelope.source_type) {
    return base::Fail(MalformedErrorf("parse source snapshot {}: mismatched source type", name));
  }
  session.SourceType = envelope.source_type;

  DecodedSourceSnapshot& snap = out.Snapshot;
  snap.SourceType = envelope.source_type;
  snap.ParserVersion = envelope.parser_version;
  snap.Parsed.RawPath = std::string(path);
  snap.Parsed.ParserVersion = envelope.parser_version;
  // The size has to be taken before raw is moved into snap.Raw at the end.
  snap.Parsed.ParseOffset = static_cast<int64_t>(raw->size());
  snap.Parsed.Session = std::move(session);
  snap.Parsed.Messages = std::move(envelope.canonical.messages);
  snap.Parsed.Events = std::move(envelope.canonical.events);
  snap.Source = std::move(envelope.source.text);
  snap.Raw = std::move(*raw);
  return out;
}

}  // namespace strovia::parsers
