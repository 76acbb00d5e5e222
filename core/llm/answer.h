// What is put to the answer model and what comes back: a question with a
// block of redacted archive context, and a Markdown answer that cites the
// message ranges it rests on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/schema/schema.h"

namespace strovia::llm {

// An inclusive range of message sequence numbers within one session.
struct Citation {
  std::string SessionID;
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  friend bool operator==(const Citation&, const Citation&) = default;
};

struct Prompt {
  std::string Question;  // trimmed
  std::string Context;   // the redacted context block
  // The session in scope of a single-session prompt; empty otherwise.
  schema::Session Session;
  // The ranges the context offers for citing; empty for prompts built from
  // whole sessions, whose answers are checked against the messages instead.
  std::vector<Citation> ContextCitations;
};

struct Answer {
  std::string Markdown;  // the answer, or a refusal
  std::vector<Citation> Citations;
  bool InsufficientContext = false;  // the answer is a refusal for lack of context
};

// The answer model. Implementations keep no state between calls and may
// serve concurrent calls.
class Provider {
 public:
  virtual ~Provider() = default;
  // Asks the model; ctx bounds every request the call makes.
  virtual base::Result<Answer> Ask(const base::Context& ctx, const Prompt& prompt) const = 0;
};

}  // namespace strovia::llm
