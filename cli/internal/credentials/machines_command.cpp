/*
 * Runs the machines subcommands from raw arguments to printed result. runMachinesWith checks the
 * subcommand, has parseMachineCommandArgs read the rest, resolves the endpoint and token, and then
 * makes a single machines request through cloudMachineRequest, whose JSON reply becomes the
 * output. Usage mistakes end with status 2 before any login is resolved; a missing login or a
 * failed call ends with status 1. Results go to `out` and failures to `err`.
 */
#include "cli/internal/credentials/machines_command.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include "cli/internal/credentials/account_call.h"
#include "cli/internal/credentials/redacted_args.h"
#include "cli/internal/credentials/resolve.h"
#include "core/base/http/escape.h"
#include "core/base/json/record.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::credentials {

namespace {

constexpr int kStatusOK = 0;
constexpr int kStatusFailure = 1;
constexpr int kStatusUsage = 2;

// One registered machine as the cloud sends it.
struct cloudMachine {
  std::string machineId;
  std::string label;
  std::string status;
  base::Time registeredAt;
  std::optional<base::Time> lastSeenAt;  // absent or null: never seen
  std::optional<base::Time> revokedAt;
};
// Ties each JSON key to its member. The pointer parameter is unnamed and serves only to select the
// overload by type.
constexpr auto JsonFields(const cloudMachine*) {
  return std::tuple{json::Field{"machineId", &cloudMachine::machineId},
                    json::Field{"label", &cloudMachine::label},
                    json::Field{"status", &cloudMachine::status},
                    json::Field{"registeredAt", &cloudMachine::registeredAt},
                    json::Field{"lastSeenAt", &cloudMachine::lastSeenAt},
                    json::Field{"revokedAt", &cloudMachine::revokedAt}};
}

struct cloudMachineList {
  std::vector<cloudMachine> machines;
};
constexpr auto JsonFields(const cloudMachineList*) {
  return std::tuple{json::Field{"machines", &cloudMachineList::machines}};
}

// Body of the rename call, for example {"label":"Work laptop"}.
struct renameRequest {
  std::string label;
};
constexpr auto JsonFields(const renameRequest*) {
  return std::tuple{json::Field{"label", &renameRequest::label}};
}

// An unset variable and an empty one both give "". The name is copied because getenv needs a
// terminated string, which a string_view does not promise.
std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// Applies to the first argument only. After a subcommand the bare word "help" is an ordinary
// positional, so "list help" is refused as a machine id.
bool isHelpWord(std::string_view word) {
  return word == "-h" || word == "--help" || word == "help";
}

// The one cloud call of each subcommand, decoded into `reply`.
template <typename Reply>
base::Status cloudMachineRequest(const base::Context& ctx, const http::Client* client,
                                 const CloudCredentials& cloud, cloudcall::Call call,
                                 Reply& reply) {
  // A failed call returns its error from here, and `reply` stays as the caller made it.
  http::Response resp = TRY(
      cloudcall::Send(ctx, machineCallPolicy(),
                      {.Endpoint = cloud.Endpoint, .Token = cloud.Token, .HTTP = client}, call));
  if (auto st = json::Unmarshal(resp.body, reply); !st)
    return base::Fail(base::Wrapf(st.error(), "parse {} response", call.Path));
  return base::Ok();
}

std::string lastSeen(const std::optional<base::Time>& at) {
  if (!at) return "never";
  // A time whose year cannot be written in four digits shows as blank.
  return base::FormatRFC3339(at->UTC()).value_or("");
}

}  // namespace

void printMachinesHelp(std::ostream& out) {
  out << "Strovia Cloud machines are independently named and revocable.\n"
         "\n"
         "Usage:\n"
         "  strovia machines list [--endpoint <url>] [--token <token>] [--data-dir <path>]\n"
         "  strovia machines rename <machine-id> --label <label> [cloud flags]\n"
         "  strovia machines revoke <machine-id> [cloud flags]\n";
}

base::Result<MachineCommand> parseMachineCommandArgs(std::string_view subcommand,
                                                     const CommandArgs& args,
                                                     std::string_view default_data_dir) {
  // The environment supplies the starting values, which flags then overwrite. A flag given twice
  // keeps its last value.
  MachineCommand parsed{.DataDir = std::string(default_data_dir),
                        .Endpoint = envValue(kCloudEndpointEnv),
                        .Token = envValue(kCloudTokenEnv)};
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return base::Fail(base::NewError("usage requested"));
    // Points at the field the flag fills, or is null when the argument is not a value flag. The
    // next argument is taken whatever it looks like: in "--label --token m1" the label becomes
    // "--token" and m1 is the machine id. Likewise "--label -h" sets a label and does not ask for
    // help.
    std::string* value = arg == "--label"      ? &parsed.Label
                         : arg == "--token"    ? &parsed.Token
                         : arg == "--data-dir" ? &parsed.DataDir
                         : arg == "--endpoint" ? &parsed.Endpoint
                                               : nullptr;
    if (value != nullptr) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("{} requires a value", arg));
      *value = args[++i];
      continue;
    }
    // Anything else with a leading dash is refused, including "--label=x" and a bare "--", so a
    // machine id that starts with a dash cannot be given.
    if (arg.starts_with('-'))
      return base::Fail(base::Errorf("unknown flag {}", quotedArgument(args, i)));
    positional.push_back(arg);
  }
  // Trimmed before the check below, so that a label of blanks counts as missing.
  parsed.Label = std::string(base::TrimSpace(parsed.Label));
  // list returns before the machine id checks. A --label is accepted here and for revoke, but
  // neither uses it.
  if (subcommand == "list") {
    if (!positional.empty()) return base::Fail(base::NewError("list does not accept a machine id"));
    return parsed;
  }
  // Two ids get the same message as none, since exactly one is accepted.
  if (positional.size() != 1 || base::TrimSpace(positional[0]).empty())
    return base::Fail(base::NewError("machine id is required"));
  parsed.MachineID = std::string(base::TrimSpace(positional[0]));
  if (subcommand == "rename" && parsed.Label.empty())
    return base::Fail(base::NewError("--label is required"));
  return parsed;
}

int runMachinesWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                    const AccountCommandEnv& env) {
  if (args.empty() || isHelpWord(args[0])) {
    printMachinesHelp(out);
    return kStatusOK;
  }
  // args is not empty past the check above, which both this access and the begin() + 1 below
  // depend on.
  const std::string& sub = args[0];
  if (sub != "list" && sub != "rename" && sub != "revoke") {
    err << "machines failed: unknown subcommand " << base::Quote(sub) << "\n";
    printMachinesHelp(err);
    return kStatusUsage;
  }
  auto parsed =
      parseMachineCommandArgs(sub, CommandArgs(args.begin() + 1, args.end()), defaultDataDir(env));
  if (!parsed) {
    err << fmt::format("machines {} failed: {}\n", sub, parsed.error().message());
    return kStatusUsage;
  }

  const base::Context ctx = base::Context::Background();
  // May succeed and still leave a field blank, for instance with --token given but no endpoint
  // anywhere; the next check turns that into "login required".
  auto cloud = resolveCloudCredentials(ctx, parsed->DataDir, parsed->Endpoint, parsed->Token);
  if (!cloud) {
    err << fmt::format("machines {} failed: resolve Cloud session: {}\n", sub,
                       cloud.error().message());
    return kStatusFailure;
  }
  if (base::TrimSpace(cloud->Endpoint).empty() || base::TrimSpace(cloud->Token).empty()) {
    err << fmt::format(
        "machines {} failed: login required (run strovia login or provide --endpoint and "
        "--token)\n",
        sub);
    return kStatusFailure;
  }

  // Escaped so that an id such as "a/b c" stays one path segment and cannot reach another route.
  // For list the id is empty and this path goes unused.
  const std::string machine_path = "/v1/machines/" + http::PathSegmentEscape(parsed->MachineID);
  auto fail = [&](const base::Error& e) {
    err << fmt::format("machines {} failed: {}\n", sub, e.message());
    return kStatusFailure;
  };
  if (sub == "list") {
    cloudMachineList list;
    const cloudcall::Call call{.Method = "GET", .Path = "/v1/machines"};
    if (auto st = cloudMachineRequest(ctx, env.HTTPClient, *cloud, call, list); !st)
      return fail(st.error());
    if (list.machines.empty()) out << "no cloud machines\n";
    // One line per machine with tab-separated fields, in the order the cloud sent them.
    for (const cloudMachine& m : list.machines)
      out << fmt::format("{}\t{}\t{}\tlast_seen={}\n", m.machineId, m.label, m.status,
                         lastSeen(m.lastSeenAt));
    return kStatusOK;
  }

  // Rename and revoke both get the changed machine back, and their messages show the cloud's id
  // and label instead of the ones typed.
  cloudMachine machine;
  if (sub == "rename") {
    const renameRequest body{parsed->Label};
    if (auto st = cloudMachineRequest(
            ctx, env.HTTPClient, *cloud,
            {.Method = "PATCH", .Path = machine_path, .Body = cloudcall::JSON(body)}, machine);
        !st)
      return fail(st.error());
    out << fmt::format("renamed {} to {}\n", machine.machineId, machine.label);
    return kStatusOK;
  }
  // Reached by elimination: only revoke is left. A subcommand added to the check at the top needs
  // its own branch before this point, or it would revoke the machine.
  if (auto st = cloudMachineRequest(ctx, env.HTTPClient, *cloud,
                                    {.Method = "POST", .Path = machine_path + "/revoke"}, machine);
      !st)
    return fail(st.error());
  out << fmt::format("revoked {} ({})\n", machine.machineId, machine.label);
  return kStatusOK;
}

}  // namespace strovia::credentials
