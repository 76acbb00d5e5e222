#include <fmt/format.h>

#include <utility>

#include "core/exporter/internal.h"
#include "core/redact/path_fields.h"
#include "core/store/sqlite/redaction_review.h"

namespace strovia::exporter {

namespace {

// Ids are exported as stored, so that what refers to a row still finds it.
// Only a credential inside one (an MCP note named after a token) is taken
// out, by the credential rules alone, the same way in every id that holds
// it: a message's session id still names its session.
std::string exportID(std::string_view id) { return redact::RedactPathField(id); }

}  // namespace

schema::TextList redactStringSlice(schema::TextList list) {
  for (std::string& element : list) element = redact::RedactStandard(element);
  return list;
}

schema::StringMap redactStringMap(const schema::StringMap& map) {
  // std::map walks its keys in ascending byte order, which decides which of
  // two colliding keys keeps the plain marker.
  schema::StringMap out;
  for (const auto& [key, value] : map) {
    const std::string redacted_key = redact::RedactStandard(key);
    std::string candidate = redacted_key;
    for (int n = 2; out.contains(candidate); ++n) {
      candidate = fmt::format("{}#{}", redacted_key, n);
    }
    out.emplace(std::move(candidate), redact::RedactStandard(value));
  }
  return out;
}

schema::Session redactExportSession(schema::Session s) {
  s.ID = exportID(s.ID);
  s.SourceSessionID = exportID(s.SourceSessionID);
  s.AccountHint = redact::RedactStandard(s.AccountHint);
  s.ProjectPath = redact::RedactStandard(s.ProjectPath);
  s.RepoRemote = redact::RedactStandard(s.RepoRemote);
  s.Branch = redact::RedactStandard(s.Branch);
  s.Title = redact::RedactStandard(s.Title);
  s.Metadata = redactStringMap(s.Metadata);
  return s;
}

schema::Message redactExportMessage(schema::Message m) {
  m.ID = exportID(m.ID);
  m.SessionID = exportID(m.SessionID);
  m.Text = redact::RedactStandard(m.Text);
  m.Metadata = redactStringMap(m.Metadata);
  return m;
}

schema::Event redactExportEvent(schema::Event e) {
  e.ID = exportID(e.ID);
  e.SessionID = exportID(e.SessionID);
  e.MessageID = exportID(e.MessageID);
  e.Command = redact::RedactStandard(e.Command);
  e.FilePath = redact::RedactStandard(e.FilePath);
  e.Text = redact::RedactStandard(e.Text);
  e.Metadata = redactStringMap(e.Metadata);
  return e;
}

schema::Chunk redactExportChunk(schema::Chunk c) {
  c.ID = exportID(c.ID);
  c.SessionID = exportID(c.SessionID);
  c.Text = redact::RedactStandard(c.Text);
  c.Symbols = redactStringSlice(std::move(c.Symbols));
  c.FilePaths = redactStringSlice(std::move(c.FilePaths));
  c.Commands = redactStringSlice(std::move(c.Commands));
  c.Metadata = redactStringMap(c.Metadata);
  return c;
}

schema::Artifact redactExportArtifact(schema::Artifact a) {
  a.ID = exportID(a.ID);
  a.SessionID = exportID(a.SessionID);
  a.LocalPath = redact::RedactStandard(a.LocalPath);
  a.RemoteKey = redact::RedactStandard(a.RemoteKey);
  a.Metadata = redactStringMap(a.Metadata);
  return a;
}

sqlite::RedactionReview redactExportFinding(sqlite::RedactionReview f) {
  f.ID = exportID(f.ID);
  f.SessionID = exportID(f.SessionID);
  f.ChunkID = exportID(f.ChunkID);
  f.SessionTitle = redact::RedactStandard(f.SessionTitle);
  f.Metadata = redactStringMap(f.Metadata);
  return f;
}

}  // namespace strovia::exporter
