// Writing one session with everything that belongs to it, and findings on
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/redact/redact.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// New metadata for one stored message, named by all three identifying values;
// the map replaces the stored one as a whole.
struct MessageMetadataUpdate {
  std::string ID;
  std::string SessionID;
  int64_t Seq = 0;
  schema::StringMap Metadata;
};

// The time and map columns of a session's messages and events, encoded
// and the messages checked by the thread that made the rows, so that the
// archive's single writer only binds them. They hold for the rows as they
// were when encoded: rows changed since (renumbered, left out) must be
// encoded again or not passed.
struct EncodedRows {
  std::vector<std::string> Messages;  // created_at and metadata of each message
  std::vector<std::string> Events;    // at and metadata of each event
  // The messages' check: "validate message %d: %w" for the first that fails.
  base::Status Valid;
  // What the standard scanner finds in each event command and in the
  // session's title (the texts the session's known secrets are decided on
  // beside its chunks), by text: the writer takes a text found here as
  // scanned. A text missing here (a title merged from the stored session)
  // is scanned by the writer.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::vector<redact::Finding>, TextHash, std::equal_to<>> Scanned;
};
EncodedRows EncodeRows(const std::vector<schema::Message>& messages,
                       const std::vector<schema::Event>& events);
// Fills rows.Scanned for the events' commands and the title.
void ScanAhead(EncodedRows& rows, std::string_view title, const std::vector<schema::Event>& events);

struct SessionImport {
  schema::Session Session;
  std::vector<schema::Message> Messages;
  std::vector<MessageMetadataUpdate> MessageMetadataUpdates;
  std::vector<schema::Event> Events;
  std::vector<schema::Chunk> Chunks;
  std::vector<schema::RedactionFinding> RedactionFindings;
  // Refuse the import when the session, a message, a chunk or a finding id
  // is already stored ("restore conflict: existing <table> row").
  bool RejectExisting = false;
  // Delete the session's stored messages, events, chunks (with their
  // full-text rows and embeddings) and findings before writing. A finding
  // belongs to the secret it names: one whose value the new messages (or
  // the session's title) still hold is written again where they hold it,
  // its status (the user's acknowledgement) kept.
  bool Replace = false;
  // Not owned; null, or encoded for other rows than these (another count),
  // and the write encodes and checks them itself.
  const EncodedRows* Encoded = nullptr;
};

// Writes one session with its messages, metadata updates, events, chunks
// and findings in the transaction, and advances the session revision by
// one. Validation failures write nothing. A failure after them leaves part
// of the writes in the transaction: the caller rolls it back, or asked it
// for a savepoint first.
base::Status ImportSession(Tx& tx, const SessionImport& import);
// The same as a write of its own (a unit of one): all or nothing.
base::Status ImportSession(Store& store, const SessionImport& import);
// Inserts or replaces findings by id in the caller's transaction. An empty
// status is stored as "detected", a zero time as now.
base::Status UpsertRedactionFindings(Tx& tx, const std::vector<schema::RedactionFinding>& findings);
// The same as a write of its own (a unit of one).
base::Status UpsertRedactionFindings(Store& store,
                                     const std::vector<schema::RedactionFinding>& findings);

}  // namespace strovia::sqlite
