/*
 * Checks the reading of legacy sessions from path to finished record: which paths are accepted,
 * what is parsed from a storage tree, which errors come back and which files are listed. The path
 * tests need no files, while the others write a tree into a temporary directory and call
 * ParseSessionFile or RelatedFiles on it. The larger trees come from WriteCentralSession and
 * WriteProjectSession, so the values expected here have to change together with those helpers.
 * Messages and events are compared in rendered form, which pins their order, ids and text at once.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/path.h"
#include "core/parsers/opencodelegacy/internal.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/opencodelegacy/legacy_testing.h"

namespace strovia::parsers::opencodelegacy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::RenderAll;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::When;

// Each row gives a path and the four fields resolveLayout should derive from it. None of the files
// exist, which shows that the decision rests on the path alone.
TEST(ResolveLayout, Layouts) {
  struct Case {
    const char* path;
    const char* layout;  // empty: refused
    const char* root;
    const char* session;
    const char* project;
  };
  // Some rows differ from a neighbour in one detail. The info directory counts as the project
  // layout only below project/p1/storage; elsewhere it is an ordinary project id. The path is
  // cleaned before it is split, so p1/../p2 yields p2. The last row has no project directory,
  // which leaves storage where session is expected.
  const std::vector<Case> cases = {
      {"/S/storage/session/p1/s1.json", "central_split_json", "/S/storage", "s1", "p1"},
      {"/R/project/p1/storage/session/info/s1.json", "project_split_json", "/R/project/p1/storage",
       "s1", "p1"},
      {"/S/storage/session/info/s1.json", "central_split_json", "/S/storage", "s1", "info"},
      {"/S/storage/session/p1/S1.JSON", "central_split_json", "/S/storage", "S1", "p1"},
      {"/S//storage/./session/p1/../p2/s.1.json", "central_split_json", "/S/storage", "s.1", "p2"},
      {"/S/storage/session/p1/.json", "", "", "", ""},
      {"/S/storage/session/p1/s1.txt", "", "", "", ""},
      {"/S/storage/session/p1/s1", "", "", "", ""},
      {"/S/store/session/p1/s1.json", "", "", "", ""},
      {"/S/storage/sessions/p1/s1.json", "", "", "", ""},
      {"/storage/session/s1.json", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<internal::resolvedLayout> got = internal::resolveLayout(c.path);
    // The public yes-or-no answer has to agree with the full resolution for every row, refused
    // ones included.
    EXPECT_EQ(IsSessionInfoPath(c.path), got.has_value());
    if (std::string_view(c.layout).empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                fmt::format("unsupported opencode legacy session path {}", c.path));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->layout, c.layout);
    EXPECT_EQ(got->storageRoot, c.root);
    EXPECT_EQ(got->sessionID, c.session);
    EXPECT_EQ(got->projectID, c.project);
  }
}

// A bad path is never reported as malformed, because no content was read that could be broken.
TEST(ResolveLayout, PathErrors) {
  for (const char* blank : {"", "  \t"}) {
    auto got = ParseSessionFile(blank, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "opencode legacy session path is required");
    EXPECT_FALSE(IsMalformed(got.error()));
  }
  // The refusal quotes the path as given, before it is made absolute.
  auto got = ParseSessionFile("notes/../a.txt", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported opencode legacy session path notes/../a.txt");
  EXPECT_FALSE(IsMalformed(got.error()));
  // A bare name is made absolute against the working directory, so it is refused as long as the
  // tests do not run from inside a storage/session tree.
  EXPECT_FALSE(RelatedFiles("x.json").has_value());
}

// One full session in the central layout, with every option set, so that each field can be traced
// either to the files or to the options.
TEST(ParseSessionFile, CentralSession) {
  TempDir dir;
  std::string path = testing::WriteCentralSession(dir);
  ParseOptions options;
  options.AccountHint = "acct";
  options.MachineID = "mac";
  options.RepoRemote = "git@x";
  options.Branch = "main";
  // Must not show up in the result: the files give a project path, and this one is used only when
  // they give none.
  options.ProjectPath = "/fallback";
  // Bases other than zero show that numbering carries on from them: the four messages get 10 to 13
  // and the count becomes 14, while two events on a base of 5 make 7.
  options.SeqBase = 10;
  options.EventBase = 5;
  base::Result<ParsedSession> got = ParseSessionFile(path, options);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const schema::Session& s = got->Session;

  EXPECT_EQ(got->RawPath, path);
  EXPECT_EQ(got->ParserVersion, "opencode-legacy-json-v1");
  // Only the session file counts towards the offset, although messages and parts were read as
  // well.
  EXPECT_EQ(got->ParseOffset, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_FALSE(got->PartialTail);
  ASSERT_NE(got->SourceSnapshot, nullptr);
  EXPECT_EQ(s.ID, "opencode:s1");
  EXPECT_EQ(s.SourceType, "opencode");
  EXPECT_EQ(s.SourceSessionID, "s1");
  EXPECT_EQ(s.AccountHint, "acct");
  EXPECT_EQ(s.MachineID, "mac");
  EXPECT_EQ(s.RepoRemote, "git@x");
  EXPECT_EQ(s.Branch, "main");
  EXPECT_EQ(s.ProjectPath,
            "/work/app/sub");         // the project's worktree joined with the session's path
  EXPECT_EQ(s.Title, "hello there");  // blank title: the first user message
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(When(s.StartedAt), "2023-11-14T22:13:20Z");  // seconds
  EXPECT_EQ(When(s.UpdatedAt), "2023-11-14T22:21:40Z");  // milliseconds
  EXPECT_EQ(s.MessageCount, 14);
  EXPECT_EQ(s.EventCount, 7);
  // The matcher also fails on an extra key, so a new metadata entry has to be added here.
  EXPECT_THAT(s.Metadata,
              UnorderedElementsAre(
                  Pair("parser_version", "opencode-legacy-json-v1"),
                  Pair("format", "opencode_legacy_split_json"), Pair("source_path", path),
                  Pair("storage_layout", "central_split_json"), Pair("source_project_id", "p1"),
                  Pair("source_version", "0.3.1"), Pair("source_parent_id", "s0")));
  // Same instant: by id; no time: last. Part files by id, whatever their times.
  EXPECT_THAT(RenderAll(got->Messages),
              ElementsAre("10 user opencode:s1:message:m1 | hello there",
                          "11 assistant opencode:s1:message:m2 | second part",
                          "12 tool opencode:s1:message:m2:tool:a | total 0",
                          "13 assistant opencode:s1:message:m0 | no time"));
  // The one tool part yields two events, a call and a result, and both point at the tool message,
  // not at the assistant message.
  EXPECT_THAT(RenderAll(got->Events),
              ElementsAre("shell_command opencode:s1:event:a:call -> opencode:s1:message:m2:tool:a "
                          "cmd=ls -la file= | bash",
                          "tool_result opencode:s1:event:a:result -> opencode:s1:message:m2:tool:a "
                          "cmd= file= | total 0"));
  EXPECT_EQ(got->Messages[0].Metadata.at("source_part_types"), "text");
}

// The broken file written below lies where the central layout would look under this storage root.
// If it were read, the parse would fail, so success proves that it is skipped.
TEST(ParseSessionFile, ProjectSession) {
  TempDir dir;
  std::string path = testing::WriteProjectSession(dir);
  // A project file is never read in this layout.
  dir.Write("project/p9/storage/project/p9.json", "not json");
  base::Result<ParsedSession> got = ParseSessionFile(path, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const schema::Session& s = got->Session;
  EXPECT_EQ(s.ID, "opencode:s9");
  EXPECT_EQ(s.Title, "Fix it");
  EXPECT_EQ(s.ProjectPath, "/src/p9");
  EXPECT_EQ(When(s.StartedAt), "2026-01-02T08:00:00Z");
  EXPECT_EQ(When(s.UpdatedAt), "2026-01-02T08:01:40Z");
  EXPECT_EQ(s.Metadata.at("storage_layout"), "project_split_json");
  // The id comes from the directory above storage; the directory that holds the session file is
  // called info.
  EXPECT_EQ(s.Metadata.at("source_project_id"), "p9");
  EXPECT_THAT(RenderAll(got->Messages), ElementsAre("0 user opencode:s9:message:u1 | please fix"));
  // Both events point at u2, which is not in the message list above: a message record may produce
  // events without producing a message.
  EXPECT_THAT(
      RenderAll(got->Events),
      ElementsAre(
          "summary opencode:s9:event:u2:summary -> opencode:s9:message:u2 cmd= file= | Fixed",
          "diff opencode:s9:event:u2:summary-diff:0 -> opencode:s9:message:u2 cmd= file=a.go | "
          "@@"));
}

// Covers the fallbacks that apply when the session file says little: first with nothing else on
// disk, then with only messages to draw on.
TEST(ParseSessionFile, SparseSessions) {
  TempDir dir;
  // No messages, no project file: the title falls back to the id.
  std::string bare = dir.Write("a/storage/session/p1/s1.json", R"({"time":{"archived":5}})");
  base::Result<ParsedSession> got = ParseSessionFile(bare, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Session.Title, "OpenCode session s1");
  EXPECT_EQ(got->Session.Status, "archived");
  // With no creation time and no messages there is nothing to derive a start from, so it stays
  // zero and is not filled in from the clock or the file.
  EXPECT_TRUE(got->Session.StartedAt.IsZero());
  EXPECT_TRUE(got->Messages.empty());

  // A project "file" that is a directory is no project; a message's path
  // names the project; the first user message is not the first message.
  std::string s2 = dir.Write("b/storage/session/p1/s2.json", R"({"path":"sub"})");
  std::filesystem::create_directories(dir.path() + "/b/storage/project/p1.json");
  dir.Write("b/storage/message/s2/a.json",
            R"({"role":"assistant","text":"first","time":{"created":1}})");
  dir.Write(
      "b/storage/message/s2/b.json",
      R"({"role":"user","text":"second","time":{"created":2},"metadata":{"assistant":{"path":{"cwd":"/m"}}}})");
  // The session's path "sub" needs a worktree to be joined to, and the directory standing in for
  // the project file supplies none. The search therefore moves on to the messages and ends at /m.
  got = ParseSessionFile(s2, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Session.Title, "second");
  EXPECT_EQ(got->Session.ProjectPath, "/m");
  // The session has no times of its own, so start and update come from the earliest and latest
  // message, at 1 and 2 seconds.
  EXPECT_EQ(When(got->Session.StartedAt), "1970-01-01T00:00:01Z");
  EXPECT_EQ(When(got->Session.UpdatedAt), "1970-01-01T00:00:02Z");
}

// Every row puts one file into an otherwise valid tree and names how the error should begin. Rows
// that end in a colon leave the rest of the wording to the parser.
TEST(ParseSessionFile, BrokenFiles) {
  struct Case {
    const char* file;  // under storage/
    const char* content;
    const char* error;  // empty: parses
    bool malformed;
  };
  // The row with trailing newlines parses, since white space after the object is not trailing
  // data. The project, message and part rows show that a broken file of any kind fails the
  // session.
  const std::vector<Case> cases = {
      {"session/p1/s1.json", "[]",
       "parse opencode legacy session s1.json: cannot decode JSON array into an object", true},
      {"session/p1/s1.json", "{} {}",
       "parse opencode legacy session s1.json: trailing data: multiple JSON values", true},
      {"session/p1/s1.json", "{} x",
       "parse opencode legacy session s1.json: trailing data: ", true},
      {"session/p1/s1.json", "null", "parse opencode legacy session s1.json: expected JSON object",
       true},
      {"session/p1/s1.json", "{\"a\":", "parse opencode legacy session s1.json: ", true},
      {"session/p1/s1.json", "{}\n\n", "", false},
      {"project/p1.json", "7", "parse opencode legacy project p1.json: ", true},
      {"message/s1/m1.json", "{", "parse opencode legacy message m1.json: ", true},
      {"part/m0/x.json", "\"text\"", "parse opencode legacy part x.json: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.content);
    TempDir dir;
    // These two files are written first so that a row can replace the session or add to it.
    // Message m0 has to exist for the part row, because a part directory is only looked up through
    // its message.
    dir.Write("storage/session/p1/s1.json", "{}");
    dir.Write("storage/message/s1/m0.json", "{}");
    dir.Write(std::string("storage/") + c.file, c.content);
    base::Result<ParsedSession> got =
        ParseSessionFile(dir.path() + "/storage/session/p1/s1.json", {});
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
    // Only broken content counts as malformed, which separates these rows from the missing file
    // tested below.
    EXPECT_EQ(IsMalformed(got.error()), c.malformed);
  }

  // A file that cannot be read is a plain error, tried again later.
  TempDir dir;
  base::Result<ParsedSession> missing =
      ParseSessionFile(dir.path() + "/storage/session/p1/gone.json", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open opencode legacy session: "));
  EXPECT_FALSE(IsMalformed(missing.error()));
}

// The text file fails the extension filter and the other message belongs to a different session
// id, so neither may be listed.
TEST(RelatedFiles, ListsTheSessionsFilesSorted) {
  TempDir dir;
  std::string path = testing::WriteCentralSession(dir);
  dir.Write("storage/part/m2/notes.txt", "not a record");
  dir.Write("storage/message/other/x.json", "{}");
  std::string root = dir.path() + "/storage/";
  base::Result<std::vector<std::string>> got = RelatedFiles(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The order is that of the whole path as text, so messages come first and the session file last,
  // whatever order they were collected in.
  EXPECT_THAT(*got, ElementsAre(root + "message/s1/m0.json", root + "message/s1/m1.json",
                                root + "message/s1/m2.json", root + "part/m2/a.json",
                                root + "part/m2/b.json", root + "project/p1.json",
                                root + "session/p1/s1.json"));

  // The session-info path is listed even when it does not exist.
  TempDir empty;
  std::string absent = empty.path() + "/project/p/storage/session/info/s.json";
  got = RelatedFiles(absent);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(absent));
}

}  // namespace
}  // namespace strovia::parsers::opencodelegacy
