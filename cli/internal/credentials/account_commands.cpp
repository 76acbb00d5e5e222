/*
 * Drives the three account commands from parsed flags to an exit status, printing as it goes. A
 * data directory ties them together: the machine identity, the cloud sync state and the stored
 * login are all looked up from it. Sign-in and sign-out first switch cloud sync off, then talk to
 * the cloud, and change the stored login only after the cloud has answered as needed or, for
 * sign-out, when no answer is called for. Showing the login only reads the store. The variants
 * taking an environment hold the logic, and the short ones pass them a default environment.
 */
#include "cli/internal/credentials/account_commands.h"

#include <optional>

#include <fmt/format.h>

#include <cstdlib>

#include "cli/internal/credentials/account_call.h"
#include "cli/internal/credentials/auth_wire.h"
#include "cli/internal/credentials/cloud_sync_gate.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/credentials/session_client.h"
#include "core/base/flags.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/cloudsync/state.h"
#include "core/machine/history.h"
#include "core/machine/identity.h"

namespace strovia::credentials {

namespace {

constexpr int kStatusOK = 0;
constexpr int kStatusFailure = 1;
constexpr int kStatusUsage = 2;

constexpr std::string_view kDataDirUsage = "local Strovia data directory";

// The command line's default data directory; kept in step with the
// dispatcher's own.
std::string fallbackDataDir() {
  // A value of " /data " gives "/data", while an unset or all-blank variable falls through to the
  // home directory.
  if (const char* env = std::getenv("STROVIA_DATA_DIR")) {
    const std::string_view trimmed = base::TrimSpace(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto home = base::filepath::HomeDir(); home && !home->empty())
    return base::filepath::Join(*home, ".strovia");
  // Reached when the home directory is unknown or empty. This path is relative, so it depends on
  // the directory the command is started in.
  return base::filepath::Join(".local", "strovia");
}

// ensureCloudSyncState and Disable; on failure the line is written.
bool disableCloudSync(std::string_view command, std::string_view data_dir, std::ostream& err) {
  // Disable needs the loaded state, so a state that cannot be read stops the command here, before
  // the network or the stored login is touched.
  auto state = ensureCloudSyncState(data_dir);
  if (!state) {
    err << command << " failed: cloud sync state: " << state.error().message() << "\n";
    return false;
  }
  if (auto off = cloudsync::Disable(data_dir, *state); !off) {
    err << command << " failed: disable cloud sync: " << off.error().message() << "\n";
    return false;
  }
  return true;
}

}  // namespace

// Trimming only decides whether the value counts as blank; a value that is not blank is returned
// as given.
std::string defaultDataDir(const AccountCommandEnv& env) {
  return base::TrimSpace(env.DefaultDataDir).empty() ? fallbackDataDir() : env.DefaultDataDir;
}

// The order of steps matters: sync off, identity, device start, approval, save, and only then a
// change of machine id. Each step returns on failure, so a login that is refused, expires or times
// out never reaches the save.
int runLoginWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                 const AccountCommandEnv& env) {
  base::FlagSet fs("login", &err);
  std::string data_dir, endpoint;
  fs.StringVar(&data_dir, "data-dir", defaultDataDir(env), kDataDirUsage);
  fs.StringVar(&endpoint, "endpoint", productionCloudEndpoint(), "Strovia cloud API endpoint");
  if (!fs.Parse(args)) return kStatusUsage;

  if (!disableCloudSync("login", data_dir, err)) return kStatusFailure;
  auto identity = machine::LoadOrCreate(data_dir);
  if (!identity) {
    err << "login failed: machine identity: " << identity.error().message() << "\n";
    return kStatusFailure;
  }
  // Another copy of this data directory backs up under this id: this sign-in
  // registers an id of its own for this copy, taken once the login is
  // stored, so that a sign-in that fails leaves the id as it was.
  std::optional<machine::Identity> own_id;
  if (machine::SecondCopyFound(data_dir, identity->ID)) {
    auto fresh = machine::New();
    if (!fresh) {
      err << "login failed: machine identity: " << fresh.error().message() << "\n";
      return kStatusFailure;
    }
    // The label is carried over, so only the id tells the two copies apart.
    fresh->Label = identity->Label;
    own_id = std::move(*fresh);
  }
  // This refers into own_id or identity without copying, so neither may be reset or moved from
  // while the sign-in still uses it.
  const machine::Identity& signing = own_id ? *own_id : *identity;

  const http::Client own({.timeout = kCloudCallTimeout});
  // A client passed in keeps its own time-out; the 30 seconds apply only to the client built here.
  const http::Client& client = env.HTTPClient != nullptr ? *env.HTTPClient : own;
  const base::Context ctx = base::Context::Background();
  auto fail = [&](const base::Error& e) {
    // The policy for login calls wraps ErrMachineRevoked under a "returned status" message, so the
    // match has to look through the wrapping. It covers the start call as well as the polls.
    if (base::Is(e, ErrMachineRevoked)) {
      // The cloud refuses this machine id for good; a new identity is what
      // lets this data directory sign in again.
      err << fmt::format(
          "login failed: machine {} ({}) was revoked in Strovia Cloud, which refuses its logins; "
          "to "
          "sign in from this data directory again, move {} aside and run strovia login to register "
          "it as a new machine\n",
          base::Quote(identity->Label), identity->ID, machine::Path(data_dir));
      return kStatusFailure;
    }
    err << "login failed: " << e.message() << "\n";
    return kStatusFailure;
  };

  // The endpoint goes in as typed, since the call policy trims it. An insecure one is refused by
  // this call, before anything has been printed to `out`.
  auto start = deviceLoginStart(ctx, client, endpoint,
                                {.clientName = "strovia-cli on " + signing.Label,
                                 .machineId = signing.ID,
                                 .machineLabel = signing.Label});
  if (!start) return fail(start.error());
  // A 200 reply may still lack a code. Without the user code there is nothing to enter, and
  // without the device code there is nothing to poll for.
  if (start->deviceCode.empty() || start->userCode.empty())
    return fail(base::NewError("device login start returned no codes"));

  out << fmt::format("to approve this login, open {} and enter code {}\n", start->verificationUri,
                     start->userCode);
  out << "waiting for approval...\n";
  // The wait below can last minutes, and text left in a buffer would keep the user from seeing the
  // code to enter.
  out.flush();

  auto login = waitForDeviceApproval(ctx, client, endpoint, *start, env.Login);
  if (!login) return fail(login.error());

  auto store = NewDefaultStore(data_dir);
  if (auto saved = store->Save(*login); !saved) return fail(saved.error());
  if (own_id) {
    auto taken =
        machine::ReplaceSharedIDWith(data_dir, identity->ID, *own_id, machine::kReasonSharedID);
    if (!taken) {
      err << "login failed: machine identity: " << taken.error().message() << "\n";
      return kStatusFailure;
    }
    out << fmt::format(
        "machine identity: this copy of the data directory backs up as {} from now on; the other "
        "copy keeps {}\n",
        taken->ID, identity->ID);
  }

  out << fmt::format("logged in as {} (plan {})\n", login->Principal.UserID, login->Principal.Plan);
  out << fmt::format("credentials stored in {}\n", store->Description());
  out << "cloud sync remains disabled; review and confirm it separately\n";
  return kStatusOK;
}

// The stored login is cleared in three cases: the cloud accepted the revocation, --local-only was
// given, or nothing was stored. Otherwise it stays, so that the command can be run again.
int runLogoutWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                  const AccountCommandEnv& env) {
  base::FlagSet fs("logout", &err);
  std::string data_dir;
  bool local_only = false;
  fs.StringVar(&data_dir, "data-dir", defaultDataDir(env), kDataDirUsage);
  fs.BoolVar(&local_only, "local-only", false,
             "clear local credentials without confirming remote session revocation");
  if (!fs.Parse(args)) return kStatusUsage;

  auto store = NewDefaultStore(data_dir);
  if (!disableCloudSync("logout", data_dir, err)) return kStatusFailure;

  auto login = store->Load();
  // Not being logged in is no failure here: the command skips the cloud and still runs the clear.
  // Any other load error ends it with nothing cleared.
  if (!login && !base::Is(login.error(), ErrNotLoggedIn)) {
    err << "logout failed: load Cloud session: " << login.error().message() << "\n";
    return kStatusFailure;
  }

  if (login && !local_only) {
    const cloudSessionClient session{.HTTPClient = env.HTTPClient, .Clock = env.Login.Clock};
    const base::Context ctx = base::Context::Background();
    // A login about to expire is renewed first, so the revocation is sent with a token that still
    // works. The call below must therefore use the endpoint and token of `fresh`, not those of
    // `login`.
    auto fresh = session.EnsureFresh(ctx, *store, *login);
    // A failed refresh counts as not revoked, and the logout call is then not made.
    const bool revoked =
        fresh && session.post(ctx, fresh->Endpoint, kLogoutPath, std::nullopt, fresh->Token);
    if (!revoked) {
      // The cause is not shown: the three lines tell the user what to do.
      err << "logout failed: remote Cloud session was not revoked; local credentials retained "
             "for retry\n"
          << "cloud sync is disabled and all local features remain available\n"
          << "retry when online, or pass --local-only to clear this device while leaving remote "
             "revocation unconfirmed\n";
      return kStatusFailure;
    }
  }

  if (auto cleared = store->Clear(); !cleared) {
    err << "logout failed: " << cleared.error().message() << "\n";
    return kStatusFailure;
  }
  out << fmt::format("logged out (cleared {})\n", store->Description());
  out << "cloud sync disabled; local capture and search remain available\n";
  // The warning depends on the flag alone, so it also appears when nothing was stored.
  if (local_only) out << "warning: remote Cloud session revocation was not confirmed\n";
  return kStatusOK;
}

int runWhoamiWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                  const AccountCommandEnv& env) {
  base::FlagSet fs("whoami", &err);
  std::string data_dir;
  fs.StringVar(&data_dir, "data-dir", defaultDataDir(env), kDataDirUsage);
  if (!fs.Parse(args)) return kStatusUsage;

  auto store = NewDefaultStore(data_dir);
  auto login = store->Load();
  if (!login) {
    if (base::Is(login.error(), ErrNotLoggedIn)) {
      err << "whoami failed: not logged in (run strovia login)\n";
    } else {
      err << "whoami failed: " << login.error().message() << "\n";
    }
    return kStatusFailure;
  }
  // The stored expiry is not looked at here, so what is printed says who logged in, not whether
  // the token still works.
  const Principal& p = login->Principal;
  out << "user: " << p.UserID << "\n";
  out << "plan: " << p.Plan << "\n";
  if (!p.OrganizationID.empty()) out << "organization: " << p.OrganizationID << "\n";
  if (!p.MachineID.empty()) out << "machine: " << p.MachineID << "\n";
  out << "endpoint: " << login->Endpoint << "\n";
  // A time outside years 0..9999 cannot be written; it shows as blank.
  out << fmt::format("stored: {} in {}\n", base::FormatRFC3339(login->StoredAt).value_or(""),
                     store->Description());
  return kStatusOK;
}

// The default environment has a blank data directory and no client, which selects the fallback
// directory and, for login, the client built there.
int runLogin(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  return runLoginWith(args, out, err, AccountCommandEnv{});
}
int runLogout(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  return runLogoutWith(args, out, err, AccountCommandEnv{});
}
int runWhoami(const CommandArgs& args, std::ostream& out, std::ostream& err) {
  return runWhoamiWith(args, out, err, AccountCommandEnv{});
}

}  // namespace strovia::credentials
