#include "cli/internal/cli/groups.h"

#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/cli/help.h"
#include "cli/internal/cli/index_command.h"
#include "cli/internal/cli/mcp_command.h"
#include "cli/internal/cli/review_commands.h"
#include "cli/internal/cli/share_commands.h"
#include "cli/internal/cli/sources_command.h"
#include "cli/internal/cli/sync_commands.h"
#include "cli/internal/cli/sync_run.h"
#include "cli/internal/daemon/daemon_api.h"
#include "cli/internal/daemon/daemon_loop.h"
#include "cli/internal/daemon/daemon_status.h"
#include "cli/internal/lifecycle/archive_lock.h"
#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_install.h"
#include "cli/internal/service/service_logs.h"
#include "cli/internal/service/service_run.h"
#include "cli/internal/service/service_status.h"
#include "cli/internal/service/service_uninstall.h"
#include "core/base/text.h"

namespace strovia::cli {

namespace {

// The handlers of the serving packages print their own failures and return
// an exit status.
Handler Printing(int (*run)(const Args&, std::ostream&, std::ostream&)) {
  return [run](const Args& args, std::ostream& out, std::ostream& err) {
    return clibase::FromExitStatus(run(args, out, err));
  };
}

struct Subcommand {
  std::string_view word;
  Handler handler;
};

struct Group {
  std::string_view name;  // as in "<name> failed: unknown subcommand %q"
  void (*help)(std::ostream&);
  std::vector<Subcommand> subcommands;
  // Runs with no arguments when no word is given; unset: print the help.
  std::string_view defaultWord;
};

bool IsHelpWord(std::string_view word) {
  return word == "-h" || word == "--help" || word == "help";
}

base::Status Dispatch(const Group& group, const Args& args, std::ostream& out, std::ostream& err) {
  const Subcommand* chosen = nullptr;
  Args rest;
  if (args.empty() || IsHelpWord(args[0])) {
    if (!args.empty() || group.defaultWord.empty()) {
      group.help(out);
      return base::Ok();
    }
    for (const auto& sub : group.subcommands) {
      if (sub.word == group.defaultWord) chosen = &sub;
    }
  } else {
    for (const auto& sub : group.subcommands) {
      if (sub.word == args[0]) chosen = &sub;
    }
    rest.assign(args.begin() + 1, args.end());
  }
  if (chosen == nullptr) {
    std::ostringstream text;
    // No word: a default word missing from the table, a programming error.
    if (!args.empty())
      text << group.name << " failed: unknown subcommand " << base::Quote(args[0]) << "\n";
    group.help(text);
    std::string message = std::move(text).str();
    message.pop_back();  // the help's last line feed: the adapter ends the text with one
    return base::Fail(clibase::UsageError(std::move(message)));
  }
  return chosen->handler(rest, out, err);
}

// One table per group, so that choosing a subcommand, the default word and
// the unknown-subcommand error are written once, in Dispatch.
const Group& IndexGroup() {
  static const Group g{
      "index", printIndexHelp, {{"embed", runIndexEmbed}, {"rebuild", runIndexRebuild}}, {}};
  return g;
}

const Group& SourcesGroup() {
  static const Group g{"sources",
                       printSourcesHelp,
                       {
                           {"list", runSourcesList},
                           {"set", runSourcesSet},
                           {"detect", runSourcesDetect},
                           {"remove", runSourcesRemove},
                       },
                       "list"};
  return g;
}

const Group& RedactionsGroup() {
  static const Group g{"redactions",
                       printRedactionsHelp,
                       {
                           {"list", runRedactionsList},
                           {"ack", runRedactionsAck},
                           {"purge", runRedactionsPurge},
                       },
                       {}};
  return g;
}

const Group& AuditGroup() {
  static const Group g{"audit", printAuditHelp, {{"egress", runAuditEgress}}, {}};
  return g;
}

const Group& MCPGroup() {
  static const Group g{"mcp",
                       printMCPHelp,
                       {
                           {"tools", runMCPTools},
                           {"call", runMCPCall},
                           {"serve", runMCPServe},
                       },
                       {}};
  return g;
}

const Group& SyncGroup() {
  static const Group g{"sync",
                       printSyncHelp,
                       {
                           {"enable", runSyncEnable},
                           {"disable", runSyncDisable},
                           {"status", runSyncStatus},
                           {"plan", runSyncPlan},
                           {"run", runSyncRun},
                       },
                       {}};
  return g;
}

const Group& ShareGroup() {
  static const Group g{"share",
                       printShareHelp,
                       {
                           {"preview", runSharePreview},
                           {"publish", runSharePublish},
                           {"revoke", runShareRevoke},
                       },
                       {}};
  return g;
}

const Group& DaemonGroup() {
  static const Group g{"daemon",
                       printDaemonHelp,
                       {
                           {"start", Printing(daemon::runDaemonStart)},
                           {"api", Printing(daemon::runDaemonAPI)},
                           {"status", Printing(daemon::runDaemonStatus)},
                           {"service", runDaemonService},
                           {"archive-lock", Printing(lifecycle::runDaemonArchiveLock)},
                       },
                       {}};
  return g;
}

const Group& DaemonServiceGroup() {
  static const Group g{"daemon service",
                       printDaemonServiceHelp,
                       {
                           {"run", Printing(service::runDaemonServiceRun)},
                           {"logs", Printing(service::runDaemonServiceLogs)},
                           {"print", Printing(service::runDaemonServicePrint)},
                           {"start",
                            [](const Args& a, std::ostream& o, std::ostream& e) {
                              return clibase::FromExitStatus(
                                  service::runDaemonServiceControl(a, o, e, /*restart=*/false));
                            }},
                           {"restart",
                            [](const Args& a, std::ostream& o, std::ostream& e) {
                              return clibase::FromExitStatus(
                                  service::runDaemonServiceControl(a, o, e, /*restart=*/true));
                            }},
                           {"status", Printing(service::runDaemonServiceStatus)},
                           {"install", Printing(service::runDaemonServiceInstall)},
                           {"uninstall", Printing(service::runDaemonServiceUninstall)},
                       },
                       {}};
  return g;
}

}  // namespace

base::Status runIndex(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(IndexGroup(), a, o, e);
}
base::Status runSources(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(SourcesGroup(), a, o, e);
}
base::Status runRedactions(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(RedactionsGroup(), a, o, e);
}
base::Status runAudit(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(AuditGroup(), a, o, e);
}
base::Status runMCP(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(MCPGroup(), a, o, e);
}
base::Status runSync(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(SyncGroup(), a, o, e);
}
base::Status runShare(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(ShareGroup(), a, o, e);
}
base::Status runDaemon(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(DaemonGroup(), a, o, e);
}
base::Status runDaemonService(const Args& a, std::ostream& o, std::ostream& e) {
  return Dispatch(DaemonServiceGroup(), a, o, e);
}

}  // namespace strovia::cli
