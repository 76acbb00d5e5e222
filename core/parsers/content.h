// Message content as the Codex and Cursor transcripts write it.
#pragma once

#include <string>

#include "core/base/json/value.h"

namespace strovia::parsers {

// A message content value: a text trimmed, or the texts ("text", else
// "content") of a list's object elements joined by newlines and trimmed;
// empty for any other value.
std::string ExtractContent(json::Value content);

}  // namespace strovia::parsers
