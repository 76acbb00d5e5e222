// The exporter's internals, shared by its files and its tests: the collected
// archive, the redaction of each record kind, and the format writers.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/exporter/exporter.h"
#include "core/redact/redact.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"

namespace strovia::exporter {

// Records per query: only the newest findings and sync queue entries, and a
// session's first chunks in chunk order, up to this many, are exported.
inline constexpr int64_t kExportListLimit = 1000000;

// A run of consecutive records of one list: [begin, end).
struct IndexRange {
  size_t begin = 0;
  size_t end = 0;
};

// The collected, already redacted archive. It owns copies of every record;
// nothing refers back to the store. The three per-session views index into
// the lists instead of copying them, so the records are held once.
struct ExportData {
  std::vector<schema::Session> Sessions;         // session id ascending
  std::vector<schema::Message> Messages;         // session after session, seq ascending
  std::vector<schema::Event> Events;             // session id, time, id ascending
  std::vector<schema::Chunk> Chunks;             // session after session, chunk order
  std::vector<schema::Artifact> Artifacts;       // session after session, id ascending
  std::vector<sqlite::RedactionReview> RedactionFindings;  // newest first, then id
  std::vector<sqlite::SyncQueueEntry> SyncQueueEntries;    // newest first, then id

  // Every exported session has an entry (possibly an empty range) into
  // Messages.
  std::map<std::string, IndexRange> MessagesBySession;
  // Positions in Events and RedactionFindings, in list order; a session
  // without any has no entry, which reads as none.
  std::map<std::string, std::vector<size_t>> EventsBySession;
  std::map<std::string, std::vector<size_t>> FindingsBySession;
};

// Reads the whole archive (sessions; findings and sync queue entries up to
// kExportListLimit; all events; per session its messages, chunks up to
// kExportListLimit and artifacts) and redacts every record with the standard
// scanner, built once. The first store error is returned unchanged.
base::Result<ExportData> collectExportData(sqlite::Store& store);

// ---- redaction ----

// An empty text comes back without a scan; otherwise each finding's byte
// span is replaced by "[REDACTED:<rule id>]".
std::string redactString(std::string text, const redact::Scanner& scanner);
// Each element redacted; an empty list stays empty.
schema::TextList redactStringSlice(schema::TextList list, const redact::Scanner& scanner);
// Keys and values redacted. Keys are taken in ascending byte order; a key
// whose redacted form is taken already is stored as "<key>#2", "#3", ... at
// the first free candidate, so no entry is lost.
schema::StringMap redactStringMap(const schema::StringMap& map, const redact::Scanner& scanner);

// Each returns a copy with only the free-text fields redacted: for sessions
// AccountHint, ProjectPath, RepoRemote, Branch, Title and Metadata; messages
// Text and Metadata; events Command, FilePath, Text and Metadata; chunks
// Text, Symbols, FilePaths, Commands and Metadata; artifacts LocalPath,
// RemoteKey and Metadata; findings SessionTitle and Metadata.
schema::Session redactExportSession(schema::Session s, const redact::Scanner& scanner);
schema::Message redactExportMessage(schema::Message m, const redact::Scanner& scanner);
schema::Event redactExportEvent(schema::Event e, const redact::Scanner& scanner);
schema::Chunk redactExportChunk(schema::Chunk c, const redact::Scanner& scanner);
schema::Artifact redactExportArtifact(schema::Artifact a, const redact::Scanner& scanner);
sqlite::RedactionReview redactExportFinding(sqlite::RedactionReview f,
                                            const redact::Scanner& scanner);

// ---- writers ----

// The seven JSON Lines files, in order: sessions.jsonl, messages.jsonl,
// events.jsonl, chunks.jsonl, artifacts.jsonl, redaction_findings.jsonl,
// sync_queue.jsonl. Stops at the first error ("open <path>: ..." or "write
// <path>: ..."); later files are not written.
base::Status writeJSONLBundle(const std::string& dir, const ExportData& data);

// The manifest, indented by two spaces, with a final line feed; the file is
// created 0600 or truncated (keeping its mode).
base::Status writeJSON(const std::string& path, const Manifest& manifest);

// A format's bundle writer; the manifest is written after it by Export.
using BundleWriter = base::Status (*)(const base::Context& ctx, const std::string& dir,
                                      const ExportData& data, const Manifest& manifest);

}  // namespace strovia::exporter
