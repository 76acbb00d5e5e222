// The review commands over the archive: risky shell events, recorded
// secret-scanner findings, and a short account of what may have left the
// machine.
//
//   strovia risks [--since 24h] [--limit N] [--data-dir D]
//   strovia redactions list [--limit N] [--data-dir D]
//   strovia redactions ack <id> [--data-dir D]
//   strovia redactions purge <id> [--data-dir D]
//   strovia audit egress [--data-dir D]
//
// `risks` prints each event's command and file path through the standard
// secret scanner, as every way out of the archive does; of a finding's
// metadata only message_seq, message_id and chunk_id are ever printed.
// `audit egress` counts what left the machine: normalized batches uploaded
// and rejected, artifacts with a remote key, and source artifacts that the
// backup's upload ledger shows sent; its verdict is "egress: none" only when
// every count is zero.
// `redactions purge` rewrites the archive's message and chunks only: raw
// source copies in the blob store are retained.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/cli/cli.h"
#include "core/base/error.h"
#include "core/schema/schema.h"

namespace strovia::cli {

base::Status runRisks(const Args& args, std::ostream& out, std::ostream& err);
base::Status runRedactionsList(const Args& args, std::ostream& out, std::ostream& err);
base::Status runRedactionsAck(const Args& args, std::ostream& out, std::ostream& err);
base::Status runRedactionsPurge(const Args& args, std::ostream& out, std::ostream& err);
base::Status runAuditEgress(const Args& args, std::ostream& out, std::ostream& err);

struct RedactionIDArgs {
  std::string ID;  // trimmed, never blank
  std::string DataDir;
};

// `<id> [--data-dir D]` ("-data-dir" too; "--data-dir=D" is a plain
// argument) for `subcommand` ("ack" or "purge"). Failures: the usage text
// for -h/--help, "%s requires a value", "redaction finding id is required",
// "unexpected argument %q".
base::Result<RedactionIDArgs> parseRedactionIDArgs(const Args& args, std::string_view subcommand);

// "message_seq=..,message_id=..,chunk_id=.." with the trimmed non-blank
// values of those keys only, in that order; "-" when none.
std::string safeRedactionMetadata(const schema::StringMap& metadata);

}  // namespace strovia::cli
