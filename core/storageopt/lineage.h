// Proof from the archive's upload ledger that the cloud holds a verified copy
// of exactly a file's current bytes: one complete copy, or an unbroken chain
// of growing-log segments that ends at the file's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/schema/schema.h"
#include "core/storageopt/file_hash.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"

namespace strovia::storageopt::internal {

// A byte checkpoint of the upload planner: "bytes:<start>:<end>", optionally
// followed by ":prefix:<64 hex>" and then ":tail:<64 hex>".
struct ByteCheckpoint {
  int64_t Start = 0;
  int64_t End = 0;
  std::string Prefix;  // lowercase; "" for the three-part form
};
// Errors (never shown to a user): "checkpoint shape", "checkpoint kind",
// "checkpoint start", "checkpoint end", "checkpoint prefix".
base::Result<ByteCheckpoint> parseByteCheckpoint(std::string_view text);

// True only for a row with a remote artifact id and a checksum whose state is
// "verified", "processing" or "searchable", and which the cloud has not
// quarantined (the state or the error code "quarantined", in any case).
bool durablyVerified(const sqlite::ArtifactUpload& row);

// What the file is compared with: its cleaned absolute path, size and hash.
struct LineageFile {
  std::string Path;
  int64_t Size = 0;
  std::string Checksum;  // lowercase hex
};

struct Lineage {
  std::vector<std::string> ArtifactIDs;  // remote ids, in chain order
  uint64_t LatestGeneration = 0;
  // The byte range and checksum of each segment of a chain, in chain order;
  // empty for a complete copy (its checksum is the file's).
  std::vector<ByteRange> SegmentRanges;
  std::vector<std::string> SegmentChecksums;
  std::string Reason;  // "" when the lineage proves the file
};

// The verified lineage of the session's file among all upload rows. Reasons:
// "backup_incomplete", "backup_not_verified", "source_changed_after_backup",
// "backup_lineage_invalid".
Lineage verifiedLineage(const std::vector<sqlite::ArtifactUpload>& uploads,
                        const schema::Session& session, const LineageFile& file);

// A checksum as the ledger and offload rows may write it: "sha256:"
// removed, compared without regard to case.
bool sameChecksum(std::string_view a, std::string_view b);

}  // namespace strovia::storageopt::internal
