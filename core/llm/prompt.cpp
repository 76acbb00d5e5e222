/*
 * Assembles the text sent along with a question, under three layouts that share one pattern. Each
 * builder trims the question first, then checks its input, then grows a single context string that
 * starts with fixed instructions on what to answer from and how to cite. Both session builders
 * hand their messages to one shared formatter, while the snippet builder writes its own headers
 * and collects citations beside them. An error return drops whatever was built so far.
 */
#include "core/llm/prompt.h"

#include "core/base/text.h"

namespace strovia::llm {

namespace {

// Runs first in each builder, so a blank question is reported ahead of any fault in the sessions,
// messages or snippets.
base::Result<std::string> TrimmedQuestion(std::string_view question) {
  std::string_view q = base::TrimSpace(question);
  if (q.empty()) return base::Fail(base::Errorf("question is required"));
  return std::string(q);
}

// Message text goes in byte for byte, with its own blanks and newlines, and the blank line after
// it separates it from the next header. An empty list appends nothing, so callers decide
// beforehand whether that is an error.
void AppendMessages(std::string& out, const std::vector<schema::Message>& messages) {
  for (const schema::Message& m : messages) {
    out += fmt::format("[message {} role={} id={}]\n", m.Seq, m.Role, m.ID);
    out += m.Text;
    out += "\n\n";
  }
}

}  // namespace

base::Result<Prompt> BuildSessionPrompt(std::string_view question, const schema::Session& session,
                                        const std::vector<schema::Message>& messages) {
  std::string q = TRY(TrimmedQuestion(question));
  if (session.ID.empty()) return base::Fail(base::Errorf("session id is required"));
  if (messages.empty()) return base::Fail(base::Errorf("session {} has no messages", session.ID));
  std::string context =
      "Answer only from the provided Strovia session context.\n"
      "Cite message ranges as session_id:msg_start-msg_end.\n\n";
  context += fmt::format("session_id: {}\ntitle: {}\n\n", session.ID, session.Title);
  AppendMessages(context, messages);
  return Prompt{.Question = std::move(q),
                .Context = std::move(context),
                .Session = session,
                .ContextCitations = {}};
}

base::Result<Prompt> BuildMultiSessionPrompt(
    std::string_view question, const std::vector<schema::Session>& sessions,
    const std::map<std::string, std::vector<schema::Message>>& messages) {
  std::string q = TRY(TrimmedQuestion(question));
  if (sessions.empty()) return base::Fail(base::Errorf("ask scope has no sessions"));
  std::string context =
      "Answer only from the provided Strovia scope context.\n"
      "Cite message ranges as session_id:msg_start-msg_end.\n\n";
  bool any = false;
  for (const schema::Session& s : sessions) {
    auto it = messages.find(s.ID);
    // The end check must come first, because the iterator may not be dereferenced when the id is
    // absent. Skipping before the header is written keeps a session without messages from leaving
    // a bare title.
    if (it == messages.end() || it->second.empty()) continue;
    any = true;
    context +=
        fmt::format("session_id: {}\ntitle: {}\nsource: {}\n\n", s.ID, s.Title, s.SourceType);
    AppendMessages(context, it->second);
  }
  if (!any) return base::Fail(base::Errorf("ask scope has no messages"));
  // The text opens with the instructions, so trimming only affects the tail: the separator and any
  // blanks closing the last message go, and "last  \n\n" ends up as "last\n".
  std::string trimmed(base::TrimSpace(context));
  trimmed += "\n";
  return Prompt{.Question = std::move(q),
                .Context = std::move(trimmed),
                .Session = {},
                .ContextCitations = {}};
}

base::Result<Prompt> BuildContextPrompt(std::string_view question,
                                        const std::vector<ContextItem>& items) {
  std::string q = TRY(TrimmedQuestion(question));
  if (items.empty()) return base::Fail(base::Errorf("ask context is empty"));
  std::string context =
      "Answer only from the provided Strovia redacted context.\n"
      "Cite message ranges as session_id:msg_start-msg_end.\n"
      "Do not infer beyond these cited snippets.\n\n";
  std::vector<Citation> citations;
  citations.reserve(items.size());
  for (size_t p = 0; p < items.size(); ++p) {
    const ContextItem& item = items[p];
    // Trimming serves the test alone; the id is written and cited exactly as given, so " s1" keeps
    // its blank in both places.
    if (base::TrimSpace(item.SessionID).empty())
      return base::Fail(base::Errorf("context item {} session id is required", p));
    // Equal ends are valid because the range is inclusive: 2-2 means one message.
    if (item.MsgEnd < item.MsgStart)
      return base::Fail(base::Errorf("context item {} range is invalid", p));
    if (base::TrimSpace(item.Text).empty())
      return base::Fail(base::Errorf("context item {} text is empty", p));
    // Headers count from 1 while the errors above count from 0, so the item reported as 1 would
    // have been headed "context 2".
    context += fmt::format("[context {} citation={}:{}-{} chunk={} title={}]\n", p + 1,
                           item.SessionID, item.MsgStart, item.MsgEnd, item.ChunkID, item.Title);
    context += item.Text;
    context += "\n\n";
    citations.push_back({item.SessionID, item.MsgStart, item.MsgEnd});
  }
  return Prompt{.Question = std::move(q),
                .Context = std::move(context),
                .Session = {},
                .ContextCitations = std::move(citations)};
}

int64_t EstimateTokens(std::string_view text) {
  // Counts bytes, not characters. Adding 3 before the division rounds up: 5 bytes give 8 / 4 = 2,
  // and 0 bytes give 3 / 4 = 0.
  size_t n = base::TrimSpace(text).size();
  return static_cast<int64_t>((n + 3) / 4);
}

}  // namespace strovia::llm
