#include "core/llm/validate.h"

#include "core/base/text.h"

namespace strovia::llm {

namespace {

bool CitationAllowed(const Citation& c, const std::vector<Citation>& allowed) {
  for (const Citation& a : allowed) {
    if (a.SessionID == c.SessionID && a.MsgStart <= c.MsgStart && a.MsgEnd >= c.MsgEnd) return true;
  }
  return false;
}

// The checks every validation starts with.
base::Status CheckNotEmpty(const Answer& answer) {
  if (base::TrimSpace(answer.Markdown).empty()) return base::Fail(base::Errorf("answer is empty"));
  if (answer.Citations.empty()) return base::Fail(base::Errorf("answer has no citations"));
  return base::Ok();
}

}  // namespace

base::Status ValidateAnswerCitations(const Answer& answer, const std::vector<Citation>& allowed) {
  TRY(CheckNotEmpty(answer));
  if (allowed.empty()) return base::Fail(base::Errorf("no citation scope is available"));
  for (const Citation& c : answer.Citations) {
    if (c.MsgEnd < c.MsgStart)
      return base::Fail(base::Errorf("citation range {}-{} is invalid", c.MsgStart, c.MsgEnd));
    if (!CitationAllowed(c, allowed))
      return base::Fail(
          base::Errorf("citation {}:{}-{} is outside scope", c.SessionID, c.MsgStart, c.MsgEnd));
  }
  return base::Ok();
}

}  // namespace strovia::llm
