// The `pack` command: a cited continuation pack for a goal, printed as
// Markdown, that hands the relevant redacted past work to a new agent
// session.
//
//   strovia pack finish the login flow --project ~/src/app --limit 8
//
// Arguments are read by hand and checked before the archive is opened.
// Exit status: 0 with the pack on standard output; 1 when the archive cannot
// be opened, when nothing in it answers the goal ("pack refused: ...") or the
// build fails; 2 for argument errors and a missing goal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli/internal/cli/cli.h"
#include "core/base/error.h"

namespace strovia::cli {

base::Status runPack(const Args& args, std::ostream& out, std::ostream& err);

struct PackArgs {
  std::string Goal;     // the goal words joined by single blanks, trimmed
  std::string DataDir;  // as typed; default defaultDataDir()
  int64_t Limit = 5;
  int64_t MaxTokens = 4000;
  std::string Project;  // trimmed
};

// Reads the arguments after `pack` from left to right. Only the exact words
// "--limit", "-limit", "--max-tokens", "--project", "--data-dir" and
// "-data-dir" are options; each takes the next argument whatever it is, and a
// later occurrence wins. Every other argument is a goal word. Errors: "<option>
// requires a value", "<option> must be a positive integer", and the usage
// text for "-h" and "--help".
base::Result<PackArgs> parsePackArgs(const Args& args);

}  // namespace strovia::cli
