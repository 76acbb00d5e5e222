// `machines`: the machines registered with the cloud account, listed with
// their state and last contact, renamed, or revoked so that they can no
// longer upload.
//
//   strovia machines list [--endpoint <url>] [--token <token>] [--data-dir <path>]
//   strovia machines rename <machine-id> --label <label> [cloud flags]
//   strovia machines revoke <machine-id> [cloud flags]
//
// The arguments are read by hand (only the two-argument "--flag value" form
// exists) and the messages are the command's own. The endpoint and token
// default to $STROVIA_CLOUD_ENDPOINT and $STROVIA_CLOUD_TOKEN; when either is
// blank the stored login fills in (resolveCloudCredentials). Nothing is
// stored locally, except a refreshed login during that resolution.
//
// Safety: the token goes only to an https endpoint or to plain http on this
// machine's loopback host, and is never written to either stream, not even
// when it stands in a malformed "--token=<value>" argument.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/credentials/account_commands.h"
#include "core/base/error.h"

namespace strovia::credentials {

struct MachineCommand {
  std::string DataDir{};
  std::string Endpoint{};   // as given
  std::string Token{};      // as given; a secret
  std::string MachineID{};  // trimmed; rename and revoke only
  std::string Label{};      // trimmed; rename only
};

// Reads the arguments after the subcommand ("list", "rename" or "revoke"),
// starting from `default_data_dir` and the two environment variables.
// Errors (printed by the command after "machines <sub> failed: "): "usage
// requested", "<flag> requires a value", "unknown flag %q" (quoted by
// quotedArgument, so no token is shown), "list does not accept a machine
// id", "machine id is required", "--label is required".
base::Result<MachineCommand> parseMachineCommandArgs(std::string_view subcommand,
                                                     const CommandArgs& args,
                                                     std::string_view default_data_dir);

void printMachinesHelp(std::ostream& out);

int runMachinesWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                    const AccountCommandEnv& env);

}  // namespace strovia::credentials
