/*
 * Checks the Parse functions and the Validate functions of the schema through tables of cases. One
 * table pairs each Parse function with the words it accepts, and a single test runs them all; the
 * other tables pair an input with the exact message wanted, so a reworded message fails here too.
 * ErrorText turns a validation result into text, with the empty text for success, so valid and
 * invalid records share one table.
 */
#include "core/schema/schema.h"

#include <gtest/gtest.h>

#include <functional>

namespace strovia::schema {
namespace {

using ParseFn = std::function<base::Result<std::string>(std::string_view)>;

// One Parse function with the words it must accept. The kind is the text its error message puts
// after "unknown", so it must match that message exactly.
struct Enumeration {
  const char* kind;
  ParseFn parse;
  std::vector<std::string_view> words;
};

// The words are spelled out here instead of taken from the header's constants, so a changed
// spelling fails the test. A new word has to be added here by hand to be covered.
const std::vector<Enumeration>& Enumerations() {
  static const std::vector<Enumeration> all = {
      {"source type",
       ParseSourceType,
       {"claude_code", "codex", "cline", "cursor", "pi", "hermes", "conductor", "opencode",
        "t3_code", "import"}},
      {"session status", ParseSessionStatus, {"active", "archived", "source_deleted"}},
      {"message role", ParseMessageRole, {"user", "assistant", "system", "tool", "unknown"}},
      {"event type",
       ParseEventType,
       {"tool_call", "tool_result", "shell_command", "file_write", "file_delete", "diff", "error",
        "summary", "compaction"}},
      {"risk level", ParseRiskLevel, {"low", "medium", "high", "critical"}},
      {"chunk type",
       ParseChunkType,
       {"conversation", "command", "diff", "error", "decision", "summary", "handoff"}},
      {"redaction severity", ParseRedactionSeverity, {"low", "medium", "high", "critical"}},
      {"redaction status", ParseRedactionStatus, {"detected", "acked", "purged"}},
  };
  return all;
}

TEST(Parse, EveryWordAndTheEmptyText) {
  for (const auto& e : Enumerations()) {
    for (std::string_view word : e.words) {
      auto r = e.parse(word);
      ASSERT_TRUE(r.has_value()) << e.kind << " " << word;
      EXPECT_EQ(*r, word);
      // Covers trimming and lower-casing in one argument: "codex" becomes a blank, "CODEX" and a
      // tab, and must come back as "codex". Upper-casing leaves the blank, the tab and the
      // underscores as they are.
      std::string shouted = fmt::format(" {}\t", word);
      // The cast to unsigned char comes first because std::toupper is undefined for negative
      // values other than EOF.
      for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // "<error>" is not one of the words, so a failed parse shows up as a mismatch.
      EXPECT_EQ(e.parse(shouted).value_or("<error>"), word);
    }
    auto empty = e.parse("");
    ASSERT_FALSE(empty.has_value()) << e.kind;
    EXPECT_EQ(empty.error().message(), std::string("unknown ") + e.kind + " \"\"");
  }
}

TEST(Parse, NormalisesButQuotesTheArgumentUnchanged) {
  EXPECT_EQ(ParseSourceType(" codex\t").value_or(""), "codex");
  EXPECT_EQ(ParseSourceType("CLAUDE_CODE").value_or(""), "claude_code");
  // Both blanks take several bytes in UTF-8, so a trim that knows only ASCII white space would
  // leave them in place and the word would not be found.
  EXPECT_EQ(ParseSourceType("\u00a0Codex\u3000").value_or(""), "codex");  // Unicode blanks

  struct Case {
    std::function<base::Result<std::string>(std::string_view)> parse;
    std::string arg, message;
  };
  // The wanted messages are raw strings: the tab in the argument is expected as a backslash and a
  // "t", and the lone byte 0xff, which is not valid UTF-8, as the four characters \xff. Blanks and
  // capitals of the argument must survive in the quote, although the lookup ignores them.
  const Case cases[] = {
      {ParseSourceType, "claude-code", R"(unknown source type "claude-code")"},
      {ParseMessageRole, "   ", R"(unknown message role "   ")"},
      {ParseChunkType, " Banana\t", R"(unknown chunk type " Banana\t")"},
      {ParseEventType, "say \"hi\"", R"(unknown event type "say \"hi\"")"},
      {ParseRedactionStatus, "\xff", R"(unknown redaction status "\xff")"},
      {ParseRiskLevel, "severe\n", R"(unknown risk level "severe\n")"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.arg);
    ASSERT_FALSE(r.has_value()) << c.arg;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(ParseRiskLevel("medium").value_or(""), "medium");
  EXPECT_EQ(ParseRedactionSeverity("medium").value_or(""), "medium");
}

// Gives the empty text for success, which is why an empty want in the tables below means that the
// record is valid.
std::string ErrorText(const base::Status& st) { return st ? "" : st.error().message(); }

// The smallest session that passes: the four required texts are set and both counts keep their
// default of zero. Each case below starts from it and changes only what it tests.
Session GoodSession() {
  Session s;
  s.ID = "s1";
  s.SourceType = "codex";
  s.SourceSessionID = "abc";
  s.Status = "active";
  return s;
}

TEST(ValidateSession, OrderOfChecks) {
  struct Case {
    std::function<void(Session&)> change;
    std::string want;
  };
  // Most failing cases break two rules at once, and the wanted message shows which check comes
  // first. With the id cleared and a negative message count, the id is reported. "Archived" passes
  // because case is ignored, and a source type of one blank counts as unknown, not as missing.
  const Case cases[] = {
      {[](Session&) {}, ""},
      {[](Session& s) { s.Status = "Archived"; }, ""},
      {[](Session& s) {
         s.ID.clear();
         s.MessageCount = -1;
       },
       "session id is required"},
      {[](Session& s) {
         s.SourceType.clear();
         s.SourceSessionID.clear();
       },
       "session source type is required"},
      {[](Session& s) {
         s.SourceType = "vim";
         s.Status.clear();
       },
       R"(unknown source type "vim")"},
      {[](Session& s) { s.SourceType = std::string(1, ' '); }, R"(unknown source type " ")"},
      {[](Session& s) {
         s.SourceSessionID.clear();
         s.Status.clear();
       },
       "source session id is required"},
      {[](Session& s) {
         s.Status.clear();
         s.EventCount = -1;
       },
       "session status is required"},
      {[](Session& s) {
         s.Status = "gone";
         s.MessageCount = -1;
       },
       R"(unknown session status "gone")"},
      {[](Session& s) {
         s.MessageCount = -1;
         s.EventCount = -1;
       },
       "message count cannot be negative"},
      {[](Session& s) { s.EventCount = -1; }, "event count cannot be negative"},
  };
  for (const auto& c : cases) {
    // A fresh session for each case keeps one change from leaking into the next.
    Session s = GoodSession();
    c.change(s);
    EXPECT_EQ(ErrorText(ValidateSession(s)), c.want);
  }
}

Message M(std::string id, std::string session, int64_t seq, std::string role) {
  Message m;
  m.ID = std::move(id);
  m.SessionID = std::move(session);
  m.Seq = seq;
  m.Role = std::move(role);
  return m;
}

Chunk C(std::string id, std::string session, std::string type, int64_t start, int64_t end) {
  Chunk c;
  c.ID = std::move(id);
  c.SessionID = std::move(session);
  c.Type = std::move(type);
  c.MsgStart = start;
  c.MsgEnd = end;
  return c;
}

TEST(ValidateMessage, OrderOfChecks) {
  struct Case {
    Message m;
    std::string want;
  };
  // From the second row on, each row mends the fault reported by the row before and leaves the
  // later ones in, so the rows walk through the checks in order: id, session id, sequence, role
  // present, role known.
  const Case cases[] = {
      {M("m", "s", 0, "User"), ""},
      {M("", "", -1, ""), "message id is required"},
      {M("m", "", -1, ""), "message session id is required"},
      {M("m", "s", -1, ""), "message sequence cannot be negative"},
      {M("m", "s", 1, ""), "message role is required"},
      {M("m", "s", 1, "bot"), R"(unknown message role "bot")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ValidateMessage(c.m)), c.want);
}

TEST(ValidateChunk, OrderOfChecks) {
  struct Case {
    Chunk c;
    std::string want;
  };
  // The bounds 0 and 0 are valid, so start and end may be equal. The pair -1 and -5 is both
  // negative and reversed and must be reported as negative; only 3 and 2 reaches the check of the
  // order.
  const Case cases[] = {
      {C("c", "s", "diff", 0, 0), ""},
      {C("", "", "", -1, 0), "chunk id is required"},
      {C("c", "", "", 0, 0), "chunk session id is required"},
      {C("c", "s", "", -1, 0), "chunk type is required"},
      {C("c", "s", "blob", -1, 0), R"(unknown chunk type "blob")"},
      {C("c", "s", "diff", -1, -5), "chunk message bounds cannot be negative"},
      {C("c", "s", "diff", 0, -1), "chunk message bounds cannot be negative"},
      {C("c", "s", "diff", 3, 2), "chunk message end cannot be before start"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ValidateChunk(c.c)), c.want);
}

TEST(ValidateTextSpan, Bounds) {
  struct Case {
    TextSpan span;
    std::string want;
  };
  // An empty span such as 5 to 5 is valid. The span 3 to -1 breaks both rules, and the negative
  // bound is reported first.
  const Case cases[] = {
      {{5, 5}, ""},
      {{0, 3}, ""},
      {{-1, 3}, "span bounds cannot be negative"},
      {{3, -1}, "span bounds cannot be negative"},
      {{4, 2}, "span end cannot be before start"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ValidateTextSpan(c.span)), c.want);
}

}  // namespace
}  // namespace strovia::schema
