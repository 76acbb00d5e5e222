// The `mcp` group: the MCP tool service on the command line.
//
//   strovia mcp serve [--data-dir D] [--mode local|cloud]   # an agent's MCP server
//   strovia mcp tools                                       # the tool definitions
//   strovia mcp call <tool> '<json>' [--data-dir D]         # one tool, for debugging
//
// The service answers from the local archive ("local", the default) or from
// the cloud copy of the user's sessions with the stored login ("cloud").
// `mcp call` always uses the default mode, $STROVIA_MCP_MODE.
//
// `mcp serve` writes nothing but MCP responses on its output; every message
// goes to the error stream. In local mode it holds the shared archive lock
// until its input ends.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/cli/cli.h"
#include "cli/internal/lifecycle/opener.h"
#include "cli/internal/mcp/service.h"
#include "core/base/error.h"
#include "core/base/json/node.h"

namespace strovia::cli {

base::Status runMCPServe(const Args& args, std::ostream& out, std::ostream& err);
base::Status runMCPTools(const Args& args, std::ostream& out, std::ostream& err);
base::Status runMCPCall(const Args& args, std::ostream& out, std::ostream& err);

// runMCPServe over the given request stream instead of standard input.
base::Status runMCPServeWith(const Args& args, std::istream& in, std::ostream& out,
                             std::ostream& err);

// $STROVIA_MCP_MODE trimmed and lower-cased; blank or unset gives "local".
std::string defaultMCPMode();

// The tool service of one command run. Move-only; Close (or destruction)
// closes the archive and releases its lock in local mode, and does nothing in
// cloud mode.
struct MCPService {
  std::optional<lifecycle::CLIStore> archive;  // local mode only
  mcp::Service service;

  void Close() {
    if (archive) (void)archive->Close();  // nothing was written that a close could lose
  }
};

// Mode words "local" and "cloud", after trimming and lower-casing. Failures:
// "unsupported MCP mode %q (cloud or local)" (the mode as given), the cloud
// credential error unchanged, mcp::ErrCloudLoginRequired when no endpoint or
// token is found, "open local store: %w".
base::Result<MCPService> buildMCPService(std::string_view data_dir, std::string_view mode);

struct MCPCallArgs {
  std::string Tool;
  json::Node Arguments = json::Node::Map();  // always an object
  std::string DataDir;
};

// `<tool> ['<json object>'] [--data-dir D]` ("-data-dir" too; "--data-dir=D"
// is a plain argument); plain arguments after the second are ignored.
// Failures: the usage text for -h/--help, "%s requires a value", "tool name
// is required", "parse tool input JSON: %w".
base::Result<MCPCallArgs> parseMCPCallArgs(const Args& args);

}  // namespace strovia::cli
