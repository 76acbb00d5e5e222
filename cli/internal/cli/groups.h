// Command groups: a handler that picks a subcommand by its own first word
// the way Run picks a command. With no word (or "-h", "--help", "help") the
// group's help goes to the output stream with status 0; an unknown word
// prints "<group> failed: unknown subcommand %q" and the help on the error
// stream with status 2.
#pragma once

#include <ostream>

#include "cli/internal/cli/cli.h"

namespace strovia::cli {

int runIndex(const Args& args, std::ostream& out, std::ostream& err);
int runSources(const Args& args, std::ostream& out, std::ostream& err);  // no word: `sources list`
int runRedactions(const Args& args, std::ostream& out, std::ostream& err);
int runAudit(const Args& args, std::ostream& out, std::ostream& err);
int runMCP(const Args& args, std::ostream& out, std::ostream& err);
int runSync(const Args& args, std::ostream& out, std::ostream& err);
int runShare(const Args& args, std::ostream& out, std::ostream& err);
int runDaemon(const Args& args, std::ostream& out, std::ostream& err);
int runDaemonService(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::cli
