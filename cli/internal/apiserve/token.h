// The local API's bearer token, kept in the file "api-token" of the data
// directory. The token is made once (32 secure random bytes, URL-safe base64
// without padding: 43 characters), written with a trailing newline in a
// private file, and never rewritten; deleting the file makes the next load
// create a new one. Error texts never contain the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::apiserve {

// "token file permissions must be 0600 or stricter": the file grants a group
// or other permission bit. The file is left as it is.
extern const base::Error ErrTokenFilePermissions;
// "token file is empty": the file holds nothing but white space.
extern const base::Error ErrTokenFileEmpty;

// The data directory joined with "api-token".
std::string TokenPath(std::string_view data_dir);

// The token of the data directory, read (trimmed of white space; any
// non-empty text is accepted) or, when the file does not exist, created:
// the directory with mode 0700 and missing ancestors, then the file with mode
// 0600, exclusively. A process that loses the creation race reads the
// winner's file instead, and may then meet it still empty (ErrTokenFileEmpty).
// Failures: the status query's own error (other than absence),
// ErrTokenFilePermissions, "read token file: %w", ErrTokenFileEmpty,
// "create token parent: %w", "generate token: %w", "create token file: %w",
// "write token file: %w".
base::Result<std::string> LoadOrCreateToken(std::string_view data_dir);

// What `doctor` reports about the token file. Never creates anything.
struct TokenFileInspection {
  std::string path;
  bool exists = false;
  // No group or other permission bit.
  bool is_private = false;
  // The content trimmed of white space is empty (also when it could not be read).
  bool empty = false;
  // The failure met while looking: the status query's (then exists is false;
  // a missing file gives an error that is base::ErrNotExist) or the read's.
  std::optional<base::Error> error;
};
TokenFileInspection InspectTokenFile(std::string_view data_dir);

}  // namespace strovia::apiserve
