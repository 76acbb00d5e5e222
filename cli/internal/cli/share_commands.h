// The share commands: a redacted, local-only preview of a session written
// into a directory for review, its publication to the cloud as a share, and
// the revocation of a share.
//
//   strovia share preview <session-id> --out <dir> [--range start-end] [--data-dir <path>]
//   strovia share publish <session-id> [--visibility unlisted|public] [--range start-end]
//                         [--expires <RFC 3339>] [--endpoint <url>] [--token <token>] [--data-dir
//                         <path>]
//   strovia share revoke <slug> [--endpoint <url>] [--token <token>] [--data-dir <path>]
//
// A preview or publish refuses while the session has high or critical
// findings that nobody acknowledged. `publish` builds the preview in a fresh
// private directory of its own (mode 0700, made under $TMPDIR, "/tmp", or the
// directory of --out), reads the bundle back from it and removes it when it
// is done, so no other account can read, redirect or swap what is published.
// What is sent is the preview's redacted text: a secret that the scanner
// finds never leaves, acknowledged or not. Endpoint and token default to
// $STROVIA_CLOUD_ENDPOINT and $STROVIA_CLOUD_TOKEN, then the stored login.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/cli/cli.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/sharepreview/sharepreview.h"

namespace strovia::cli {

base::Status runSharePreview(const Args& args, std::ostream& out, std::ostream& err);
base::Status runSharePublish(const Args& args, std::ostream& out, std::ostream& err);
base::Status runShareRevoke(const Args& args, std::ostream& out, std::ostream& err);

// The arguments of one share subcommand, read by hand: each flag takes the
// next argument whatever it looks like, a flag given twice keeps its last
// value, "-h"/"--help" in the place of a flag fails with the usage text, and
// anything else (a "--flag=value" form included) is positional.
struct ShareArgs {
  std::string SessionID;  // preview and publish, trimmed
  std::string Slug;       // revoke, trimmed
  std::string OutputDir;  // as given
  sharepreview::MessageRange Range;
  std::string DataDir;     // default: defaultDataDir()
  std::string Visibility;  // publish, trimmed; default "unlisted"
  std::optional<base::Time> ExpiresAt;
  std::string Endpoint;  // default: $STROVIA_CLOUD_ENDPOINT
  std::string Token;     // default: $STROVIA_CLOUD_TOKEN
};

// `subcommand` is "preview", "publish" or "revoke". Failures: the usage
// text, "%s requires a value", "--expires must be RFC3339", "session id is
// required", "slug is required", "unexpected argument %q", "--out is
// required", and ParseMessageRange's. An argument that assigns a token
// ("--token=x", "-token=x") is never a session id or a slug: any subcommand
// refuses it as unexpected. Arguments are quoted by
// credentials::quotedArgument, so no token is shown.
base::Result<ShareArgs> parseShareArgs(const Args& args, std::string_view subcommand);

}  // namespace strovia::cli
