#include <fmt/format.h>

#include <utility>

#include "core/exporter/internal.h"
#include "core/redact/known_secrets.h"
#include "core/redact/path_fields.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::exporter {

namespace {

// Ids are exported as stored, so that what refers to a row still finds it.
// Only a credential inside one (an MCP note named after a token) is taken
// out, by the credential rules alone, the same way in every id that holds
// it: a message's session id still names its session.
std::string exportID(std::string_view id) { return redact::RedactPathField(id); }

}  // namespace

schema::TextList redactStringSlice(schema::TextList list, const redact::KnownSecrets& known) {
  for (std::string& element : list) element = known.Redact(element);
  return list;
}

schema::StringMap redactStringMap(const schema::StringMap& map, const redact::KnownSecrets& known) {
  // std::map walks its keys in ascending byte order, which decides which of
  // two colliding keys keeps the plain marker.
  schema::StringMap out;
  for (const auto& [key, value] : map) {
    const std::string redacted_key = known.Redact(key);
    std::string candidate = redacted_key;
    for (int n = 2; out.contains(candidate); ++n) {
      candidate = fmt::format("{}#{}", redacted_key, n);
    }
    out.emplace(std::move(candidate), known.Redact(value));
  }
  return out;
}

schema::Session redactExportSession(schema::Session s, const redact::KnownSecrets& known) {
  s.ID = exportID(s.ID);
  s.SourceSessionID = exportID(s.SourceSessionID);
  s.AccountHint = known.Redact(s.AccountHint);
  s.ProjectPath = known.Redact(s.ProjectPath);
  s.RepoRemote = known.Redact(s.RepoRemote);
  s.Branch = known.Redact(s.Branch);
  s.Title = known.Redact(s.Title);
  s.Metadata = redactStringMap(s.Metadata, known);
  return s;
}

schema::Message redactExportMessage(schema::Message m, const redact::KnownSecrets& known) {
  m.ID = exportID(m.ID);
  m.SessionID = exportID(m.SessionID);
  m.Text = known.Redact(m.Text);
  m.Metadata = redactStringMap(m.Metadata, known);
  return m;
}

schema::Event redactExportEvent(schema::Event e, const redact::KnownSecrets& known) {
  e.ID = exportID(e.ID);
  e.SessionID = exportID(e.SessionID);
  e.MessageID = exportID(e.MessageID);
  e.Command = known.Redact(e.Command);
  e.FilePath = known.Redact(e.FilePath);
  e.Text = known.Redact(e.Text);
  e.Metadata = redactStringMap(e.Metadata, known);
  return e;
}

schema::Chunk redactExportChunk(schema::Chunk c, const redact::KnownSecrets& known) {
  c.ID = exportID(c.ID);
  c.SessionID = exportID(c.SessionID);
  c.Text = known.Redact(c.Text);
  c.Symbols = redactStringSlice(std::move(c.Symbols), known);
  c.FilePaths = redactStringSlice(std::move(c.FilePaths), known);
  c.Commands = redactStringSlice(std::move(c.Commands), known);
  c.Metadata = redactStringMap(c.Metadata, known);
  return c;
}

schema::Artifact redactExportArtifact(schema::Artifact a, const redact::KnownSecrets& known) {
  a.ID = exportID(a.ID);
  a.SessionID = exportID(a.SessionID);
  a.LocalPath = known.Redact(a.LocalPath);
  a.RemoteKey = known.Redact(a.RemoteKey);
  a.Metadata = redactStringMap(a.Metadata, known);
  return a;
}

sqlite::RedactionReview redactExportFinding(sqlite::RedactionReview f,
                                            const redact::KnownSecrets& known) {
  f.ID = exportID(f.ID);
  f.SessionID = exportID(f.SessionID);
  f.ChunkID = exportID(f.ChunkID);
  f.SessionTitle = known.Redact(f.SessionTitle);
  f.Metadata = redactStringMap(f.Metadata, known);
  return f;
}

}  // namespace strovia::exporter
