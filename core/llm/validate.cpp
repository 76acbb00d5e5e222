/*
 * Checks that an answer's citations point at material the model was given. AskWithValidation gets
 * the answer from the provider and picks one of two checks: containment in the ranges listed in
 * the prompt, or a message-by-message lookup in the session. Both start with the same tests for
 * blank text and missing citations, stop at the first failure and leave the answer as it is.
 */
#include "core/llm/validate.h"

#include <unordered_set>

#include "core/base/text.h"

namespace strovia::llm {

namespace {

// A single allowed range has to hold the whole citation; neighbours are not joined. With 1-5 and
// 6-10 on offer, 4-7 fails: the first ends before 7, the second starts after 4.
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
    // Has to come before the containment test, which a reversed range can pass: 5-3 against 1-10
    // satisfies both 1 <= 5 and 10 >= 3.
    if (c.MsgEnd < c.MsgStart)
      return base::Fail(base::Errorf("citation range {}-{} is invalid", c.MsgStart, c.MsgEnd));
    if (!CitationAllowed(c, allowed))
      return base::Fail(
          base::Errorf("citation {}:{}-{} is outside scope", c.SessionID, c.MsgStart, c.MsgEnd));
  }
  return base::Ok();
}

base::Status ValidateAnswer(const Answer& answer, const std::vector<schema::Message>& messages,
                            const schema::Session& session) {
  TRY(CheckNotEmpty(answer));
  std::unordered_set<int64_t> allowed;
  allowed.reserve(messages.size());
  for (const schema::Message& m : messages) allowed.insert(m.Seq);
  for (const Citation& c : answer.Citations) {
    if (c.SessionID != session.ID)
      return base::Fail(
          base::Errorf("citation session {} is outside scope {}", c.SessionID, session.ID));
    // The walk below counts upwards from the start, so it relies on the end not lying behind it.
    if (c.MsgEnd < c.MsgStart)
      return base::Fail(base::Errorf("citation range {}-{} is invalid", c.MsgStart, c.MsgEnd));
    // The walk ends at the first gap, so it is bounded by the message count
    // whatever range the model wrote; the exit before the increment keeps it
    // clear of overflow at the top of the range.
    for (int64_t seq = c.MsgStart;; ++seq) {
      if (!allowed.contains(seq))
        return base::Fail(base::Errorf("citation message {} is outside scope", seq));
      if (seq == c.MsgEnd) break;
    }
  }
  return base::Ok();
}

base::Result<Answer> AskWithValidation(const base::Context& ctx, const Provider* provider,
                                       const Prompt& prompt,
                                       const std::vector<schema::Message>& messages) {
  if (provider == nullptr) return base::Fail(base::Errorf("llm provider is required"));
  Answer answer = TRY(provider->Ask(ctx, prompt));
  // The flag ends the checks early: the citations are returned as they came, unchecked, so a
  // caller must not rely on them.
  if (answer.InsufficientContext) {
    if (base::TrimSpace(answer.Markdown).empty())
      return base::Fail(base::Errorf("insufficient-context answer is empty"));
    return answer;
  }
  if (!prompt.ContextCitations.empty()) {
    TRY(ValidateAnswerCitations(answer, prompt.ContextCitations));
  } else {
    TRY(ValidateAnswer(answer, messages, prompt.Session));
  }
  return answer;
}

}  // namespace strovia::llm
