// The `import` command: one agent source brought into the archive on demand.
//
//   strovia import --source codex --path ~/.codex/sessions/rollout.jsonl
//   strovia import --source hermes --path ~/.hermes --progress
//   strovia import --source claude_code --path ~/.claude/projects --preserve-raw
//
// A file (or agent database) goes through the importer once; a directory gets
// one reconciler pass over its files. A Hermes directory stands for the
// state.db inside it. The command holds the shared archive lock of the data
// directory for its whole run, opens the archive through the opener and
// leaves the machine identity behind. Exit status: 0 success, 1 failure
// (including a directory pass with failed files), 2 usage error (including a
// --path that cannot be examined).
//
// With --progress, machine-readable lines go to the output stream before
// the summary:
//   progress source_total=N source_processed=D imported=D skipped=0 failed=0 unit=sessions
//     (a Hermes database, counted in sessions; at most one line per 250 ms,
//      the first and last always)
//   progress source_total=N source_processed=D imported=I skipped=S failed=F
//     (a directory, counted in files; one line per file)
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/cli/cli.h"
#include "core/base/context.h"
#include "core/base/time.h"
#include "core/capture/reconciler.h"
#include "core/store/sqlite/store.h"

namespace strovia::cli {

base::Status runImport(const Args& args, std::ostream& out, std::ostream& err);

// What a directory import needs besides the store; texts as the user gave
// them (runImport trims the source name and account hint).
struct ImportDirectoryRequest {
  std::string SourceWord;  // a key of sourceWords()
  std::string Path;
  std::string DataDir;  // where the blob store and the embedder's model live
  std::string MachineID;
  std::string SourceName;
  std::string AccountHint;
  bool PreserveRaw = false;
  bool Progress = false;
};

// One reconciler pass over the directory; prints the directory summary and
// one line per failed file. Fails when the pass fails or any file did (then
// with the files' lines already printed).
base::Status runImportDirectory(const base::Context& ctx, sqlite::Store* store,
                                const ImportDirectoryRequest& request, std::ostream& out,
                                std::ostream& err);

// Whether imports of this source type read a whole database of sessions
// rather than one session's file.
bool isDatabaseSource(std::string_view source_type);

// The importer's progress callback for one file: throttled to one line per
// 250 ms, except that the first (done 0) and last (done == total) calls
// always print.
class ImportProgressPrinter {
 public:
  // REQUIRES: out and clock outlive the printer.
  explicit ImportProgressPrinter(std::ostream& out, const base::Clock& clock = base::SystemClock())
      : out_(out), clock_(clock) {}
  void operator()(int64_t done, int64_t total);

 private:
  std::ostream& out_;
  const base::Clock& clock_;
  base::Time last_;  // zero until the first line
};

// The reconciler's per-file progress: one line per call, never throttled.
void printReconcileProgress(std::ostream& out, const capture::ReconcileProgress& p);

}  // namespace strovia::cli
