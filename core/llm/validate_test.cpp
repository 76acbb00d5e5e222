/*
 * Tests the three validation functions with tables that give an answer, a scope and the exact
 * error text wanted, where an empty text means the answer passes. The two citation checks are
 * called directly; AskWithValidation runs against a scripted provider, so its choice between them
 * shows in which error comes back. Comparing full messages also pins the order of the checks,
 * since some inputs break more than one rule at once.
 */
#include "core/llm/validate.h"

#include <limits>

#include <gtest/gtest.h>

namespace strovia::llm {
namespace {

// The flag is off here, so these answers take the path where AskWithValidation looks at the
// citations.
Answer Cites(std::vector<Citation> citations, std::string markdown = "answer") {
  return Answer{.Markdown = std::move(markdown),
                .Citations = std::move(citations),
                .InsufficientContext = false};
}

// Turns success into the empty string, so one comparison covers both outcomes and a mismatch
// prints the message received.
std::string Check(const base::Status& st) { return st ? "" : st.error().message(); }

TEST(ValidateAnswerCitationsTest, CitationsMustLieInsideOneOfferedRange) {
  const std::vector<Citation> scope = {{"s", 1, 10}};
  // Bounds are inclusive: 1-10 and 10-10 both fit a scope of 1-10. Where two of three citations
  // are bad, the error wanted is that of the earlier one, 0-1, not that of the reversed 9-8.
  struct Case {
    Answer answer;
    std::vector<Citation> allowed;
    std::string want;  // empty: passes
  } cases[] = {
      {Cites({{"s", 2, 4}}), scope, ""},
      {Cites({{"s", 1, 10}, {"s", 10, 10}}), scope, ""},
      {Cites({{"s", 8, 12}}), scope, "citation s:8-12 is outside scope"},
      {Cites({{"t", 2, 4}}), scope, "citation t:2-4 is outside scope"},
      {Cites({{" s", 2, 4}}), scope, "citation  s:2-4 is outside scope"},
      {Cites({{"s", 5, 3}}), scope, "citation range 5-3 is invalid"},
      {Cites({{"t", 5, 3}}), scope, "citation range 5-3 is invalid"},  // range before scope
      {Cites({{"s", 2, 4}, {"s", 0, 1}, {"s", 9, 8}}), scope, "citation s:0-1 is outside scope"},
      // Inside one offered range, not across two adjacent ones.
      {Cites({{"s", 4, 7}}), {{"s", 1, 5}, {"s", 6, 10}}, "citation s:4-7 is outside scope"},
      {Cites({{"s", 6, 7}}), {{"x", 1, 5}, {"s", 6, 10}}, ""},
      {Cites({{"s", 2, 4}}, " \n"), scope, "answer is empty"},
      {Cites({}, " \n"), {}, "answer is empty"},
      {Cites({}), scope, "answer has no citations"},
      {Cites({{"s", 2, 4}}), {}, "no citation scope is available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Check(ValidateAnswerCitations(c.answer, c.allowed)), c.want);
  }
  Answer unsure = Cites({{"s", 8, 12}});
  unsure.InsufficientContext = true;  // plays no part here
  EXPECT_EQ(Check(ValidateAnswerCitations(unsure, scope)), "citation s:8-12 is outside scope");
}

TEST(ValidateAnswerTest, EveryCitedMessageMustBeInScope) {
  // The top of the range of int64_t. A walk that incremented past it would be signed overflow,
  // which is undefined behaviour in C++.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto msgs = [](std::vector<int64_t> seqs) {
    std::vector<schema::Message> out;
    for (int64_t s : seqs) {
      schema::Message m;
      m.Seq = s;
      out.push_back(m);
    }
    return out;
  };
  // A gap counts as out of scope: with messages 0, 1, 2 and 4, the range 2-4 stops at 3. The range
  // from 1 to kMax stops there too, after three lookups rather than a walk over the whole range.
  struct Case {
    Answer answer;
    std::vector<int64_t> seqs;
    std::string want;
  } cases[] = {
      {Cites({{"s", 0, 2}, {"s", 4, 4}}), {0, 1, 2, 4}, ""},
      {Cites({{"s", 2, 4}}), {0, 1, 2, 4}, "citation message 3 is outside scope"},
      {Cites({{"s", 0, 0}, {"s", 1, kMax}}), {0, 1, 2, 4}, "citation message 3 is outside scope"},
      {Cites({{"s", 7, 9}}), {}, "citation message 7 is outside scope"},
      {Cites({{"t", 0, 0}}), {0}, "citation session t is outside scope s"},
      {Cites({{"s", 2, 1}}), {1, 2}, "citation range 2-1 is invalid"},
      {Cites({{"s", kMax - 1, kMax}}), {kMax - 1, kMax}, ""},  // no overflow at the top
      {Cites({}, ""), {0}, "answer is empty"},
      {Cites({}), {0}, "answer has no citations"},
  };
  schema::Session scope;
  scope.ID = "s";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Check(ValidateAnswer(c.answer, msgs(c.seqs), scope)), c.want);
  }
}

// A provider that returns what it is told and counts its calls.
class ScriptedProvider : public Provider {
 public:
  explicit ScriptedProvider(base::Result<Answer> reply) : reply_(std::move(reply)) {}
  base::Result<Answer> Ask(const base::Context&, const Prompt& prompt) const override {
    ++calls;
    last_question = prompt.Question;
    return reply_;
  }
  // Mutable because Ask is const, yet has to leave a trace of the call.
  mutable int calls = 0;
  mutable std::string last_question;

 private:
  base::Result<Answer> reply_;
};

TEST(AskWithValidationTest, ChecksEveryAnswerAgainstThePromptsScope) {
  // Offers 1-10 as context citations while the messages below carry only 0 to 2, so a citation of
  // 9-9 can pass only through the prompt's own scope.
  Prompt context_prompt{
      .Question = "q", .Context = "c", .Session = {}, .ContextCitations = {{"s", 1, 10}}};
  Prompt session_prompt{.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {}};
  session_prompt.Session.ID = "s";
  std::vector<schema::Message> messages(3);
  for (int i = 0; i < 3; ++i) messages[i].Seq = i;

  Answer unsure_blank{.Markdown = "  ", .Citations = {}, .InsufficientContext = true};
  // Its citation names another session and runs backwards, so it would fail either check; it
  // passes only because the flag skips them.
  Answer unsure{
      .Markdown = "Not enough.", .Citations = {{"zz", 9, 1}}, .InsufficientContext = true};
  struct Case {
    std::string label;
    const Prompt* prompt;
    Answer answer;
    std::string want;  // empty: the answer comes back unchanged
  } cases[] = {
      {"context prompt, in scope", &context_prompt, Cites({{"s", 2, 3}}), ""},
      {"context prompt, outside", &context_prompt, Cites({{"s", 8, 12}}),
       "citation s:8-12 is outside scope"},
      // The messages do not count for a prompt with context citations.
      {"context prompt, messages ignored", &context_prompt, Cites({{"s", 9, 9}}), ""},
      {"session prompt, in scope", &session_prompt, Cites({{"s", 0, 2}}), ""},
      {"session prompt, past the messages", &session_prompt, Cites({{"s", 2, 3}}),
       "citation message 3 is outside scope"},
      {"insufficient with text", &context_prompt, unsure, ""},
      {"insufficient and blank", &session_prompt, unsure_blank,
       "insufficient-context answer is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedProvider provider(c.answer);
    auto got = AskWithValidation(base::Context::Background(), &provider, *c.prompt, messages);
    // One call even when the answer is rejected: a failed check does not lead to another try.
    EXPECT_EQ(provider.calls, 1);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Markdown, c.answer.Markdown);
      EXPECT_EQ(got->Citations, c.answer.Citations);
      EXPECT_EQ(got->InsufficientContext, c.answer.InsufficientContext);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(AskWithValidationTest, ProviderMissingOrFailing) {
  Prompt prompt{.Question = "q", .Context = "c", .Session = {}, .ContextCitations = {}};
  auto none = AskWithValidation(base::Context::Background(), nullptr, prompt, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "llm provider is required");

  base::Error boom = base::Errorf("call OpenAI responses API: boom");
  ScriptedProvider failing{base::Fail(boom)};
  auto got = AskWithValidation(base::Context::Background(), &failing, prompt, {});
  ASSERT_FALSE(got.has_value());
  // The provider's error is promised back unchanged, so the error itself is compared and not just
  // a part of its text.
  EXPECT_TRUE(got.error().SameAs(boom));
}

}  // namespace
}  // namespace strovia::llm
