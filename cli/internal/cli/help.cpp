#include "cli/internal/cli/help.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/agents.h"

namespace strovia::cli {

namespace {

// Every help ends with its last line and a line feed, never a blank line.
constexpr std::string_view kRootHelp =
    "Strovia captures, normalizes, and searches local AI agent sessions.\n"
    "\n"
    "Usage:\n"
    "  strovia <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  init      First-run setup: data dirs, source discovery (upload consent: strovia sync enable "
    "--confirm)\n"
    "  login     Device-code login to the Strovia cloud (token stored in keychain or 0600 file)\n"
    "  logout    Clear the stored cloud credentials\n"
    "  whoami    Print the logged-in principal\n"
    "  machines  List, rename, or revoke Strovia Cloud machines\n"
    "  sources   Manage local source paths\n"
    "  audit     Verify local privacy and egress state\n"
    "  redactions Review and purge local redaction findings\n"
    "  sync      Review and control source-faithful Cloud artifact sync\n"
    "  restore   Restore a cloud snapshot into the local archive\n"
    "  pull      Pull one cloud session into the local archive\n"
    "  export    Export a local redacted archive bundle\n"
    "  share     Preview, publish, or revoke redacted shares\n"
    "  risks     List risky local events\n"
    "  daemon    Watch and reconcile local sources\n"
    "  import    Import a source file or directory\n"
    "  reprocess Re-run parsers over preserved raw sources\n"
    "  index     Build or refresh local indexes\n"
    "  search    Search the local archive\n"
    "  pack      Create a cited continuation pack\n"
    "  ask       Ask a cited question over a session\n"
    "  mcp       Inspect or run the local MCP surface\n"
    "  doctor    Check local readiness\n"
    "  version   Print version\n";

constexpr std::string_view kIndexHelp =
    "Strovia index refreshes optional local retrieval indexes.\n"
    "\n"
    "Usage:\n"
    "  strovia index embed [--data-dir <path>]\n"
    "  strovia index rebuild [--data-dir <path>]\n"
    "\n"
    "Notes:\n"
    "  set STROVIA_EMBEDDER=deterministic for local deterministic vectors\n";

constexpr std::string_view kSourcesHelp =
    "Strovia sources configure local agent session roots.\n"
    "\n"
    "Usage:\n"
    "  strovia sources list [--data-dir <path>]\n"
    "  strovia sources set <source> --path <path> [--data-dir <path>]\n"
    "  strovia sources set <source> --root <path> [--data-dir <path>]\n"
    "  strovia sources remove <source> --path <path> [--data-dir <path>]\n"
    "  strovia sources detect --path <path>\n"
    "\n"
    "Subcommands:\n"
    "  list   Show configured sources or fallback defaults\n"
    "  set    Persist one local source root\n"
    "  remove Remove one configured source root; archive data stays local\n"
    "  detect Detect a supported transcript format under a custom root\n"
    "\n"
    "Sources:\n";
// After the agents that read a database, from the registry.
constexpr std::string_view kDatabaseRootsNote =
    " accept an application data directory or direct SQLite database path\n";

constexpr std::string_view kSyncHelp =
    "Strovia sync reviews and controls source-faithful Cloud artifact backup.\n"
    "\n"
    "Usage:\n"
    "  strovia sync enable [--keep-local-chat <session-id,id>] [--confirm] [--data-dir <path>]\n"
    "  strovia sync disable [--confirm-retain-remote] [--data-dir <path>]\n"
    "  strovia sync status [--data-dir <path>]\n"
    "  strovia sync plan [--data-dir <path>]\n"
    "  strovia sync run [--endpoint <url>] [--token <token>] [--data-dir <path>]\n"
    "\n"
    "Notes:\n"
    "  enable shows sources, projects, chats, data classes, redaction, and backup scope before "
    "confirmation\n"
    "  disable stops new egress but retains remote records until a separate deletion action\n"
    "  plan writes local sync_queue metadata without contacting cloud services\n"
    "  run is the legacy normalized-record compatibility uploader; the Desktop daemon uses direct "
    "source-artifact operations\n"
    "  login never enables sync; planning and upload require the separate global enable\n";

constexpr std::string_view kRedactionsHelp =
    "Strovia redactions review safe local finding metadata.\n"
    "\n"
    "Usage:\n"
    "  strovia redactions list [--limit <n>] [--data-dir <path>]\n"
    "  strovia redactions ack <id> [--data-dir <path>]\n"
    "  strovia redactions purge <id> [--data-dir <path>]\n"
    "\n"
    "Notes:\n"
    "  purge updates redacted consumer views and keeps raw local blobs retained\n";

constexpr std::string_view kShareHelp =
    "Strovia share previews, publishes, and revokes redacted session excerpts.\n"
    "\n"
    "Usage:\n"
    "  strovia share preview <session-id> --out <dir> [--range start-end] [--data-dir <path>]\n"
    "  strovia share publish <session-id> [--visibility unlisted|public] [--range start-end] "
    "[--endpoint <url>] [--token <token>] [--data-dir <path>]\n"
    "  strovia share revoke <slug> [--endpoint <url>] [--token <token>] [--data-dir <path>]\n"
    "\n"
    "Notes:\n"
    "  detected high/critical findings must be acknowledged before preview or publish\n";

constexpr std::string_view kMCPHelp =
    "Strovia MCP exposes redacted memory tools.\n"
    "\n"
    "Usage:\n"
    "  strovia mcp tools\n"
    "  strovia mcp call <tool> '<json>' [--data-dir <path>]\n"
    "  strovia mcp serve [--mode cloud|local] [--data-dir <path>]\n"
    "\n"
    "Subcommands:\n"
    "  tools   Print MCP tool schemas as JSON\n"
    "  call    Execute one MCP tool and print JSON\n"
    "  serve   Run the stdio MCP server\n"
    "\n"
    "Notes:\n"
    "  cloud mode (STROVIA_MCP_MODE=cloud or --mode cloud) serves the hosted index\n"
    "  with the stored login; local mode is the default product surface\n";

constexpr std::string_view kAuditHelp =
    "Strovia audit verifies local privacy state.\n"
    "\n"
    "Usage:\n"
    "  strovia audit egress [--data-dir <path>]\n"
    "\n"
    "Notes:\n"
    "  egress reports account-wide sync uploads, rejections, and remote artifacts\n";

constexpr std::string_view kDaemonHelp =
    "Strovia daemon watches local agent sessions.\n"
    "\n"
    "Usage:\n"
    "  strovia daemon start [--data-dir <path>] [--once] [--preserve-raw] "
    "[--wait-for-source-confirmation]\n"
    "  strovia daemon api [--data-dir <path>] [--addr 127.0.0.1:7357] [--app-dir <path>]\n"
    "  strovia daemon status [--data-dir <path>]\n"
    "  strovia daemon service <print|install> [flags]\n"
    "\n"
    "Subcommands:\n";

// After the start line, which names the agents from the registry.
constexpr std::string_view kDaemonHelpTail =
    "  api      Serve the local read API\n"
    "  status   Show capture watermarks\n"
    "  service  Print daemon user-service templates\n"
    "\n"
    "Notes:\n"
    "  capture indexes source sessions without copying raw files by default\n"
    "  --preserve-raw opts into additional local raw snapshot storage\n";

constexpr std::string_view kDaemonServiceHelp =
    "Strovia daemon service manages the local capture service.\n"
    "\n"
    "Usage:\n"
    "  strovia daemon service print [--platform linux|macos] [--binary <path>] [--data-dir <path>] "
    "[--preserve-raw] [--wait-for-source-confirmation]\n"
    "  strovia daemon service install [--dry-run] [--platform linux|macos] [--binary <path>] "
    "[--data-dir <path>] [--preserve-raw] [--wait-for-source-confirmation] "
    "[--launch-at-login=true|false]\n"
    "  strovia daemon service status [--json] [--data-dir <path>]\n"
    "  strovia daemon service start|restart\n"
    "  strovia daemon service logs [--json] [--open] [--data-dir <path>]\n"
    "  strovia daemon service uninstall [--dry-run] [--data-dir <path>]\n"
    "  strovia daemon service uninstall --delete-archive --confirm-delete-archive "
    "DELETE-LOCAL-ARCHIVE [--data-dir <path>]\n"
    "\n"
    "Notes:\n"
    "  --platform defaults to this host: a systemd user unit on Linux, a per-user LaunchAgent on "
    "macOS\n"
    "  install/update needs no administrator access\n"
    "  raw source snapshots are disabled unless --preserve-raw is supplied\n"
    "  uninstall retains the local archive unless the exact deletion confirmation is supplied\n";

void Print(std::ostream& out, std::string_view text) { out << text; }

// "a", "a and b", "a, b, and c".
std::string ListWithAnd(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += words.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == words.size()) out += "and ";
    out += words[i];
  }
  return out;
}

// The registry's words in help order, and those of the agents whose root may
// be their database file as well as a directory.
void PrintSources(std::ostream& out) {
  std::vector<const agents::Agent*> rows;
  for (const agents::Agent& agent : agents::All()) rows.push_back(&agent);
  std::ranges::sort(rows, {}, &agents::Agent::HelpOrder);
  std::string words;
  std::vector<std::string_view> databases;
  for (const agents::Agent* agent : rows) {
    if (!words.empty()) words += ", ";
    words += agent->Word;
    if (agent->Database != nullptr) databases.push_back(agent->Word);
  }
  out << "  " << words << "\n";
  if (!databases.empty()) out << "  " << ListWithAnd(databases) << kDatabaseRootsNote;
}

// The display names of the agents the daemon help names, in its order.
void PrintDaemonAgents(std::ostream& out) {
  std::vector<const agents::Agent*> rows;
  for (const agents::Agent& agent : agents::All()) {
    if (agent.DaemonHelpOrder > 0) rows.push_back(&agent);
  }
  std::ranges::sort(rows, {}, &agents::Agent::DaemonHelpOrder);
  std::vector<std::string_view> names;
  for (const agents::Agent* agent : rows) names.push_back(agent->DisplayName);
  out << "  start    Poll configured " << ListWithAnd(names) << " sources\n";
}

}  // namespace

void printRootHelp(std::ostream& out) { Print(out, kRootHelp); }
void printIndexHelp(std::ostream& out) { Print(out, kIndexHelp); }
void printSourcesHelp(std::ostream& out) {
  Print(out, kSourcesHelp);
  PrintSources(out);
}
void printSyncHelp(std::ostream& out) { Print(out, kSyncHelp); }
void printRedactionsHelp(std::ostream& out) { Print(out, kRedactionsHelp); }
void printShareHelp(std::ostream& out) { Print(out, kShareHelp); }
void printMCPHelp(std::ostream& out) { Print(out, kMCPHelp); }
void printAuditHelp(std::ostream& out) { Print(out, kAuditHelp); }
void printDaemonHelp(std::ostream& out) {
  Print(out, kDaemonHelp);
  PrintDaemonAgents(out);
  Print(out, kDaemonHelpTail);
}
void printDaemonServiceHelp(std::ostream& out) { Print(out, kDaemonServiceHelp); }

}  // namespace strovia::cli
