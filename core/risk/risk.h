// Rates the shell command of an event by how destructive it could be:
// recursive forced deletion, deletion of the root directory, recursive
// permission changes, formatting or erasing disks, raw writes to devices.
//
// The rating looks at the command text only; nothing is executed or parsed
// as a shell would. The patterns are compiled once per process and only read
// afterwards, so every function here is thread-safe and cannot fail.
#pragma once

#include <string_view>

#include "core/schema/schema.h"

namespace strovia::risk {

// "low", "high" or "critical"; never "medium". Of several rm invocations in
// one command line the first rated above "low" decides. A lone
// echo/printf is "low" whatever it prints.
schema::RiskLevel ClassifyCommand(std::string_view command);

// The rating of the event's Command; the event's type, text and file path
// play no part. An event without a command is "low".
schema::RiskLevel ClassifyEvent(const schema::Event& event);

}  // namespace strovia::risk
