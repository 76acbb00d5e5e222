#include <fmt/format.h>

#include <utility>

#include "core/exporter/internal.h"
#include "core/store/sqlite/redaction_review.h"

namespace strovia::exporter {

std::string redactString(std::string text, const redact::Scanner& scanner) {
  if (text.empty()) return text;
  std::vector<redact::Finding> findings = scanner.Scan(text);
  if (findings.empty()) return text;
  return redact::Redact(text, std::move(findings));
}

schema::TextList redactStringSlice(schema::TextList list, const redact::Scanner& scanner) {
  for (std::string& element : list) element = redactString(std::move(element), scanner);
  return list;
}

schema::StringMap redactStringMap(const schema::StringMap& map, const redact::Scanner& scanner) {
  // std::map walks its keys in ascending byte order, which decides which of
  // two colliding keys keeps the plain marker.
  schema::StringMap out;
  for (const auto& [key, value] : map) {
    const std::string redacted_key = redactString(key, scanner);
    std::string candidate = redacted_key;
    for (int n = 2; out.contains(candidate); ++n) {
      candidate = fmt::format("{}#{}", redacted_key, n);
    }
    out.emplace(std::move(candidate), redactString(value, scanner));
  }
  return out;
}

schema::Session redactExportSession(schema::Session s, const redact::Scanner& scanner) {
  s.AccountHint = redactString(std::move(s.AccountHint), scanner);
  s.ProjectPath = redactString(std::move(s.ProjectPath), scanner);
  s.RepoRemote = redactString(std::move(s.RepoRemote), scanner);
  s.Branch = redactString(std::move(s.Branch), scanner);
  s.Title = redactString(std::move(s.Title), scanner);
  s.Metadata = redactStringMap(s.Metadata, scanner);
  return s;
}

schema::Message redactExportMessage(schema::Message m, const redact::Scanner& scanner) {
  m.Text = redactString(std::move(m.Text), scanner);
  m.Metadata = redactStringMap(m.Metadata, scanner);
  return m;
}

schema::Event redactExportEvent(schema::Event e, const redact::Scanner& scanner) {
  e.Command = redactString(std::move(e.Command), scanner);
  e.FilePath = redactString(std::move(e.FilePath), scanner);
  e.Text = redactString(std::move(e.Text), scanner);
  e.Metadata = redactStringMap(e.Metadata, scanner);
  return e;
}

schema::Chunk redactExportChunk(schema::Chunk c, const redact::Scanner& scanner) {
  c.Text = redactString(std::move(c.Text), scanner);
  c.Symbols = redactStringSlice(std::move(c.Symbols), scanner);
  c.FilePaths = redactStringSlice(std::move(c.FilePaths), scanner);
  c.Commands = redactStringSlice(std::move(c.Commands), scanner);
  c.Metadata = redactStringMap(c.Metadata, scanner);
  return c;
}

schema::Artifact redactExportArtifact(schema::Artifact a, const redact::Scanner& scanner) {
  a.LocalPath = redactString(std::move(a.LocalPath), scanner);
  a.RemoteKey = redactString(std::move(a.RemoteKey), scanner);
  a.Metadata = redactStringMap(a.Metadata, scanner);
  return a;
}

sqlite::RedactionReview redactExportFinding(sqlite::RedactionReview f,
                                            const redact::Scanner& scanner) {
  f.SessionTitle = redactString(std::move(f.SessionTitle), scanner);
  f.Metadata = redactStringMap(f.Metadata, scanner);
  return f;
}

}  // namespace strovia::exporter
