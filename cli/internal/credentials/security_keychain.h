// The macOS login keychain reached through its command-line tool,
// /usr/bin/security, which this program runs as a child process:
//
//   find     security find-generic-password -s <service> -a <account> -w
//   delete   security delete-generic-password -s <service> -a <account>
//   save     security -i, with one command line on its standard input:
//            add-generic-password -U -s <service> -a <account> -X <secret in hex>
//
// The secret never stands in an argument list: a save hands it to the tool
// on standard input, and only the operation, the service and the account
// are arguments. The tool reads its input a line at a time into a 4096-byte
// buffer and splits it into words at blanks, so a save refuses a service or
// account name that would not survive as one word (blanks, quotes,
// backslashes, control characters: they would change the command) and a
// command line that would not fit the buffer. After the tool reports
// success the item is read back, so a save the keychain did not keep is a
// failure.
//
// The tool prints a secret that is not all printable ASCII as hexadecimal;
// a lookup decodes that form.
//
// Failures: the tool's exit (such as "exit status 36" for a locked keychain)
// carrying a KeychainToolOutput with what it printed; an item that could
// not be found (status 44, or the tool's words for it) also wraps
// ErrKeychainItemNotFound. Error texts never contain the secret.
// Thread-safe when the runner is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/credentials/keychain.h"
#include "core/base/error.h"

namespace strovia::credentials {

inline constexpr std::string_view kSecurityTool = "/usr/bin/security";

// One run of the keychain tool.
struct KeychainToolRun {
  std::string out;      // standard output
  std::string err;      // standard error
  base::Status status;  // the start failure or the non-zero exit ("exit status <n>")
};

// Runs `program` with `args`, writing `input` to its standard input.
using KeychainToolRunner = std::function<KeychainToolRun(
    std::string_view program, const std::vector<std::string>& args, std::string_view input)>;

// Runs the real program (base::RunWithInput).
KeychainToolRunner SystemKeychainToolRunner();

// REQUIRES: run is set.
std::shared_ptr<Keychain> NewSecurityToolKeychain(KeychainToolRunner run);

}  // namespace strovia::credentials
