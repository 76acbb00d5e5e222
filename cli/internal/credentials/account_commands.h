// The account commands: `login` (device-code login, stored in the default
// store), `logout` (remote revocation, then the stored login cleared) and
// `whoami` (what is stored; the cloud is not contacted).
//
//   strovia login [--endpoint URL] [--data-dir D]
//   strovia logout [--local-only] [--data-dir D]
//   strovia whoami [--data-dir D]
//
// Each takes the arguments after its word and writes normal output to `out`,
// messages and usage to `err`. Exit status: 0 success, 1 failure, 2 usage
// error. Login and logout switch cloud sync off before the network is used.
// None of them takes the credentials mutex. Tokens, refresh tokens and device
// codes are never written to either stream.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/internal/credentials/device_login.h"
#include "core/base/http/http.h"
#include "core/base/time.h"

namespace strovia::credentials {

using CommandArgs = std::vector<std::string>;

// What the commands depend on besides their arguments, replaceable in tests.
struct AccountCommandEnv {
  // The default of --data-dir. Blank: $STROVIA_DATA_DIR trimmed when not
  // blank, else ".strovia" in the home directory, else ".local/strovia".
  std::string DefaultDataDir;
  // The device-login wait: clock, sleep and the poll-interval variable.
  // Also the clock of logout's refresh. Default: SystemDeviceLoginHooks().
  DeviceLoginHooks Login = SystemDeviceLoginHooks();
  // Not owned. Absent: one client with a 30 s time-out per command.
  const http::Client* HTTPClient = nullptr;
};

// env.DefaultDataDir, or the fallback described there when it is blank.
std::string defaultDataDir(const AccountCommandEnv& env);

int runLogin(const CommandArgs& args, std::ostream& out, std::ostream& err);
int runLogout(const CommandArgs& args, std::ostream& out, std::ostream& err);
int runWhoami(const CommandArgs& args, std::ostream& out, std::ostream& err);

int runLoginWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                 const AccountCommandEnv& env);
int runLogoutWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                  const AccountCommandEnv& env);
int runWhoamiWith(const CommandArgs& args, std::ostream& out, std::ostream& err,
                  const AccountCommandEnv& env);

}  // namespace strovia::credentials
