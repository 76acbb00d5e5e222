#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/cli/build_info.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/cli/export_command.h"
#include "cli/internal/cli/groups.h"
#include "cli/internal/cli/help.h"
#include "cli/internal/cli/import_command.h"
#include "cli/internal/cli/reprocess_command.h"
#include "cli/internal/cli/search_command.h"
#include "core/base/text.h"

namespace strovia::cli {

namespace {

struct Command {
  std::string_view word;
  Handler handler;
};

// One registration per command word, compared exactly with the whole first
// argument. The issue that builds a command puts its handler in place of
// notAvailable. "setup-backup" is dispatched although the root help does not
// list it.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"init", notAvailable("init")},
      {"doctor", notAvailable("doctor")},
      {"sources", runSources},
      {"import", runImport},
      {"reprocess", runReprocess},
      {"index", runIndex},
      {"search", runSearch},
      {"pack", notAvailable("pack")},
      {"ask", notAvailable("ask")},
      {"risks", notAvailable("risks")},
      {"redactions", runRedactions},
      {"audit", runAudit},
      {"export", runExport},
      {"mcp", runMCP},
      {"login", notAvailable("login")},
      {"logout", notAvailable("logout")},
      {"whoami", notAvailable("whoami")},
      {"machines", notAvailable("machines")},
      {"sync", runSync},
      {"restore", notAvailable("restore")},
      {"pull", notAvailable("pull")},
      {"setup-backup", notAvailable("setup-backup")},
      {"share", runShare},
      {"daemon", runDaemon},
  };
  return table;
}

}  // namespace

Handler notAvailable(std::string command) {
  return [command = std::move(command)](const Args&, std::ostream&, std::ostream& err) {
    err << command << " is not available in this build\n";
    return kStatusFailure;
  };
}

int Run(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    printRootHelp(out);
    return kStatusOK;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "--help" || word == "help") {
    printRootHelp(out);
    return kStatusOK;
  }
  if (word == "version") {
    out << versionLine() << "\n";
    return kStatusOK;
  }
  for (const auto& command : Commands()) {
    if (command.word == word) {
      return command.handler(Args(args.begin() + 1, args.end()), out, err);
    }
  }
  err << "unknown command " << base::Quote(word) << "\n\n";
  printRootHelp(err);
  return kStatusUsage;
}

}  // namespace strovia::cli
