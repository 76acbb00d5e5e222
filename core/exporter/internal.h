// The exporter's internals, shared by its files and its tests: the collected
// archive, the redaction of each record kind, and the format writers.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/exporter/exporter.h"
#include "core/redact/known_secrets.h"
#include "core/redact/redact.h"
#include "core/schema/schema.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/redaction_review.h"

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
  std::vector<schema::Session> Sessions;                   // session id ascending
  std::vector<schema::Message> Messages;                   // session after session, seq ascending
  std::vector<schema::Event> Events;                       // session id, time, id ascending
  std::vector<schema::Chunk> Chunks;                       // session after session, chunk order
  std::vector<schema::Artifact> Artifacts;                 // session after session, id ascending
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
// scanner. The first store error is returned unchanged.
base::Result<ExportData> collectExportData(sqlite::Store& store);

// ---- redaction ----

// Each element through redact::RedactStandard; an empty list stays empty.
schema::TextList redactStringSlice(schema::TextList list, const redact::KnownSecrets& known = {});
// Keys and values redacted. Keys are taken in ascending byte order; a key
// whose redacted form is taken already is stored as "<key>#2", "#3", ... at
// the first free candidate, so no entry is lost.
schema::StringMap redactStringMap(const schema::StringMap& map,
                                  const redact::KnownSecrets& known = {});

// Each returns a copy with only the free-text fields redacted: for sessions
// AccountHint, ProjectPath, RepoRemote, Branch, Title and Metadata; messages
// Text and Metadata; events Command, FilePath, Text and Metadata; chunks
// Text, Symbols, FilePaths, Commands and Metadata; artifacts LocalPath,
// RemoteKey and Metadata; findings SessionTitle and Metadata. Ids (a
// session's ID and SourceSessionID, and every id and session id of the
// others) stay as stored but for a credential inside one, which the
// credential rules alone take out (redact::RedactPathField). Free text is
// redacted with `known`, the secrets found anywhere in the record's
// session, too.
schema::Session redactExportSession(schema::Session s, const redact::KnownSecrets& known = {});
schema::Message redactExportMessage(schema::Message m, const redact::KnownSecrets& known = {});
schema::Event redactExportEvent(schema::Event e, const redact::KnownSecrets& known = {});
schema::Chunk redactExportChunk(schema::Chunk c, const redact::KnownSecrets& known = {});
schema::Artifact redactExportArtifact(schema::Artifact a, const redact::KnownSecrets& known = {});
sqlite::RedactionReview redactExportFinding(sqlite::RedactionReview f,
                                            const redact::KnownSecrets& known = {});

// ---- writers ----

// The seven JSON Lines files, in order: sessions.jsonl, messages.jsonl,
// events.jsonl, chunks.jsonl, artifacts.jsonl, redaction_findings.jsonl,
// sync_queue.jsonl. Stops at the first error ("open <path>: ..." or "write
// <path>: ..."); later files are not written.
base::Status writeJSONLBundle(const std::string& dir, const ExportData& data);

// The manifest, indented by two spaces, with a final line feed; the file is
// created 0600 or truncated (keeping its mode).
base::Status writeJSON(const std::string& path, const Manifest& manifest);

// The Markdown pages: "sessions/<page>" per session, in session order, then
// "index.md" linking them. The first failure ends the bundle ("create markdown
// sessions directory: ..." or "write <path>: ..."); index.md is written only
// after every page.
base::Status writeMarkdownBundle(const std::string& dir, const ExportData& data,
                                 const Manifest& manifest);

// The page of one session; relative_path is its "Export path". Fails only
// for a time that cannot be written (a year outside 0-9999).
base::Result<std::string> renderSessionMarkdown(const std::string& relative_path,
                                                const schema::Session& session,
                                                const ExportData& data);

// Page names given out so far in one run.
struct MarkdownPageNames {
  std::map<std::string, int> uses;  // per sanitized id
  std::set<std::string> taken;
};
// "<base>.md" for the first session of a base (its sanitized id, or
// "session"), "<base>-<n>.md" for the n-th; a name already given out to
// another session is skipped by counting on, so every session has its own.
std::string sessionMarkdownFilename(std::string_view session_id, MarkdownPageNames& names);
// Trimmed and lower-cased; a-z, 0-9, "_", "-" and "." stay, every run of
// other characters becomes one "-"; "-" and "." trimmed off both ends.
std::string sanitizeFileComponent(std::string_view text);
// The title trimmed, or the session id when that is empty.
std::string sessionMarkdownTitle(const schema::Session& session);
// A backslash before every "[" and "]".
std::string escapeMarkdownLinkText(std::string_view text);
// Role "tool", or a lower-cased text that holds "[tool_use" or "$ ".
bool messageIsCommandLike(const schema::Message& message);
// RFC 3339 in UTC, fraction to nanoseconds without trailing zeros; the zero
// time is "" when zero_as_empty, else year 1 in full.
base::Result<std::string> formatMarkdownTime(const base::Time& t, bool zero_as_empty);

inline constexpr std::string_view kSQLiteFileName = "strovia-export.db";

// A new "strovia-export.db" (an existing file of that name is removed first)
// with eight tables, filled in one transaction: a failed run leaves the
// tables without rows and the file in place.
base::Status writeSQLiteBundle(const base::Context& ctx, const std::string& dir,
                               const ExportData& data, const Manifest& manifest);
// The time text of the SQLite file: RFC 3339 in UTC, fraction to nanoseconds
// without trailing zeros; the zero time as year 1, never "".
base::Result<std::string> formatTime(const base::Time& t);

// A format's bundle writer; the manifest is written after it by Export.
using BundleWriter = base::Status (*)(const base::Context& ctx, const std::string& dir,
                                      const ExportData& data, const Manifest& manifest);

}  // namespace strovia::exporter
