// The events of one Codex record: tool calls and shell commands, tool
// results and their errors, aborted turns, compactions and patch diffs.
// Internal to the package; exposed for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/parsers/codex/record.h"
#include "core/schema/schema.h"

namespace strovia::parsers::codex::internal {

// Appends the record's events to out. Each event's ID holds only its hash
// suffix (16 lower-case hex digits) and SessionID and MessageID are empty:
// the caller completes them once the session is named. `position` is the
// event position of the first appended event.
void ExtractEvents(const WorkingRecord& r, const base::Time& at, int64_t position,
                   std::vector<schema::Event>& out);

// The hash suffix of an event id: the first 8 bytes of the SHA-256 of the
// record's identity, the kind word and the discriminator joined by NUL bytes,
// with the event position appended when the record has neither an id nor a
// timestamp.
std::string StableEventHash(const WorkingRecord& r, std::string_view kind,
                            std::string_view discriminator, int64_t position);

// The command a tool call ran: "command" or "cmd" of the record, else of its
// arguments or input (an object, or a text holding one). Texts only.
std::string ExtractCommand(const WorkingRecord& r);

// Whether the tool's name after its last dot is bash, shell or exec_command.
bool IsShellTool(std::string_view name);

}  // namespace strovia::parsers::codex::internal
