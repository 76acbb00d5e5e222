#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/cli/ask_command.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/cli/export_command.h"
#include "cli/internal/cli/groups.h"
#include "cli/internal/cli/help.h"
#include "cli/internal/cli/import_command.h"
#include "cli/internal/cli/init_command.h"
#include "cli/internal/cli/pack_command.h"
#include "cli/internal/cli/reprocess_command.h"
#include "cli/internal/cli/restore_command.h"
#include "cli/internal/cli/review_commands.h"
#include "cli/internal/cli/search_command.h"
#include "cli/internal/cli/setup_backup_command.h"
#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/credentials/account_commands.h"
#include "cli/internal/credentials/machines_command.h"
#include "core/base/text.h"
#include "core/store/sqlite/lock_wait.h"

namespace strovia::cli {

namespace {

struct Command {
  std::string_view word;
  Handler handler;
};

// The account commands with this command line's --data-dir default.
// They print their own failures and return an exit status.
Handler AccountCommand(int (*run)(const credentials::CommandArgs&, std::ostream&, std::ostream&,
                                  const credentials::AccountCommandEnv&)) {
  return [run](const Args& args, std::ostream& out, std::ostream& err) {
    return clibase::FromExitStatus(
        run(args, out, err, {.DefaultDataDir = clibase::defaultDataDir()}));
  };
}

// One registration per command word, compared exactly with the whole first
// argument. "setup-backup" is dispatched although the root help does not
// list it.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"init", runInit},
      {"doctor", runDoctor},
      {"sources", runSources},
      {"import", runImport},
      {"reprocess", runReprocess},
      {"index", runIndex},
      {"search", runSearch},
      {"pack", runPack},
      {"ask", runAsk},
      {"risks", runRisks},
      {"redactions", runRedactions},
      {"audit", runAudit},
      {"export", runExport},
      {"mcp", runMCP},
      {"login", AccountCommand(credentials::runLoginWith)},
      {"logout", AccountCommand(credentials::runLogoutWith)},
      {"whoami", AccountCommand(credentials::runWhoamiWith)},
      {"machines", AccountCommand(credentials::runMachinesWith)},
      {"sync", runSync},
      {"restore", runRestore},
      {"pull", runPull},
      {"setup-backup", runSetupBackup},
      {"share", runShare},
      {"daemon", runDaemon},
  };
  return table;
}

}  // namespace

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
    out << clibase::versionLine() << "\n";
    return kStatusOK;
  }
  // A command kept waiting for the archive's write lock says by whom.
  sqlite::LockWaitReport lock_waits(err);
  for (const auto& command : Commands()) {
    if (command.word == word) {
      return clibase::ExitStatus(command.handler(Args(args.begin() + 1, args.end()), out, err),
                                 err);
    }
  }
  std::ostringstream text;
  text << "unknown command " << base::Quote(word) << "\n\n";
  printRootHelp(text);
  std::string message = std::move(text).str();
  message.pop_back();  // the help's last line feed: ExitStatus ends the text with one
  return clibase::ExitStatus(base::Fail(clibase::UsageError(std::move(message))), err);
}

}  // namespace strovia::cli
