// Bringing the cloud's normalized session records back into the archive.
//
//   syncrestore::ArchiveStore archive(*store);
//   auto result = TRY(syncrestore::ApplySessionPull(ctx, &archive, session_id, snapshot));
//
// One Snapshot page is converted into the archive's data model (defaults
// filled, enumerated words checked) and written one session at a time: the
// session with its messages, chunks and redaction findings in one
// ImportSession, which the archive writes in one transaction. Nothing is
// downloaded here; the page is handed in.
//
// Every record is converted, and every stored session the page needs is
// read, before the first write. A failure while writing leaves the failing
// session as it was; sessions of the page written before it stay. Every
// write is an upsert by id, so importing the same page again converges.
//
// Errors are values with the system's texts, or the store's and the word
// parsers' own errors unchanged. Nothing is printed.
//
// Thread safety: no state, no locks; the store serialises its writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::syncrestore {

// What an import target offers: the archive (through ArchiveStore) or an
// adapter that captures the writes for a transaction of its own. Apply and
// ApplySessionPull write through ImportSession only, so that each session
// is one transaction; UpsertChunks and UpsertRedactionFindings stay for
// targets written against this interface.
class Store {
 public:
  virtual ~Store() = default;
  // The stored session; the archive's sqlite::ErrNotFound (wrapped) when no
  // session has the id.
  virtual base::Result<schema::Session> GetSession(const std::string& id) = 0;
  virtual base::Status ImportSession(const sqlite::SessionImport& import) = 0;
  virtual base::Status UpsertChunks(const std::vector<schema::Chunk>& chunks) = 0;
  virtual base::Status UpsertRedactionFindings(
      const std::vector<schema::RedactionFinding>& findings) = 0;
};

// The archive seen as an import target. Holds a reference: the archive
// store must outlive it.
class ArchiveStore final : public Store {
 public:
  explicit ArchiveStore(sqlite::Store& store) : store_(store) {}
  base::Result<schema::Session> GetSession(const std::string& id) override;
  base::Status ImportSession(const sqlite::SessionImport& import) override;
  base::Status UpsertChunks(const std::vector<schema::Chunk>& chunks) override;
  base::Status UpsertRedactionFindings(
      const std::vector<schema::RedactionFinding>& findings) override;

 private:
  sqlite::Store& store_;
};

struct SnapshotImportResult {
  std::string ServerWatermark{};  // the page's
  int64_t Sessions = 0;           // sessions imported
  int64_t Messages = 0;           // message records
  int64_t Chunks = 0;             // chunk records
  int64_t RedactionFindings = 0;  // finding records
  int64_t RawBlobsRestored = 0;   // always 0: normalized records carry no raw source
  friend bool operator==(const SnapshotImportResult&, const SnapshotImportResult&) = default;
};

// Imports every record of the page, one ImportSession per session id (in
// id order) with the page's messages, chunks and findings of that session;
// neither the refuse-existing nor the replace flag is set. A later session
// record with the same id replaces an earlier one. A session that has
// records in the page but no session record is read from the store and
// imported with them; when it cannot be read: "restore messages for session
// %q: %w" (or "restore chunks ..." / "restore redaction findings ..." when
// the page holds none of its messages), before anything is written. Only
// sessions with a record or messages count as imported.
// A missing store fails with "store is required". The context is checked
// once, before the first write.
base::Result<SnapshotImportResult> Apply(const base::Context& ctx, Store* store,
                                         const syncmodel::Snapshot& snapshot);

// Apply for `pull`: imports only the records of `session_id` (trimmed, as the
// snapshot was requested): the session record with that id and the messages,
// chunks and findings whose session id it is. Records of other sessions in
// the reply are dropped, so a reply cannot overwrite another local session;
// the counts are those of the records kept. A blank id fails with "session id
// is required".
base::Result<SnapshotImportResult> ApplySessionPull(const base::Context& ctx, Store* store,
                                                    std::string_view session_id,
                                                    const syncmodel::Snapshot& snapshot);

namespace internal {

// Record conversions. Enumerated words are checked with the archive's
// parsers ("unknown <kind> %q") but stored as received; blanks take the
// defaults below. The archive records come with empty metadata unless noted.
//  - session: a blank sourceType fails with "session %q sourceType is
//    required"; a blank status is "active"; a blank sourceSessionId is the
//    record's id.
//  - message: a blank role is "unknown".
//  - chunk: a blank type is "conversation".
//  - finding: a blank severity is "low", a blank status "detected"; metadata
//    "message_id" (trimmed, when not blank) and "message_seq" (when present;
//    negative fails with "redaction finding %q messageSeq must be
//    non-negative").
base::Result<schema::Session> sessionToSchema(const syncmodel::SessionRecord& r);
base::Result<schema::Message> messageToSchema(const syncmodel::MessageRecord& r);
base::Result<schema::Chunk> chunkToSchema(const syncmodel::ChunkRecord& r);
base::Result<schema::RedactionFinding> findingToSchema(const syncmodel::RedactionFinding& r);

// The source session id a session record is stored with: its own, or its id
// when that is blank.
std::string effectiveSourceSessionID(const syncmodel::SessionRecord& r);

}  // namespace internal
}  // namespace strovia::syncrestore
