// Every row of the agent registry is imported through its own parser: what
// ImportFile stores for the row's word and each alias is what the row's file
// parser or database walk yields, stamped with the row's parser version.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/agents.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/routes_testing.h"

namespace strovia::importer {
namespace {

using testing::ExecSQL;
using testing::OpenStore;
using testing::TempDir;
using testing::WriteText;

// The single test turns each registry row's fixture into a real file or database in a temporary
// directory. It first parses that input directly, and this result is the expected value for the
// imports that follow. The same path is then imported once per spelling of the agent into one
// store, so the sessions read back at the end show what the last spelling left there.
struct Fixture {
  std::string file;
  std::string text;  // a file's bytes
  std::string sql;   // or a database's rows
};

// Keyed by the row's word. The keys are views of string literals, so they outlive the map. A
// registry row without an entry here fails the test, so a new agent needs a fixture too.
std::map<std::string_view, Fixture> Fixtures() {
  // Shared by the rollout file's name and its meta record, so the two agree.
  const std::string codex_id = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  return {
      {"codex",
       {"rollout-2026-01-05T10-00-00-" + codex_id + ".jsonl",
        testing::CodexMeta(codex_id) + testing::CodexMessage(1, "user", "run the tests"), ""}},
      {"claude_code", {"s1.jsonl", testing::ClaudeUser("s1", 0, "hello"), ""}},
      {"cline",
       {"task.messages.json",
        R"({"version":1,"sessionId":"t1","messages":[{"id":"m1","role":"user","content":"hello"}]})",
        ""}},
      {"cursor", {"export.json", R"({"messages":[{"role":"user","text":"hello"}]})", ""}},
      {"pi",
       {"s.jsonl",
        "{\"type\":\"session\",\"id\":\"p1\",\"timestamp\":1772000000,\"cwd\":\"/srv/app\"}\n"
        "{\"type\":\"message\",\"timestamp\":1772000001,\"message\":{\"role\":\"user\",\"content\":"
        "\"hi\"}}\n",
        ""}},
      {"opencode", {"opencode.db", "", testing::OpenCodeDatabaseSQL(2)}},
      {"t3_code", {"state.sqlite", "", testing::kT3CodeSQL}},
      {"conductor", {"conductor.db", "", testing::kConductorSQL}},
      {"hermes", {"state.db", "", testing::kHermesSQL}},
  };
}

// What the row's own parser makes of the file, without the importer.
std::vector<parsers::ParsedSession> ParseDirectly(const agents::Agent& agent,
                                                  const std::string& path) {
  std::vector<parsers::ParsedSession> out;
  if (agent.Database != nullptr) {
    auto walked = agent.Database->Walk(path, path,
                                       [&](parsers::ParsedSession p) {
                                         out.push_back(std::move(p));
                                         return base::Ok();
                                       },
                                       {});
    // EXPECT, not ASSERT, because gtest's fatal checks need a function returning void. After a
    // failure the caller's check for an empty result ends the test if nothing was collected.
    EXPECT_TRUE(walked) << walked.error().message();
    return out;
  }
  auto parsed = agent.ParseFile(path, 0, {});
  EXPECT_TRUE(parsed) << parsed.error().message();
  if (parsed) out.push_back(std::move(*parsed));
  return out;
}

TEST(AgentRowImportTest, EachRowsParserIsTheOneTheImporterCalls) {
  const auto fixtures = Fixtures();
  for (const agents::Agent& agent : agents::All()) {
    SCOPED_TRACE(agent.Word);
    auto fixture = fixtures.find(agent.Word);
    if (fixture == fixtures.end()) {
      ADD_FAILURE() << "no fixture for the row";
      // Moves on to the next row, whereas a failed ASSERT further down ends the whole test.
      continue;
    }
    // Made anew for each row, so no row finds sessions that another stored.
    TempDir dir;
    const std::string path = dir.File(fixture->second.file);
    if (fixture->second.sql.empty()) {
      WriteText(path, fixture->second.text);
    } else {
      auto made = ExecSQL(path, fixture->second.sql);
      ASSERT_TRUE(made) << made.error().message();
    }
    // Batch::Classify gets its version from this same lookup.
    EXPECT_EQ(ParserVersionForPath(agent.Word, path), agent.ParserVersion);

    const std::vector<parsers::ParsedSession> direct = ParseDirectly(agent, path);
    // Protects the front() call below, and keeps the closing loop from passing with nothing to
    // compare.
    ASSERT_FALSE(direct.empty());

    std::vector<std::string> spellings = {std::string(agent.Word)};
    // An alias "abc" is tried as " ABC ", so the import must ignore both case and surrounding
    // blanks.
    for (std::string_view alias : agent.Aliases)
      spellings.push_back(" " + base::ToUpper(alias) + " ");
    auto store = OpenStore(dir.File("strovia.db"));
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(spelling);
      ImportOptions o;
      o.SourceType = spelling;
      o.Path = path;
      auto r = ImportFile(base::Context::Background(), store.get(), o);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->SourceType, agent.Word);
      EXPECT_EQ(r->ParserVersion, agent.ParserVersion);
      // ImportState is left unset, so a repeated import must still report the full count.
      EXPECT_EQ(r->Sessions, static_cast<int64_t>(direct.size()));
      // A file parse yields exactly one session here, but a database walk may yield several, so no
      // single ID is expected of it.
      if (agent.Database == nullptr) {
        EXPECT_EQ(r->SessionID, direct.front().Session.ID);
      }
    }
    for (const parsers::ParsedSession& p : direct) {
      auto stored = store->GetSession(p.Session.ID);
      ASSERT_TRUE(stored) << p.Session.ID << ": " << stored.error().message();
      EXPECT_EQ(stored->SourceType, agent.Word);
      EXPECT_EQ(stored->Metadata["parser_version"], agent.ParserVersion);
      EXPECT_EQ(stored->MessageCount, p.Session.MessageCount);
    }
  }
}

}  // namespace
}  // namespace strovia::importer
