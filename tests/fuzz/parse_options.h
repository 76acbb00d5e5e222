#pragma once

#include "core/parsers/parser.h"

namespace strovia::fuzz {

// The same account and machine labels on every run, so that a finding
// replays exactly.
inline parsers::ParseOptions FuzzParseOptions() {
  parsers::ParseOptions o;
  o.AccountHint = "fuzz-account";
  o.MachineID = "fuzz-machine";
  return o;
}

}  // namespace strovia::fuzz
