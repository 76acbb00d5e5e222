/*
 * Builds an MCP tool service over the local archive or the cloud and runs it for a single tool
 * call or for a stream of requests. Both runs follow one path: read the options, let
 * buildMCPService pick the backend from the mode word, use the service, close it, and then turn a
 * failure into the returned error. A single call takes its mode from the environment alone, while
 * serving lets --mode override it. Printing the tool definitions needs no service and opens
 * nothing.
 */
#include "cli/internal/cli/mcp_command.h"

#include <signal.h>
#include <stdlib.h>

#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/mcp/cloud.h"
#include "cli/internal/mcp/local_results.h"
#include "cli/internal/mcp/server.h"
#include "cli/internal/mcp/tools.h"
#include "core/base/context.h"
#include "core/base/json/record.h"
#include "core/base/text.h"

namespace strovia::cli {

namespace {

constexpr std::string_view kMCPCallUsage =
    "mcp call usage: strovia mcp call <tool> '<json>' [--data-dir <path>]";

// An unset variable reads as an empty string, so callers cannot tell unset from empty. The name is
// copied into a string because getenv needs a terminating zero, which a view does not promise.
std::string EnvValue(std::string_view name) {
  const char* value = ::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

}  // namespace

// Unknown words pass through, so "X" gives "x" and is refused only by buildMCPService.
std::string defaultMCPMode() {
  std::string mode = base::ToLower(base::TrimSpace(EnvValue("STROVIA_MCP_MODE")));
  return mode.empty() ? "local" : mode;
}

base::Result<MCPService> buildMCPService(std::string_view data_dir, std::string_view mode) {
  const std::string word = base::ToLower(base::TrimSpace(mode));
  if (word == "cloud") {
    const base::Context ctx = base::Context::Background();
    credentials::CloudCredentials cloud = TRY(credentials::resolveCloudCredentials(
        ctx, data_dir, EnvValue(credentials::kCloudEndpointEnv),
        EnvValue(credentials::kCloudTokenEnv)));
    // Both values are needed, and one made only of blanks counts as not found. Trimming serves
    // this test alone; the values are handed on as resolved.
    if (base::TrimSpace(cloud.Endpoint).empty() || base::TrimSpace(cloud.Token).empty()) {
      return base::Fail(mcp::ErrCloudLoginRequired);
    }
    MCPService built;
    built.service.DataDir = std::string(data_dir);
    built.service.Cloud =
        mcp::CloudBackend{.Endpoint = std::move(cloud.Endpoint), .Token = std::move(cloud.Token)};
    return built;
  }
  if (word == "local") {
    auto archive = lifecycle::openCLIStore(data_dir, sqlite::Access::kServe);
    if (!archive) return base::Fail(base::Wrap(archive.error(), "open local store"));
    MCPService built;
    built.archive.emplace(std::move(*archive));
    // Store borrows from the archive owned by the same struct, so the service must not be used
    // after Close. Returning moves the archive once more, so the pointer relies on a store whose
    // address survives a move of CLIStore.
    built.service.Store = &built.archive->store();
    built.service.DataDir = built.archive->dataDir();
    return built;
  }
  return base::Fail(base::Errorf("unsupported MCP mode {} (cloud or local)", base::Quote(mode)));
}

base::Result<MCPCallArgs> parseMCPCallArgs(const Args& args) {
  MCPCallArgs parsed;
  parsed.DataDir = clibase::defaultDataDir();
  std::vector<std::string> plain;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help counts wherever the loop meets it, except as the value of the data directory option:
    // "-data-dir --help" names a directory called "--help".
    if (arg == "-h" || arg == "--help")
      return base::Fail(base::NewError(std::string(kMCPCallUsage)));
    if (arg == "-data-dir" || arg == "--data-dir") {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("{} requires a value", arg));
      parsed.DataDir = args[++i];
      continue;
    }
    // Unknown options land here too, so in "ask --data-dir=/d" the second word is taken for the
    // JSON input and fails to parse.
    plain.push_back(arg);
  }
  if (plain.empty()) return base::Fail(base::NewError("tool name is required"));
  parsed.Tool = plain[0];
  if (plain.size() > 1) {
    // Decoding into a map lets only an object through: "[1]" fails, while "null" leaves the map
    // empty and so gives {}.
    std::map<std::string, json::Node> members;
    if (base::Status st = json::Unmarshal(plain[1], members); !st) {
      return base::Fail(base::Wrap(st.error(), "parse tool input JSON"));
    }
    for (auto& [key, value] : members) parsed.Arguments.Set(key, std::move(value));
  }
  return parsed;
}

base::Status runMCPTools(const Args&, std::ostream& out, std::ostream&) {
  auto encoded = json::MarshalIndent(mcp::Tools());
  if (!encoded) {
    return base::Fail(base::Wrap(encoded.error(), "mcp failed: encode tools"));
  }
  out << *encoded << "\n";
  return base::Ok();
}

base::Status runMCPCall(const Args& args, std::ostream& out, std::ostream&) {
  auto parsed = parseMCPCallArgs(args);
  if (!parsed) {
    // Argument mistakes exit with 2; failures from building the service onwards exit with 1.
    return base::Fail(clibase::UsageError(base::Wrap(parsed.error(), "mcp failed")));
  }
  // The parser refuses a missing name but accepts an empty one, which stops here before an archive
  // is opened.
  if (parsed->Tool.empty()) {
    return base::Fail(clibase::UsageError("mcp failed: tool name is required"));
  }
  auto built = buildMCPService(parsed->DataDir, defaultMCPMode());
  if (!built) {
    return base::Fail(base::Wrap(built.error(), "mcp failed"));
  }
  const base::Context ctx = base::Context::Background();
  auto result = built->service.Call(ctx, parsed->Tool, parsed->Arguments);
  if (!result) {
    built->Close();
    return base::Fail(base::Wrap(result.error(), "mcp failed"));
  }
  auto encoded = mcp::MarshalToolResult(*result, true);
  // Closing before the output is written keeps the archive lock from being held by a slow reader.
  built->Close();
  if (!encoded) {
    return base::Fail(base::Wrap(encoded.error(), "mcp failed: encode result"));
  }
  out << *encoded << "\n";
  return base::Ok();
}

base::Status runMCPServeWith(const Args& args, std::istream& in, std::ostream& out,
                             std::ostream& err) {
  auto fs = clibase::newFlagSet("mcp serve", err);
  std::string data_dir, mode;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&mode, "mode", defaultMCPMode(),
                "retrieval mode: cloud (product) or local (agent debugging)");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  auto built = buildMCPService(data_dir, mode);
  if (!built) {
    return base::Fail(base::Wrap(built.error(), "mcp failed"));
  }
  const base::Context ctx = base::Context::Background();
  const base::Status served = mcp::Serve(ctx, built->service, in, out);
  // Serve uses the archive until it returns, so the close comes after it, and before the check so
  // that both outcomes release the lock.
  built->Close();
  if (!served) {
    return base::Fail(base::Wrap(served.error(), "mcp failed"));
  }
  return base::Ok();
}

base::Status runMCPServe(const Args& args, std::ostream& out, std::ostream& err) {
  // A client that closes our output must get the failure reported, on
  // standard error and in the status, not a silent end by signal.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool changed = ::sigaction(SIGPIPE, &ignore, &before) == 0;
  base::Status served = runMCPServeWith(args, std::cin, out, err);
  // The signal disposition belongs to the whole process, so the caller's is put back, but only if
  // the first sigaction succeeded and really filled in the saved one.
  if (changed) ::sigaction(SIGPIPE, &before, nullptr);
  return served;
}

}  // namespace strovia::cli
