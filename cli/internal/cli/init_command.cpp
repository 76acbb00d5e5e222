/*
 * Prepares a data directory in fixed steps and reports on each: directories, machine identity,
 * optional embedding model, source list, cloud-sync state. The first step to fail returns at once,
 * so lines already printed and files already made remain, and later steps never run.
 */
#include "cli/internal/cli/init_command.h"

#include <fmt/format.h>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/local_sources.h"
#include "cli/internal/credentials/cloud_sync_gate.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"
#include "core/llm/local_model.h"
#include "core/machine/identity.h"

namespace strovia::cli {

std::string syncStateLabel(bool enabled) { return enabled ? "enabled" : "disabled"; }

base::Status runInit(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("init", err);
  std::string data_dir, model_path;
  bool yes = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&model_path, "install-embedding-model", "",
                "path to a local ONNX embedding model to verify and manage");
  // Still parsed so that command lines carrying it are accepted; the value is not read.
  fs->BoolVar(&yes, "yes", false,
              "deprecated: init is local-only; use strovia sync enable --confirm");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  // The data directory comes before its child, so when it cannot be made the error names it and
  // not its models directory.
  for (const std::string& dir : {data_dir, base::filepath::Join(data_dir, "models")}) {
    if (auto made = base::MkdirAll(dir); !made) {
      return base::Fail(base::Wrapf(made.error(), "init failed: create {}", dir));
    }
  }
  // Loaded here but printed only after the model step, so a failure of either leaves the output
  // empty.
  auto identity = machine::LoadOrCreate(data_dir);
  if (!identity) {
    return base::Fail(base::Wrap(identity.error(), "init failed: machine identity"));
  }
  // A path of nothing but blanks counts as none; any other is passed on as typed, untrimmed.
  if (!base::TrimSpace(model_path).empty()) {
    auto manifest = llm::WriteLocalModelManifest(data_dir, model_path);
    if (!manifest) {
      return base::Fail(base::Wrap(manifest.error(), "init failed: install embedding model"));
    }
    out << fmt::format("embedding model: {} version={} dimensions={}\n", manifest->ModelID,
                       manifest->Version, manifest->Dimensions);
  } else {
    out << "embedding model: not installed (search remains FTS-only)\n";
  }
  out << "initialized local Strovia data dir at " << data_dir << "\n";
  out << fmt::format("machine id: {} ({})\n", identity->ID, identity->Label);

  auto sources = clibase::loadLocalSourcesForDisplay(data_dir);
  if (!sources) {
    return base::Fail(base::Wrap(sources.error(), "init failed"));
  }
  out << "discovered sources:\n";
  for (const capture::LocalSource& source : sources->Entries) {
    // Expanded once, so the path shown is the very one tested for existence.
    const std::string root = capture::ExpandHome(source.RootPath);
    out << fmt::format(
        "- {} path={} account_hint={} exists={}\n", clibase::sourceListLabel(source.SourceType),
        root, clibase::displaySourceValue(source.AccountHint), clibase::sourcePathExists(root));
  }

  // Comes before the closing lines, so they appear only when the state is known. A state already
  // enabled is kept and shown as such.
  auto sync = credentials::ensureCloudSyncState(data_dir);
  if (!sync) {
    return base::Fail(base::Wrap(sync.error(), "init failed"));
  }
  out << "local capture: enabled\n";
  out << "cloud account: not required\n";
  out << fmt::format(
      "cloud sync: {} (strovia login, then review and confirm with strovia sync enable "
      "--confirm)\n",
      syncStateLabel(sync->Enabled));
  return base::Ok();
}

}  // namespace strovia::cli
