// Citation checks of answers, and the validated way of asking that every
// caller of a Provider goes through.
#pragma once

#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/llm/answer.h"
#include "core/schema/schema.h"

namespace strovia::llm {

// Checks, in this order: "answer is empty" (blank Markdown), "answer has no
// citations", "no citation scope is available" (allowed is empty), then each
// citation in order: "citation range %d-%d is invalid" (end before start) or
// "citation %s:%d-%d is outside scope" unless it lies inside one allowed
// citation (same session id byte for byte, range contained). The answer's
// insufficient-context flag plays no part.
base::Status ValidateAnswerCitations(const Answer& answer, const std::vector<Citation>& allowed);

// Checks an answer against one session: "answer is empty", "answer has no
// citations", then each citation in order: "citation session %s is outside
// scope %s" (cited id, scope id), "citation range %d-%d is invalid", or
// "citation message %d is outside scope" for the first number of the range
// that is not the Seq of a given message.
base::Status ValidateAnswer(const Answer& answer, const std::vector<schema::Message>& messages,
                            const schema::Session& session);

// Asks the provider and checks its answer before anyone sees it. Fails with
// "llm provider is required" for a null provider and returns the provider's
// error unchanged. An insufficient-context answer passes when its Markdown
// is not blank ("insufficient-context answer is empty" otherwise); any other
// answer must pass ValidateAnswerCitations against the prompt's context
// citations, or, when it has none, ValidateAnswer against `messages` and the
// prompt's session. A failing answer is dropped and its check's error
// returned.
base::Result<Answer> AskWithValidation(const base::Context& ctx, const Provider* provider,
                                       const Prompt& prompt,
                                       const std::vector<schema::Message>& messages);

}  // namespace strovia::llm
