// Command groups: a handler that picks a subcommand by its own first word
// the way Run picks a command. With no word (or "-h", "--help", "help") the
// group's help goes to the output stream; an unknown word is a usage error
// whose text is "<group> failed: unknown subcommand %q" and the help.
#pragma once

#include <ostream>

#include "cli/internal/cli/cli.h"

namespace strovia::cli {

base::Status runIndex(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSources(const Args& args, std::ostream& out,
                        std::ostream& err);  // no word: `sources list`
base::Status runRedactions(const Args& args, std::ostream& out, std::ostream& err);
base::Status runAudit(const Args& args, std::ostream& out, std::ostream& err);
base::Status runMCP(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSync(const Args& args, std::ostream& out, std::ostream& err);
base::Status runShare(const Args& args, std::ostream& out, std::ostream& err);
base::Status runDaemon(const Args& args, std::ostream& out, std::ostream& err);
base::Status runDaemonService(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::cli
