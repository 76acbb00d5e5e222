// Unpacking tar projections: what is written for a sound archive, and that
// every hostile member is refused or passed over with nothing written
// outside the extraction directory.
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"

namespace strovia::restore {
namespace {

using testing::Tar;
using testing::TarMember;

class ExtractTest : public testing::RunnerFixture {
 protected:
  Entry TarEntry() {
    Entry e = testing::SourceEntry("art-tar", "", 1, "sess-1", "cline");
    e.Artifact->ContentType = "application/x-tar";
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
  std::string ExtractionDir() { return Data("restore-staging/" + safeID("rm_1") + "/extracted-" + safeID("art-tar")); }
  // What the extraction directory holds, relative to it.
  std::vector<std::string> Extracted() {
    const std::string prefix =
        "data/restore-staging/" + safeID("rm_1") + "/extracted-" + safeID("art-tar") + "/";
    std::vector<std::string> out;
    for (const std::string& p : Tree())
      if (p.starts_with(prefix)) out.push_back(p.substr(prefix.size()));
    return out;
  }
  // Nothing but the archive, the database and the data area's own
  // directories exists outside the extraction directory.
  void ExpectNothingOutside() {
    const std::string extraction = "data/restore-staging/" + safeID("rm_1") + "/extracted-" + safeID("art-tar");
    for (const std::string& p : Tree()) {
      bool ok = p == "in.tar" || p.starts_with("strovia.db") || p == "data" || p == "data/blobs" ||
                p == "data/restored-source-artifacts" || p == "data/restore-staging" ||
                p == "data/restore-staging/" + safeID("rm_1") || p == extraction ||
                p.starts_with(extraction + "/");
      EXPECT_TRUE(ok) << p;
      auto info = base::Lstat(base::filepath::Join(tmp_.path(), p));
      ASSERT_TRUE(info);
      EXPECT_FALSE(info->IsSymlink()) << p;
    }
  }
};

TEST_F(ExtractTest, HostileMembersAreRefusedOrPassedOverWithNothingWrittenOutside) {
  const std::string ok_messages = R"({"messages":[]})";
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    const char* want;
    std::vector<std::string> extracted;  // what the extraction directory holds afterwards
  };
  const std::vector<Case> cases = {
      {"parent directory", {{.name = "../x.messages.json", .body = ok_messages}}, "source_archive_invalid", {}},
      {"absolute path", {{.name = "/tmp/x.messages.json", .body = ok_messages}}, "source_archive_invalid", {}},
      {"climbs out of a directory",
       {{.name = "files/a.messages.json", .body = ok_messages},
        {.name = "files/../../y.messages.json", .body = ok_messages}},
       "source_archive_invalid",
       {"files", "files/a.messages.json"}},
      {"only a dot", {{.name = ".", .body = "x"}}, "source_archive_invalid", {}},
      {"symbolic link", {{.name = "files/l.messages.json", .type = '2', .link = "/etc/passwd"}},
       "parser_unsupported", {}},
      {"hard link", {{.name = "files/h.messages.json", .type = '1', .link = "../../../outside"}},
       "parser_unsupported", {}},
      {"device", {{.name = "files/d.messages.json", .type = '3'}}, "parser_unsupported", {}},
      {"member over the artifact limit", {{.name = "big.messages.json", .body = std::string(65, 'x')}},
       "staging_limit", {}},
      {"members over the staging allowance",
       {{.name = "a.messages.json", .body = std::string(60, 'a')},
        {.name = "b.messages.json", .body = std::string(60, 'b')}},
       "staging_limit",
       {"a.messages.json"}},
      {"member longer than the archive",
       {{.name = "cut.messages.json", .body = std::string(40, 'c')}}, "source_archive_invalid",
       {"cut.messages.json"}},
      {"no messages file", {{.name = "files/0000-notes.json", .body = "{}"}}, "parser_unsupported",
       {"files", "files/notes.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Reset([](Options& o) {
      o.MaxArtifactBytes = 64;
      o.MaxStagingBytes = 100;
    });
    std::string bytes = Tar(c.members);
    // The stream ends inside the member's data.
    if (std::string(c.name) == "member longer than the archive") bytes.resize(512 + 10);
    auto got = ExtractBytes(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(Extracted(), c.extracted);
    ExpectNothingOutside();
  }

  SetUp();
  auto garbage = ExtractBytes(std::string(2048, 'g'));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "source_archive_invalid");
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
  EXPECT_EQ(Extracted(), (std::vector<std::string>{"tasks", "tasks/a", "tasks/a/x.Messages.JSON", "tasks/a/x.json",
                                                   "tasks/b", "tasks/b/y.messages.json"}));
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
  EXPECT_EQ(Extracted(), (std::vector<std::string>{"files", "files/0002-taskHistory.json", "files/12-short.json",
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

TEST_F(ExtractTest, OnlyATarIsUnpacked) {
  Entry e = TarEntry();
  e.Artifact->ContentType = "application/json";
  auto got = runner().prepareParserPath(ctx_, "rm_1", e, "/somewhere/file.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "/somewhere/file.json");
  EXPECT_EQ(got->RemoveDir, "");

  auto missing = runner().prepareParserPath(ctx_, "rm_1", TarEntry(), base::filepath::Join(tmp_.path(), "gone.tar"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "staging_missing");
}

}  // namespace
}  // namespace strovia::restore
