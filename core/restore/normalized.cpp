// One normalized-only session restored from its cloud snapshot, all or
// nothing, without touching different local history.
#include "core/restore/normalized.h"

#include <optional>
#include <set>
#include <utility>

#include "core/base/encoding.h"
#include "core/base/json/record.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"

namespace strovia::restore {

namespace {

constexpr char kClassificationKey[] = "restore_classification";
constexpr char kSnapshotHashKey[] = "restore_snapshot_hash";

base::Error Refuse(const char* text) { return base::NewError(text); }

// Collects what the snapshot import would write, so that it can go into the
// archive as one import; reads pass through to the archive.
class normalizedRestoreStore final : public syncrestore::Store {
 public:
  explicit normalizedRestoreStore(syncrestore::Store& archive) : archive_(archive) {}

  base::Result<schema::Session> GetSession(const std::string& id) override {
    return archive_.GetSession(id);
  }
  base::Status ImportSession(const sqlite::SessionImport& import) override {
    captured_ = import;
    captured_->Session.Metadata[kClassificationKey] = std::string(kNormalizedOnly);
    // Whatever another process stores meanwhile is refused, not overwritten.
    captured_->RejectExisting = true;
    return base::Ok();
  }
  base::Status UpsertChunks(const std::vector<schema::Chunk>& chunks) override {
    captured().Chunks = chunks;
    return base::Ok();
  }
  base::Status UpsertRedactionFindings(
      const std::vector<schema::RedactionFinding>& findings) override {
    captured().RedactionFindings = findings;
    return base::Ok();
  }

  std::optional<sqlite::SessionImport>& import() { return captured_; }

 private:
  sqlite::SessionImport& captured() {
    if (!captured_) captured_.emplace();
    return *captured_;
  }

  syncrestore::Store& archive_;
  std::optional<sqlite::SessionImport> captured_;
};

// The checks that need nothing but the snapshot and the manifest's session.
base::Status CheckSnapshot(const LegacySession& want, const syncmodel::Snapshot& snapshot) {
  if (snapshot.HasMore || snapshot.Sessions.size() != 1) {
    return base::Fail(Refuse("incomplete normalized session"));
  }
  const syncmodel::SessionRecord& s = snapshot.Sessions.front();
  if (s.ID != want.SessionID || s.MachineID != want.MachineID || s.SourceType != want.SourceType ||
      s.SourceSessionID != want.SourceSessionID) {
    return base::Fail(Refuse("normalized session identity mismatch"));
  }

  std::set<std::string> ids;
  std::set<int64_t> seqs;
  for (const syncmodel::MessageRecord& m : snapshot.Messages) {
    if (!ids.insert(m.ID).second || !seqs.insert(m.Seq).second) {
      return base::Fail(Refuse("duplicate normalized message"));
    }
    if (m.SessionID != s.ID) return base::Fail(Refuse("foreign normalized message"));
  }
  ids.clear();
  for (const syncmodel::ChunkRecord& c : snapshot.Chunks) {
    if (!ids.insert(c.ID).second) return base::Fail(Refuse("duplicate normalized chunk"));
    if (c.SessionID != s.ID) return base::Fail(Refuse("foreign normalized chunk"));
  }
  ids.clear();
  for (const syncmodel::RedactionFinding& f : snapshot.RedactionFindings) {
    if (!ids.insert(f.ID).second) return base::Fail(Refuse("duplicate normalized finding"));
    if (f.SessionID != s.ID) return base::Fail(Refuse("foreign normalized finding"));
  }

  if (s.MessageCount != static_cast<int64_t>(snapshot.Messages.size())) {
    return base::Fail(Refuse("incomplete normalized messages"));
  }
  return base::Ok();
}

std::string MetadataValue(const schema::Session& s, const char* key) {
  auto it = s.Metadata.find(key);
  return it == s.Metadata.end() ? std::string() : it->second;
}

// What a stored session of the same id lets the restore do.
enum class Stored { kSame, kReplace };

// kSame when the stored session already holds this snapshot's history, so
// there is nothing to write; kReplace for a copy an earlier pull wrote, which
// this restore may take the place of; otherwise the refusal.
base::Result<Stored> CompareStored(const schema::Session& stored,
                                   const syncmodel::SessionRecord& record,
                                   const std::string& hash) {
  // A record without a source session id is stored under its own id.
  if (stored.MachineID != record.MachineID || stored.SourceType != record.SourceType ||
      stored.SourceSessionID != syncrestore::EffectiveSourceSessionID(record)) {
    return base::Fail(Refuse("normalized restore conflict"));
  }
  if (MetadataValue(stored, kSnapshotHashKey) == hash) return Stored::kSame;
  // History captured, restored from source or pulled is the same only when
  // it says so by content, length and time; normalized history only by its
  // hash.
  const std::string classification = MetadataValue(stored, kClassificationKey);
  const bool pulled = classification == syncrestore::kPulledClassification;
  if (classification != kNormalizedOnly && !base::TrimSpace(record.ContentHash).empty() &&
      record.ContentHash == stored.ContentHash && record.MessageCount == stored.MessageCount &&
      record.UpdatedAt.Equal(stored.UpdatedAt) &&
      !stored.Metadata.contains(std::string(syncrestore::kPullIncompleteKey))) {
    return Stored::kSame;
  }
  if (pulled) return Stored::kReplace;
  return base::Fail(Refuse("normalized restore conflict: existing history differs"));
}

}  // namespace

namespace internal {

base::Result<std::string> snapshotHash(const syncmodel::Snapshot& snapshot) {
  syncmodel::Snapshot copy = snapshot;
  copy.ServerWatermark.clear();
  std::string bytes = TRY(json::Marshal(copy));
  return base::HexEncode(base::Sha256(bytes));
}

}  // namespace internal

base::Result<syncrestore::SnapshotImportResult> ApplyNormalized(
    const base::Context& ctx, syncrestore::Store* archive, const LegacySession& session,
    const syncmodel::Snapshot& snapshot) {
  TRY(CheckSnapshot(session, snapshot));
  const std::string hash = TRY(internal::snapshotHash(snapshot));
  if (archive == nullptr) return base::Fail(base::NewError("store is required"));

  const syncmodel::SessionRecord& record = snapshot.Sessions.front();
  auto stored = archive->GetSession(record.ID);
  bool replace = false;
  if (stored) {
    if (TRY(CompareStored(*stored, record, hash)) == Stored::kSame)
      return syncrestore::SnapshotImportResult{};
    replace = true;
  } else if (!base::Is(stored.error(), sqlite::ErrNotFound)) {
    return base::Fail(stored.error());
  }

  normalizedRestoreStore capture(*archive);
  syncrestore::SnapshotImportResult result = TRY(syncrestore::Apply(ctx, &capture, snapshot));
  std::optional<sqlite::SessionImport>& import = capture.import();
  if (!import || import->Session.ID != record.ID) {
    return base::Fail(Refuse("incomplete normalized session"));
  }
  import->Session.Metadata[kSnapshotHashKey] = hash;
  if (replace) {
    // The pulled copy's rows give way whole, in the same transaction.
    import->RejectExisting = false;
    import->Replace = true;
  }
  TRY(archive->ImportSession(*import));
  return result;
}

}  // namespace strovia::restore
