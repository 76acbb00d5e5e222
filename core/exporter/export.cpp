/*
 * Runs an export: checks the options, creates the directory, collects the redacted data, lets the
 * chosen format write its files and then writes the manifest. The formats sit in a table of names
 * and writers with one shared signature, so a new one needs a row there. Failures come back as
 * errors, and files already written are not removed.
 */
#include <array>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/exporter/internal.h"

namespace strovia::exporter {

namespace {

base::Status JSONLWriter(const base::Context&, const std::string& dir, const ExportData& data,
                         const Manifest&) {
  return writeJSONLBundle(dir, data);
}

base::Status MarkdownWriter(const base::Context&, const std::string& dir, const ExportData& data,
                            const Manifest& manifest) {
  return writeMarkdownBundle(dir, data, manifest);
}

struct Format {
  std::string_view name;
  BundleWriter writer;
};

constexpr std::array<Format, 3> kFormats = {{
    {kFormatJSONL, JSONLWriter},
    {kFormatMarkdown, MarkdownWriter},
    {kFormatSQLite, writeSQLiteBundle},
}};

// The match is exact, so "JSONL" is not found. The pointer goes into the static table and stays
// valid.
const Format* FindFormat(std::string_view name) {
  for (const Format& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Returns a view into one of its arguments, which must outlive the result: " jsonl\t" becomes
// "jsonl" within the caller's string, and a blank value gives the fallback.
std::string_view Normalized(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = base::TrimSpace(value);
  return trimmed.empty() ? fallback : trimmed;
}

}  // namespace

base::Result<Manifest> Export(const base::Context& ctx, sqlite::Store* store,
                              const ExportOptions& options) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  // Trimmed for this test alone; the path is used as given, spaces included.
  if (base::TrimSpace(options.OutputDir).empty()) {
    return base::Fail(base::NewError("output directory is required"));
  }
  const std::string_view mode = Normalized(options.Mode, kModeRedacted);
  if (mode != kModeRedacted) {
    return base::Fail(base::Errorf("unsupported export mode {}", base::Quote(options.Mode)));
  }
  const std::string_view format_name = Normalized(options.Format, kFormatJSONL);
  const Format* format = FindFormat(format_name);
  if (format == nullptr) {
    return base::Fail(base::Errorf("unsupported export format {}", base::Quote(options.Format)));
  }
  // Taken before the collection, so a defaulted time marks the start of the export, not its end.
  const base::Time generated =
      (options.GeneratedAt.IsZero() ? base::Now() : options.GeneratedAt).UTC();

  if (auto st = base::MkdirAll(options.OutputDir, base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create export directory"));
  }
  const ExportData data = TRY(collectExportData(*store));

  // Filled before the writer runs, because the writer receives it too. The counts come from the
  // same lists the writer is given.
  Manifest manifest;
  manifest.SchemaVersion = std::string(kSchemaVersion);
  manifest.Mode = std::string(mode);
  manifest.Format = std::string(format_name);
  manifest.GeneratedAt = generated;
  manifest.Sessions = static_cast<int64_t>(data.Sessions.size());
  manifest.Messages = static_cast<int64_t>(data.Messages.size());
  manifest.Events = static_cast<int64_t>(data.Events.size());
  manifest.Chunks = static_cast<int64_t>(data.Chunks.size());
  manifest.Artifacts = static_cast<int64_t>(data.Artifacts.size());
  manifest.RedactionFindings = static_cast<int64_t>(data.RedactionFindings.size());
  manifest.SyncQueueEntries = static_cast<int64_t>(data.SyncQueueEntries.size());
  manifest.RawBlobsCopied = false;

  TRY(format->writer(ctx, options.OutputDir, data, manifest));
  // Last, so that a manifest stands only beside a complete bundle.
  TRY(writeJSON(base::filepath::Join(options.OutputDir, kManifestFileName), manifest));
  return manifest;
}

}  // namespace strovia::exporter
