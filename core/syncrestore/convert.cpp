// Turning the cloud's sync records into the archive's records.
#include <string>

#include "core/base/text.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore {
namespace internal {

namespace {

// Whitespace alone counts as blank, so " " is treated like an absent value.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The word itself when it is not blank, else the default; either way it must
// parse as its kind. The text is kept as received, not canonicalised.
template <typename Parse>
base::Result<std::string> Word(const std::string& value, std::string_view fallback, Parse parse) {
  std::string word = Blank(value) ? std::string(fallback) : value;
  // The parsed value is dropped; the call is there to fail on an unknown word, such as the role
  // "robot".
  TRY(parse(word));
  return word;
}

}  // namespace

// The source type has no default, unlike the status, so a blank one is refused first, with an
// error that names the session. Metadata is left empty here; SessionPull::Session adds its marks
// to the result.
base::Result<schema::Session> sessionToSchema(const syncmodel::SessionRecord& r) {
  if (Blank(r.SourceType)) {
    return base::Fail(base::Errorf("session {} sourceType is required", base::Quote(r.ID)));
  }
  TRY(schema::ParseSourceType(r.SourceType));
  schema::Session s;
  s.ID = r.ID;
  s.SourceType = r.SourceType;
  s.SourceSessionID = EffectiveSourceSessionID(r);
  s.AccountHint = r.AccountHint;
  s.MachineID = r.MachineID;
  s.ProjectPath = r.ProjectPath;
  s.RepoRemote = r.RepoRemote;
  s.Branch = r.Branch;
  s.Title = r.Title;
  s.Status = TRY(Word(r.Status, schema::kStatusActive, schema::ParseSessionStatus));
  s.StartedAt = r.StartedAt;
  s.UpdatedAt = r.UpdatedAt;
  s.MessageCount = r.MessageCount;
  s.EventCount = r.EventCount;
  s.ContentHash = r.ContentHash;
  return s;
}

base::Result<schema::Message> messageToSchema(const syncmodel::MessageRecord& r) {
  schema::Message m;
  m.ID = r.ID;
  m.SessionID = r.SessionID;
  m.Seq = r.Seq;
  m.Role = TRY(Word(r.Role, schema::kRoleUnknown, schema::ParseMessageRole));
  m.Text = r.Text;
  m.CreatedAt = r.CreatedAt;
  return m;
}

base::Result<schema::Chunk> chunkToSchema(const syncmodel::ChunkRecord& r) {
  schema::Chunk c;
  c.ID = r.ID;
  c.SessionID = r.SessionID;
  c.Type = TRY(Word(r.Type, schema::kChunkConversation, schema::ParseChunkType));
  c.Text = r.Text;
  c.MsgStart = r.MsgStart;
  c.MsgEnd = r.MsgEnd;
  c.Symbols = r.Symbols;
  c.FilePaths = r.FilePaths;
  c.Commands = r.Commands;
  return c;
}

// The archive's finding has no fields of its own for the message id and sequence, so both travel
// in Metadata as strings, and a key is left out when the record has no value for it.
base::Result<schema::RedactionFinding> findingToSchema(const syncmodel::RedactionFinding& r) {
  schema::RedactionFinding f;
  f.Severity = TRY(Word(r.Severity, schema::kSeverityLow, schema::ParseRedactionSeverity));
  f.Status = TRY(Word(r.Status, schema::kRedactionDetected, schema::ParseRedactionStatus));
  if (std::string_view id = base::TrimSpace(r.MessageID); !id.empty()) {
    f.Metadata["message_id"] = std::string(id);
  }
  // Tests whether a sequence is present, not whether it is non-zero: 0 is the first message and is
  // kept as "0".
  if (r.MessageSeq) {
    if (*r.MessageSeq < 0) {
      return base::Fail(
          base::Errorf("redaction finding {} messageSeq must be non-negative", base::Quote(r.ID)));
    }
    f.Metadata["message_seq"] = std::to_string(*r.MessageSeq);
  }
  f.ID = r.ID;
  f.SessionID = r.SessionID;
  f.ChunkID = r.ChunkID;
  f.RuleID = r.RuleID;
  // Copied as received. A start after the end is not caught here but by the archive when the row
  // is written.
  f.Span = schema::TextSpan{.Start = r.SpanStart, .End = r.SpanEnd};
  f.CreatedAt = r.CreatedAt;
  return f;
}

}  // namespace internal

// A blank source id falls back to the session's own id; any other value is returned untrimmed.
std::string EffectiveSourceSessionID(const syncmodel::SessionRecord& r) {
  return base::TrimSpace(r.SourceSessionID).empty() ? r.ID : r.SourceSessionID;
}

}  // namespace strovia::syncrestore
