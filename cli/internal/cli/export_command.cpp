#include "cli/internal/cli/export_command.h"

#include <fmt/format.h>

#include <string>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/context.h"
#include "core/base/text.h"
#include "core/exporter/exporter.h"

namespace strovia::cli {

int runExport(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("export", err);
  std::string data_dir, out_dir, mode, format;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&out_dir, "out", "", "output directory for export files");
  fs->StringVar(&mode, "mode", std::string(exporter::kModeRedacted), "export mode");
  fs->StringVar(&format, "format", std::string(exporter::kFormatJSONL),
                "export format: jsonl, markdown, or sqlite");
  if (!clibase::parseFlags(*fs, args)) return kStatusUsage;

  if (base::TrimSpace(out_dir).empty()) {
    err << "export failed: --out is required\n";
    return kStatusUsage;
  }

  auto lock = lifecycle::acquireLifecycleFileLock(data_dir, lifecycle::kArchiveLockSuffix, lifecycle::kArchiveLockLabel,
                                       /*exclusive=*/false);
  if (!lock) {
    err << "export failed: " << lock.error().message() << "\n";
    return kStatusFailure;
  }
  if (auto st = lifecycle::requireArchiveDeletionComplete(data_dir); !st) {
    err << "export failed: " << st.error().message() << "\n";
    return kStatusFailure;
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    err << "export failed: open local store: " << archive.error().message() << "\n";
    return kStatusFailure;
  }

  auto manifest = exporter::Export(base::Context::Background(), &archive->store(),
                                   {.OutputDir = out_dir, .Mode = mode, .Format = format});
  // The database closes (and its lock goes) before the command's own lock,
  // which is released when `lock` leaves scope.
  (void)archive->Close();  // a close failure changes nothing about what was written
  if (!manifest) {
    err << "export failed: " << manifest.error().message() << "\n";
    return kStatusFailure;
  }
  out << fmt::format(
      "exported {} mode={} format={} sessions={} messages={} events={} chunks={} artifacts={} "
      "redactions={} sync_queue={} raw_blobs_copied={}\n",
      out_dir, manifest->Mode, manifest->Format, manifest->Sessions, manifest->Messages,
      manifest->Events, manifest->Chunks, manifest->Artifacts, manifest->RedactionFindings,
      manifest->SyncQueueEntries, manifest->RawBlobsCopied);
  return kStatusOK;
}

}  // namespace strovia::cli
