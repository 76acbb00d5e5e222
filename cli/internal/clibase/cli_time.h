// The time text of the command-line listings and health lines.
#pragma once

#include <string>

#include "core/base/time.h"

namespace strovia::clibase {

// The zero time gives ""; any other time is written in UTC as RFC 3339 with
// whole seconds ("2026-03-01T09:30:00Z"). A time whose year cannot be
// written in four digits also gives "".
std::string formatCLITime(const base::Time& t);

}  // namespace strovia::clibase
