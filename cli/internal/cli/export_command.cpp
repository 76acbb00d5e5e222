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

base::Status runExport(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("export", err);
  std::string data_dir, out_dir, mode, format;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&out_dir, "out", "", "output directory for export files");
  fs->StringVar(&mode, "mode", std::string(exporter::kModeRedacted), "export mode");
  fs->StringVar(&format, "format", std::string(exporter::kFormatJSONL),
                "export format: jsonl, markdown, or sqlite");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  if (base::TrimSpace(out_dir).empty()) {
    return base::Fail(clibase::UsageError("export failed: --out is required"));
  }

  auto lock = lifecycle::acquireLifecycleFileLock(data_dir, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel,
                                                  /*exclusive=*/false);
  if (!lock) {
    return base::Fail(base::Wrap(lock.error(), "export failed"));
  }
  if (auto st = lifecycle::requireArchiveDeletionComplete(data_dir); !st) {
    return base::Fail(base::Wrap(st.error(), "export failed"));
  }
  auto archive = lifecycle::openCLIStore(data_dir, sqlite::Access::kRead);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "export failed: open local store"));
  }

  auto manifest = exporter::Export(base::Context::Background(), &archive->store(),
                                   {.OutputDir = out_dir, .Mode = mode, .Format = format});
  // The database closes (and its lock goes) before the command's own lock,
  // which is released when `lock` leaves scope.
  (void)archive->Close();  // a close failure changes nothing about what was written
  if (!manifest) {
    return base::Fail(base::Wrap(manifest.error(), "export failed"));
  }
  out << fmt::format(
      "exported {} mode={} format={} sessions={} messages={} events={} chunks={} artifacts={} "
      "redactions={} sync_queue={} raw_blobs_copied={}\n",
      out_dir, manifest->Mode, manifest->Format, manifest->Sessions, manifest->Messages,
      manifest->Events, manifest->Chunks, manifest->Artifacts, manifest->RedactionFindings,
      manifest->SyncQueueEntries, manifest->RawBlobsCopied);
  return base::Ok();
}

}  // namespace strovia::cli
