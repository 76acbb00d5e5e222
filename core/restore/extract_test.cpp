// Unpacking tar projections: what is written for a sound archive, and that
// an archive with any hostile member is refused with nothing written.
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"

namespace strovia::restore {
namespace {

using testing::Tar;
using testing::TarMember;

// `n` path elements of 250 bytes each.
std::string LongPath(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "/" : "") + std::string(250, static_cast<char>('a' + i));
  return out;
}

class ExtractTest : public testing::RunnerFixture {
 protected:
  // A projection whose source session is no plain name: its members keep
  // the projection's own "files/" directory.
  Entry TarEntry() {
    Entry e = testing::SourceEntry("art-tar", "", 1, "sess-1", "cline");
    e.Artifact->ContentType = "application/x-tar";
    e.Artifact->SourceSessionID = "";
    return e;
  }
  base::Result<ParserPath> Extract(const std::vector<TarMember>& members) {
    return ExtractBytes(Tar(members));
  }
  base::Result<ParserPath> ExtractBytes(const std::string& bytes) {
    const std::string path = base::filepath::Join(tmp_.path(), "in.tar");
    EXPECT_TRUE(base::WriteFile(path, bytes));
    return runner().prepareParserPath(ctx_, "rm_1", TarEntry(), path);
  }
  std::string ExtractionDir() {
    return Data("restore-staging/" + safeID("rm_1") + "/extracted-" + safeID("art-tar"));
  }
  // What the extraction directory holds, relative to it.
  std::vector<std::string> Extracted() {
    const std::string prefix =
        "data/restore-staging/" + safeID("rm_1") + "/extracted-" + safeID("art-tar") + "/";
    std::vector<std::string> out;
    for (const std::string& p : Tree())
      if (p.starts_with(prefix)) out.push_back(p.substr(prefix.size()));
    return out;
  }
};

// The whole archive is checked before anything is written: a bad member
// anywhere, even after sound ones, refuses it and leaves the directory tree
// exactly as it was.
TEST_F(ExtractTest, AHostileMemberRefusesTheWholeArchiveWithNothingWritten) {
  const std::string ok = R"({"messages":[]})";
  const TarMember good = {.name = "files/a.messages.json", .body = ok};
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"parent directory",
       {good, {.name = "../x.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"absolute path",
       {good, {.name = "/tmp/x.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"climbs out of a directory",
       {good, {.name = "files/../../y.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"a parent element that cleaning would fold away",
       {good, {.name = "files/../b.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"only a dot", {good, {.name = ".", .body = "x"}}, "source_archive_invalid"},
      {"control character",
       {good, {.name = "files/b\n.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"delete character",
       {good, {.name = "files/b\x7f.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"name too long",
       {good, {.name = "files/" + LongPath(5) + "/x.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"element too long",
       {good, {.name = "files/" + std::string(256, 'n'), .body = ok}},
       "source_archive_invalid"},
      {"directory with a hostile name",
       {good, {.name = "../up/", .type = '5'}},
       "source_archive_invalid"},
      {"symbolic link",
       {good, {.name = "files/l.messages.json", .type = '2', .link = "/etc/passwd"}},
       "source_archive_invalid"},
      {"hard link",
       {good, {.name = "files/h.messages.json", .type = '1', .link = "files/a.messages.json"}},
       "source_archive_invalid"},
      {"character device", {good, {.name = "files/d", .type = '3'}}, "source_archive_invalid"},
      {"block device", {good, {.name = "files/d", .type = '4'}}, "source_archive_invalid"},
      {"named pipe", {good, {.name = "files/p", .type = '6'}}, "source_archive_invalid"},
      {"a file where a directory must be",
       {good, {.name = "files/a.messages.json/x", .body = ok}},
       "source_archive_invalid"},
      // No member overwrites another, whatever order they come in.
      {"two members of one name", {good, good}, "source_archive_invalid"},
      {"a member named as another one without its number",
       {{.name = "files/0001-a.messages.json", .body = "[1]"}, good},
       "source_archive_invalid"},
      {"two names a case-insensitive disk holds as one",
       {good, {.name = "files/A.Messages.json", .body = ok}},
       "source_archive_invalid"},
      {"a numbered file whose plain name a directory needs",
       {{.name = "files/0000-t", .body = "{}"}, {.name = "files/t/x.messages.json", .body = ok}},
       "source_archive_invalid"},
      {"member over the artifact limit",
       {good, {.name = "big.messages.json", .body = std::string(65, 'x')}},
       "staging_limit"},
      {"members over the staging allowance",
       {{.name = "a.messages.json", .body = std::string(60, 'a')},
        {.name = "b.messages.json", .body = std::string(60, 'b')}},
       "staging_limit"},
      {"member longer than the archive",
       {good, {.name = "cut.messages.json", .body = std::string(40, 'c')}},
       "source_archive_invalid"},
      {"no messages file", {{.name = "files/0000-notes.json", .body = "{}"}}, "parser_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Reset([](Options& o) {
      o.MaxArtifactBytes = 64;
      o.MaxStagingBytes = 100;
    });
    std::string bytes = Tar(c.members);
    // The stream ends inside the last member's data.
    if (std::string(c.name) == "member longer than the archive")
      bytes.resize(bytes.size() - 1024 - 512 + 10);
    const std::string path = base::filepath::Join(tmp_.path(), "in.tar");
    ASSERT_TRUE(base::WriteFile(path, bytes));
    const std::vector<std::string> before = Tree();
    auto got = runner().prepareParserPath(ctx_, "rm_1", TarEntry(), path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(Tree(), before);
  }

  SetUp();
  auto garbage = ExtractBytes(std::string(2048, 'g'));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "source_archive_invalid");
}

// The first pass skips member data rather than reading it; a file that ends
// inside a large member is still refused before anything is written.
TEST_F(ExtractTest, AFileThatEndsInsideALargeMemberIsRefusedWithNothingWritten) {
  std::string bytes = Tar({{.name = "files/a.messages.json", .body = "[1]"},
                           {.name = "files/big.json", .body = std::string(1 << 20, 'b')}});
  bytes.resize(3 * 512 + 300000);
  const std::string path = base::filepath::Join(tmp_.path(), "in.tar");
  ASSERT_TRUE(base::WriteFile(path, bytes));
  const std::vector<std::string> before = Tree();
  auto got = runner().prepareParserPath(ctx_, "rm_1", TarEntry(), path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "source_archive_invalid");
  EXPECT_EQ(Tree(), before);
}

// A failure while writing (here a directory left where a file goes) takes
// the extraction directory with it.
TEST_F(ExtractTest, AFailedWriteLeavesNoExtractionDirectory) {
  ASSERT_TRUE(base::MkdirAll(ExtractionDir() + "/files/b.messages.json", base::kPrivateDirMode));
  auto got = Extract({{.name = "files/a.messages.json", .body = "[1]"},
                      {.name = "files/b.messages.json", .body = "[2]"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "staging_unavailable");
  EXPECT_FALSE(base::Lstat(ExtractionDir()));
}

// Ids name the scratch and extraction directories only through safeID, so
// no id, however it is spelt, becomes a path element.
TEST_F(ExtractTest, HostileIdsStayInsideTheirHashedDirectories) {
  const std::string path = base::filepath::Join(tmp_.path(), "in.tar");
  ASSERT_TRUE(base::WriteFile(path, Tar({{.name = "files/a.messages.json", .body = "[1]"}})));
  for (const std::string& id :
       {std::string("../../../escape"), std::string("a/b"), std::string(".."), std::string("/abs"),
        std::string("x\n\x01", 3), std::string()}) {
    SCOPED_TRACE(base::Quote(id));
    Entry e = TarEntry();
    e.Artifact->ArtifactID = id;
    auto got = runner().prepareParserPath(ctx_, id, e, path);
    ASSERT_TRUE(got) << got.error().message();
    const std::string dir = Data("restore-staging/" + safeID(id) + "/extracted-" + safeID(id));
    EXPECT_EQ(got->RemoveDir, dir);
    EXPECT_EQ(got->Path, dir + "/files/a.messages.json");
    for (const std::string& p : Tree()) {
      EXPECT_TRUE(p == "in.tar" || p.starts_with("strovia.db") || p == "data" ||
                  p.starts_with("data/"))
          << p;
      EXPECT_EQ(p.find("escape"), std::string::npos) << p;
    }
    ASSERT_TRUE(base::RemoveAll(dir));
  }
}

TEST_F(ExtractTest, RegularMembersAreWrittenAndTheFirstMessagesFileIsParsed) {
  auto got = Extract({
      {.name = "tasks/", .type = '5'},
      {.name = "tasks/b/y.messages.json", .body = "[2]"},
      {.name = "tasks/a/x.Messages.JSON", .body = "[1]"},
      {.name = "tasks/a/x.json", .body = "{}"},
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, ExtractionDir() + "/tasks/a/x.Messages.JSON");
  EXPECT_EQ(got->RemoveDir, ExtractionDir());
  EXPECT_EQ(Extracted(),
            (std::vector<std::string>{"tasks", "tasks/a", "tasks/a/x.Messages.JSON",
                                      "tasks/a/x.json", "tasks/b", "tasks/b/y.messages.json"}));
  EXPECT_EQ(base::testing::MustRead(got->Path), "[1]");
  EXPECT_EQ(base::Stat(got->Path)->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(ExtractionDir() + "/tasks/a")->mode & 0777, 0700u);
}

// A projection numbers its members; the agent's parser finds its files by
// their own names, so each is written under the name it had.
TEST_F(ExtractTest, ProjectionNumbersAreDroppedWhenTheNameIsFree) {
  auto got = Extract({
      {.name = "files/0000-taskHistory.json", .body = "[{\"id\":\"t\"}]\n"},
      {.name = "files/0001-claude_messages.json", .body = "[]"},
      {.name = "files/0002-taskHistory.json", .body = "[{\"id\":\"u\"}]\n"},
      {.name = "files/0003-ui_messages.json", .body = "[]"},
      {.name = "files/12-short.json", .body = "{}"},
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, ExtractionDir() + "/files/claude_messages.json");
  EXPECT_EQ(Extracted(),
            (std::vector<std::string>{"files", "files/0002-taskHistory.json", "files/12-short.json",
                                      "files/claude_messages.json", "files/taskHistory.json",
                                      "files/ui_messages.json"}));
}

// A legacy Cline task is parsed from the file its capture used: the API
// history first, then the older Claude messages, then the UI messages.
TEST_F(ExtractTest, LegacyClineTasksParseTheirApiHistory) {
  auto got = Extract({
      {.name = "files/0000-ui_messages.json", .body = "[]"},
      {.name = "files/0001-api_conversation_history.json", .body = "[]"},
      {.name = "files/0002-taskHistory.json", .body = "[{\"id\":\"t\"}]\n"},
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, ExtractionDir() + "/files/api_conversation_history.json");
}

// A task is unpacked as the agent keeps it: its files in a directory named
// after the task, which is where the parser reads the task's id from, and
// its history record in the directory above, where the parser looks for it.
// What is no plain name keeps "files/".
TEST_F(ExtractTest, ATaskIsLaidOutAsTheAgentKeepsIt) {
  const std::vector<TarMember> members = {
      {.name = "files/0000-api_conversation_history.json", .body = "[]"},
      {.name = "files/0001-taskHistory.json", .body = "[{\"id\":\"1731234567890\"}]\n"},
      {.name = "files/0002-taskHistory.json", .body = "[{\"id\":\"1731234567890\"}]\n"},
      {.name = "files/0003-ui_messages.json", .body = "[]"},
  };
  struct Case {
    std::string task;
    std::string parsed;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"1731234567890",
       "1731234567890/api_conversation_history.json",
       {"1731234567890", "1731234567890/api_conversation_history.json",
        "1731234567890/ui_messages.json", "files", "files/0002-taskHistory.json",
        "taskHistory.json"}},
      {"a/b",
       "files/api_conversation_history.json",
       {"files", "files/0002-taskHistory.json", "files/api_conversation_history.json",
        "files/taskHistory.json", "files/ui_messages.json"}},
      {"..",
       "files/api_conversation_history.json",
       {"files", "files/0002-taskHistory.json", "files/api_conversation_history.json",
        "files/taskHistory.json", "files/ui_messages.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    SetUp();
    Entry e = TarEntry();
    e.Artifact->SourceSessionID = c.task;
    const std::string path = base::filepath::Join(tmp_.path(), "in.tar");
    ASSERT_TRUE(base::WriteFile(path, Tar(members)));
    auto got = runner().prepareParserPath(ctx_, "rm_1", e, path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Path, ExtractionDir() + "/" + c.parsed);
    EXPECT_EQ(Extracted(), c.tree);
  }
}

TEST_F(ExtractTest, OnlyATarIsUnpacked) {
  Entry e = TarEntry();
  e.Artifact->ContentType = "application/json";
  auto got = runner().prepareParserPath(ctx_, "rm_1", e, "/somewhere/file.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "/somewhere/file.json");
  EXPECT_EQ(got->RemoveDir, "");

  auto missing = runner().prepareParserPath(ctx_, "rm_1", TarEntry(),
                                            base::filepath::Join(tmp_.path(), "gone.tar"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "staging_missing");
}

}  // namespace
}  // namespace strovia::restore
