// Records of the archive's bookkeeping tables: per-source session counts,
// import state and failures, daemon health and the machine inventory.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/copies/copies.h"
#include "core/schema/schema.h"

namespace strovia::sqlite {

struct SourceSessionCount {
  std::string SourceType;  // SourceType
  int64_t Count = 0;
};

// How far the capture pipeline got with one source file; keyed by
// (SourceType, SourcePath). The store keeps the values uninterpreted.
struct ImportState {
  std::string SourceType;  // required
  std::string SourcePath;  // required
  std::string Watermark;
  std::string ParserVersion;
  int64_t ParseOffset = 0;
  std::string PrefixHash;
  std::string SessionID;
  bool RawPreserved = false;
  base::Time LastImportedAt;  // zero: the time of the write
  // What the file is a copy of its session as. A row written before kinds
  // were kept reads as the rule of the releases that wrote it tells.
  copies::CopyKind Kind = copies::CopyKind::AgentFile;
};

// What the last complete import of one session from an agent's database
// wrote, under a digest of the session's rows in that database and of the
// import's settings, so that the next walk can pass over the session
// without building it while the digest is unchanged. Every write to the
// session's rows drops the record; the importer records it again only after
// the session, its chunks and its embeddings are all written.
struct SessionImportDigest {
  std::string SessionID;   // required; nothing is recorded for an absent session
  std::string SourceType;  // required
  std::string Digest;      // required
  // What the import wrote, summed into the walk's result when it passes over
  // the session.
  int64_t Messages = 0;
  int64_t Events = 0;
  int64_t Chunks = 0;
  std::string ArtifactPath;  // the preserved snapshot's blob; blank when none
};

// Why one source file failed to parse; keyed like ImportState.
struct ImportFailure {
  std::string SourceType;  // required
  std::string SourcePath;  // required
  std::string Watermark;
  std::string Error;
  std::string BlobPath;  // the kept copy or failure bundle; empty when none
  std::string ContentHash;
  int64_t Bytes = 0;
  base::Time FailedAt;  // zero: the time of the write
  schema::StringMap Metadata;
};

// The daemon's status row, written by the daemon and read by other processes.
struct DaemonHealth {
  std::string ID;              // empty: "local", the only id that is read
  std::string Status;          // empty: "unknown"
  base::Time StartedAt;        // zero: the time of the write
  base::Time HeartbeatAt;      // zero: the time of the write
  base::Time LastReconcileAt;  // zero: HeartbeatAt
  int64_t LastScanned = 0;
  int64_t LastImported = 0;
  int64_t LastSkipped = 0;
  int64_t LastFailed = 0;
  std::string LastError;
  schema::StringMap Metadata;
};

// One machine of the archive with its sessions. The two times are the
// stored time texts, not parsed; empty when unknown.
struct LocalMachine {
  std::string ID;
  std::string Label;  // the stored label, else the id
  int64_t SessionCount = 0;
  std::string OldestSessionAt;
  std::string NewestSessionAt;
};

// The local desktop API exchanges machines as JSON; the times are left out
// when empty.
constexpr auto JsonFields(const LocalMachine*) {
  using M = LocalMachine;
  return std::tuple{json::Field{"id", &M::ID}, json::Field{"label", &M::Label},
                    json::Field{"sessionCount", &M::SessionCount},
                    json::Field{"oldestSessionAt", &M::OldestSessionAt, json::kOmitEmpty},
                    json::Field{"newestSessionAt", &M::NewestSessionAt, json::kOmitEmpty}};
}

}  // namespace strovia::sqlite
