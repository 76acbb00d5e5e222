// `setup-backup`: backs up and restores an agent's own setup files (Codex or
// Claude Code configuration, instructions, skills, plugins, commands) byte
// for byte through the cloud. Not named in the root help.
//
//   strovia setup-backup preview --agent claude --root ~/.claude
//   strovia setup-backup create --agent claude --root ~/.claude
//       --consent-original-bytes --expected-checksum sha256:...
//   strovia setup-backup list [--machine <machine-id>]
//   strovia setup-backup restore --id <backup-id> --root <dir> [--preview]
//       [--consent-original-bytes --expected-checksum sha256:...]
//
// The subcommand comes first; one flag set serves all four. Each success
// prints exactly one compact JSON object on one line; a failure prints
// "setup backup failed: <text>" with status 1 (usage errors: status 2).
//
// The bytes travel unredacted, so nothing is uploaded or written without
// --consent-original-bytes and the checksum the user reviewed. The preview
// also lists what the secret scanner finds in the selected files, under
// "secretFindings": each file and rule with a count, never the matched text.
//
// The token is --token, else $STROVIA_CLOUD_TOKEN; when the endpoint
// (--endpoint) or the token is blank the stored login supplies both. The
// command runs under a context that SIGINT and SIGTERM cancel.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "core/base/json/record.h"
#include "core/setupbackup/bundle.h"

namespace strovia::cli {

base::Status runSetupBackup(const Args& args, std::ostream& out, std::ostream& err);

// One rule the secret scanner matched in one file of a bundle.
struct SetupSecretFinding {
  std::string Path;
  std::string RuleID;
  std::string Severity;
  int64_t Count = 0;  // matches of the rule in the file
  friend bool operator==(const SetupSecretFinding&, const SetupSecretFinding&) = default;
};
constexpr auto JsonFields(const SetupSecretFinding*) {
  return std::tuple{json::Field{"path", &SetupSecretFinding::Path},
                    json::Field{"ruleId", &SetupSecretFinding::RuleID},
                    json::Field{"severity", &SetupSecretFinding::Severity},
                    json::Field{"count", &SetupSecretFinding::Count}};
}

// The findings of the standard scanner over every file of the bundle, in
// bundle order, rules in the order first met within a file.
std::vector<SetupSecretFinding> scanSetupBundle(const setupbackup::Bundle& bundle);

}  // namespace strovia::cli
