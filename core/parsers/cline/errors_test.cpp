/*
 * Checks how Cline files are routed by name, how failures are worded and classified, and how
 * cut-off files are told from broken ones. The routing and error tables write each case into a
 * fresh temporary directory and go through ParseFile. The truncation test instead reads stored
 * fixtures and calls the three format parsers directly. Throughout, IsMalformed separates files
 * that are wrong for good from those worth reading again.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/parsers/cline/cline.h"
#include "core/parsers/cline/internal.h"
#include "core/parsers/cline/test_util.h"

namespace strovia::parsers::cline {
namespace {

using testing::TempDir;
using testing::TestData;

// Binary mode keeps the bytes as stored, since the truncation test cuts at byte positions. A file
// that can't be opened yields an empty string, which the caller must check for.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The accepted names mix upper and lower case to show that matching ignores it. ".messages.json"
// passes with nothing before the suffix, while "messages.json" fails because it lacks the leading
// dot, and "ui_messages.json.bak" fails because the legacy names must match whole.
TEST(ClineRouting, ByLowerCasedBaseName) {
  struct Case {
    const char* dir;
    const char* name;
    const char* content;
    const char* want_format;  // empty: unsupported artifact
  };
  const Case cases[] = {
      {"t", "run.messages.json", R"({"version":1,"messages":[]})", "cline_sdk_messages_v1"},
      {"t", "Run.MESSAGES.JSON", R"({"version":1,"messages":[]})", "cline_sdk_messages_v1"},
      {"t", ".messages.json", R"({"version":1,"messages":[]})", "cline_sdk_messages_v1"},
      {"t", "UI_Messages.json", "[]", "cline_legacy_ui_messages"},
      {"t", "api_conversation_history.json", "[]", "cline_legacy_api_history"},
      {"t", "Claude_Messages.JSON", "[]", "cline_legacy_api_history"},
      {"t", "messages.json", "[]", ""},
      {"t", "ui_messages.json.bak", "[]", ""},
      {"t", "taskHistory.json", "[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    base::Result<ParsedSession> r =
        ParseFile(dir.Write(std::string(c.dir) + "/" + c.name, c.content), {});
    if (*c.want_format == '\0') {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(IsMalformed(r.error()));
      // The message carries the name as written, not the lower-cased form used for routing:
      // "taskHistory.json" keeps its capital H.
      EXPECT_EQ(r.error().message(),
                "parse Cline " + std::string(c.name) + ": unsupported artifact");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.Metadata.at("format"), c.want_format);
    // An empty list is a valid, empty session.
    EXPECT_TRUE(r->Messages.empty());
    EXPECT_EQ(r->Session.MessageCount, 0);
    // A successful parse reports the whole input as consumed: 27 bytes for the empty envelope and
    // 2 for "[]".
    EXPECT_EQ(r->ParseOffset, static_cast<int64_t>(std::string_view(c.content).size()));
  }
}

// Each row pairs one broken input with its exact message and class. Several inputs plant the word
// SECRET where the failure happens, so a message quoting the file would be caught by the checks at
// the end of the loop.
TEST(ClineErrors, SanitizedAndClassified) {
  struct Case {
    const char* file;
    std::string content;
    const char* want;
    bool malformed;
  };
  // The rows run from syntax to shape to meaning. Cut-off or empty input is not malformed; a stray
  // token gives a byte counted from one, so the S after the 25 bytes up to "[" is byte 26. A wrong
  // JSON kind gives no position, a well-formed but unusable envelope has its own text, and a bad
  // content block names its message counted from zero, so the second message is "message 1".
  const Case cases[] = {
      {"a.messages.json", R"({"version":1,"messages":[{"role":"user","content":"SECRET-abc)",
       "parse Cline a.messages.json: incomplete JSON write", false},
      {"a.messages.json", "", "parse Cline a.messages.json: incomplete JSON write", false},
      {"a.messages.json", R"({"version":1,"messages":[SECRET-TOKEN]})",
       "parse Cline a.messages.json: invalid JSON at byte 26", true},
      {"a.messages.json", R"({"version":1,"messages":[]} x)",
       "parse Cline a.messages.json: invalid JSON at byte 29", true},
      {"a.messages.json", R"({"version":"1","messages":[]})",
       "parse Cline a.messages.json: invalid JSON", true},
      {"a.messages.json", R"({"version":1.5,"messages":[]})",
       "parse Cline a.messages.json: invalid JSON", true},
      {"a.messages.json", R"({"version":1,"messages":["SECRET"]})",
       "parse Cline a.messages.json: invalid JSON", true},
      {"a.messages.json", R"({"version":1,"messages":{"0":{}}})",
       "parse Cline a.messages.json: invalid JSON", true},
      {"a.messages.json", R"([{"version":1}])", "parse Cline a.messages.json: invalid JSON", true},
      {"a.messages.json", R"({"version":2,"messages":[]})",
       "parse Cline a.messages.json: unsupported messages envelope", true},
      {"a.messages.json", R"({"version":1,"messages":null})",
       "parse Cline a.messages.json: unsupported messages envelope", true},
      {"a.messages.json", R"({"version":1})",
       "parse Cline a.messages.json: unsupported messages envelope", true},
      {"a.messages.json", R"({"version":1,"messages":[{"role":"user","content":5}]})",
       "parse Cline a.messages.json message 0: invalid content blocks", true},
      {"a.messages.json",
       R"({"version":1,"messages":[{"content":"ok"},{"content":[{"type":"text","text":["SECRET"]}]}]})",
       "parse Cline a.messages.json message 1: invalid content blocks", true},
      {"a.messages.json",
       R"({"version":1,"messages":[{"content":[{"type":"tool_result","is_error":"yes"}]}]})",
       "parse Cline a.messages.json message 0: invalid content blocks", true},
      {"ui_messages.json", "null", "parse Cline ui_messages.json: expected message array", true},
      {"ui_messages.json", R"({"ts":1})", "parse Cline ui_messages.json: invalid JSON", true},
      {"ui_messages.json", R"([{"ts":1,"partial":"no"}])",
       "parse Cline ui_messages.json: invalid JSON", true},
      {"ui_messages.json", R"([{"ts":1,"type":"say")",
       "parse Cline ui_messages.json: incomplete JSON write", false},
      {"api_conversation_history.json", "null",
       "parse Cline api_conversation_history.json: expected message array", true},
      {"api_conversation_history.json", "[1,2]",
       "parse Cline api_conversation_history.json: invalid JSON", true},
      {"api_conversation_history.json", R"([{"role":"user","content":{"SECRET":1}}])",
       "parse Cline api_conversation_history.json message 0: invalid content blocks", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    base::Result<ParsedSession> r =
        ParseFile(dir.Write(std::string("task/") + c.file, c.content), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(IsMalformed(r.error()), c.malformed);
    // Neither the file's text nor the decoder's own words reach the message.
    EXPECT_FALSE(base::Contains(r.error().message(), "SECRET"));
    EXPECT_FALSE(base::Contains(r.error().message(), "unexpected end"));
  }
}

// A file that can't be opened says nothing about its content, so the error must not be malformed.
// The cause has to stay reachable through the added "open Cline file: " prefix, which base::Is
// checks.
TEST(ClineErrors, UnreadableFileIsPlain) {
  TempDir dir;
  base::Result<ParsedSession> r = ParseFile(dir.path() + "/missing.messages.json", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "open Cline file: "));
  EXPECT_FALSE(IsMalformed(r.error()));
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist));
}

// Cline rewrites its files whole: a file read mid-write is any prefix of a
// valid one. Every such prefix must be retried later, never quarantined.
TEST(ClineErrors, EveryTruncationIsAnIncompleteWrite) {
  using Parser =
      base::Result<ParsedSession> (*)(const std::string&, const std::string&, const ParseOptions&);
  // The parser is called directly with bytes held in memory, so each cut needs no file of its own.
  // The path still names the real fixture.
  struct Fixture {
    const char* path;
    Parser parse;
  };
  const Fixture fixtures[] = {
      {"sdk/parent/parent.messages.json", internal::parseCurrent},
      {"legacy/data/tasks/1731234567890/ui_messages.json", internal::parseLegacyUI},
      {"legacy/data/tasks/1731234567890/api_conversation_history.json", internal::parseLegacyAPI},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.path);
    const std::string path = TestData(f.path);
    const std::string full = ReadAll(path);
    ASSERT_FALSE(full.empty());
    // One past the last byte that is neither a space nor a newline. For ten bytes ending in "]"
    // and a newline this is 9: cuts 0 to 8 must fail, while 9 and 10 hold the complete value and
    // must parse. This works because a top-level list or object is complete only at its closing
    // bracket.
    const size_t value_end = full.find_last_not_of(" \n") + 1;
    for (size_t cut = 0; cut <= full.size(); ++cut) {
      base::Result<ParsedSession> r = f.parse(path, full.substr(0, cut), {});
      if (cut >= value_end) {
        EXPECT_TRUE(r.has_value()) << cut;
        continue;
      }
      // ASSERT ends the test at the first wrong cut; otherwise one defect could report a failure
      // for nearly every byte of the fixture.
      ASSERT_FALSE(r.has_value()) << cut;
      ASSERT_FALSE(IsMalformed(r.error())) << cut << ": " << r.error().message();
      ASSERT_TRUE(base::HasSuffix(r.error().message(), ": incomplete JSON write")) << cut;
    }
  }
}

}  // namespace
}  // namespace strovia::parsers::cline
