// Citation checks of answers, and the validated way of asking that every
// caller of a Provider goes through.
#pragma once

#include <vector>

#include "core/base/error.h"
#include "core/llm/answer.h"

namespace strovia::llm {

// Checks, in this order: "answer is empty" (blank Markdown), "answer has no
// citations", "no citation scope is available" (allowed is empty), then each
// citation in order: "citation range %d-%d is invalid" (end before start) or
// "citation %s:%d-%d is outside scope" unless it lies inside one allowed
// citation (same session id byte for byte, range contained). The answer's
// insufficient-context flag plays no part.
base::Status ValidateAnswerCitations(const Answer& answer, const std::vector<Citation>& allowed);

}  // namespace strovia::llm
