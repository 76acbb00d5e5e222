// The archive exporter: a redacted copy of the whole local archive written
// into a directory, completed by a "manifest.json" that names the schema
// version, mode, format, generation time and the number of records of each
// kind.
//
//   auto manifest = TRY(exporter::Export(ctx, &store, {.OutputDir = "/tmp/out"}));
//
// Every free-text field that could carry a secret passes through the
// standard secret scanner on its way out; identifiers, enumerations, counts,
// hashes and times are exported as stored. The archive is only read.
// Export keeps no state between calls; one call at a time per output
// directory (files are written in place, overwriting those of an earlier
// export of the same names).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/store/sqlite/store.h"

namespace strovia::exporter {

inline constexpr std::string_view kSchemaVersion = "strovia-export-v1";
inline constexpr std::string_view kModeRedacted = "redacted";
inline constexpr std::string_view kFormatJSONL = "jsonl";
inline constexpr std::string_view kFormatMarkdown = "markdown";
inline constexpr std::string_view kFormatSQLite = "sqlite";
inline constexpr std::string_view kManifestFileName = "manifest.json";

struct ExportOptions {
  // Required (blank after trimming is refused); otherwise used exactly as
  // given, untrimmed, for every path. Created with missing parents (0700).
  std::string OutputDir{};
  // Trimmed; blank means "redacted", the only mode (case-sensitive).
  std::string Mode{};
  // "jsonl", "markdown" or "sqlite" (case-sensitive), trimmed; blank means
  // "jsonl".
  std::string Format{};
  // Recorded in the manifest, in UTC; the zero time means the time of the
  // call.
  base::Time GeneratedAt{};
};

// What an export wrote; "manifest.json" holds it, written last, so it exists
// only beside a complete bundle. The counts are those of the records handed
// to the format's writer.
struct Manifest {
  std::string SchemaVersion;  // always kSchemaVersion
  std::string Mode;           // normalised
  std::string Format;         // normalised
  base::Time GeneratedAt;     // UTC
  int64_t Sessions = 0;
  int64_t Messages = 0;
  int64_t Events = 0;
  int64_t Chunks = 0;
  int64_t Artifacts = 0;
  int64_t RedactionFindings = 0;
  int64_t SyncQueueEntries = 0;
  bool RawBlobsCopied = false;  // no format copies the raw source blobs
};

constexpr auto JsonFields(const Manifest*) {
  using M = Manifest;
  return std::tuple{
      json::Field{"schemaVersion", &M::SchemaVersion},
      json::Field{"mode", &M::Mode},
      json::Field{"format", &M::Format},
      json::Field{"generatedAt", &M::GeneratedAt},
      json::Field{"sessions", &M::Sessions},
      json::Field{"messages", &M::Messages},
      json::Field{"events", &M::Events},
      json::Field{"chunks", &M::Chunks},
      json::Field{"artifacts", &M::Artifacts},
      json::Field{"redactionFindings", &M::RedactionFindings},
      json::Field{"syncQueueEntries", &M::SyncQueueEntries},
      json::Field{"rawBlobsCopied", &M::RawBlobsCopied},
  };
}

// Validates the options (in this order: "store is required", "output
// directory is required", "unsupported export mode %q", "unsupported export
// format %q", each quoting the option as given), creates the output
// directory ("create export directory: ..."), collects and redacts the
// archive, writes the format's files and then the manifest. Store and writer
// errors come back unchanged. After a failure past validation the directory
// keeps whatever was written; the manifest is not written.
base::Result<Manifest> Export(const base::Context& ctx, sqlite::Store* store,
                              const ExportOptions& options);

}  // namespace strovia::exporter
