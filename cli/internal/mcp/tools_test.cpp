/*
 * Checks the tool list through the JSON it produces rather than through the node tree alone.
 * Schemas are written out, parsed again and boiled down to short strings, which are compared with
 * a literal table. Further tests pin the exact bytes of a schema, the key order of the listing,
 * and the independence of the lists that separate calls return.
 */
#include "cli/internal/mcp/tools.h"

#include <gtest/gtest.h>

#include "core/base/json/value.h"
#include "core/base/json/writer.h"

namespace strovia::mcp {
namespace {

// Writes a node without indentation. A writer failure is recorded by the EXPECT but does not stop
// the test, so the caller still gets whatever text was produced.
std::string Compact(const json::Node& n) {
  std::string out;
  json::Writer w(out);
  w.WriteNode(n);
  EXPECT_TRUE(w.Finish().has_value());
  return out;
}

// "name:type" or "name:type=default" for each property, in written order.
std::vector<std::string> PropertySummary(const json::Node& schema) {
  auto doc = json::Parse(Compact(schema));
  std::vector<std::string> out;
  // Walks the parsed text, so members come in the order they were written. That is why the
  // expected lists below are sorted by name and not in declaration order.
  for (json::Member m : doc->root().Find("properties").members()) {
    std::string s = std::string(m.key) + ":" + std::string(m.value.Find("type").String());
    // Only arguments with a default get the suffix: "limit" with 10 becomes "limit:integer=10",
    // while "query" stays "query:string".
    if (json::Value d = m.value.Find("default")) s += "=" + std::string(d.NumberText());
    // Descriptions are checked for presence alone; their wording is left out of the summary.
    EXPECT_FALSE(m.value.Find("description").String().empty()) << m.key;
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the names in array order, and an empty vector for a tool that requires nothing.
std::vector<std::string> Required(const json::Node& schema) {
  auto doc = json::Parse(Compact(schema));
  std::vector<std::string> out;
  for (json::Value v : doc->root().Find("required").elements()) out.emplace_back(v.String());
  return out;
}

TEST(ToolsTest, SevenToolsInOrderWithTheirArguments) {
  struct Want {
    const char* name;
    const char* description;
    std::vector<std::string> properties;
    std::vector<std::string> required;
  };
  const Want want[] = {
      {"search_sessions",
       "Search local Strovia sessions and return cited redacted snippets.",
       {"account_hint:string", "command:string", "file_path:string", "from:string",
        "limit:integer=10", "machine_id:string", "query:string", "risk:string", "source:string",
        "to:string", "type:string"},
       {"query"}},
      {"get_session",
       "Return a redacted session summary by id.",
       {"id:string", "max_tokens:integer=2000"},
       {"id"}},
      {"create_continuation_pack",
       "Create a cited redacted handoff pack for a goal.",
       {"max_tokens:integer=4000", "query:string"},
       {"query"}},
      {"find_risky_events",
       "Return risky local events without surrounding message content.",
       {"from:string", "limit:integer=50", "since:string"},
       {}},
      {"ask",
       "Return cited redacted local context for a question.",
       {"max_tokens:integer=4000", "query:string", "question:string", "session_id:string"},
       {"question"}},
      {"get_project_memory",
       "Summarize cited redacted memory for a project path or repository.",
       {"limit:integer=8", "project_path:string", "query:string", "repo_remote:string"},
       {}},
      {"capture_note",
       "Capture an explicit local note as a redacted import-source memory.",
       {"account_hint:string", "branch:string", "id:string", "machine_id:string", "note:string",
        "project_path:string", "repo_remote:string", "title:string"},
       {"note"}},
  };
  std::vector<Tool> tools = Tools();
  // Fatal on purpose: the loop indexes `want` by position in `tools`, so a longer list would read
  // past its end.
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const Tool& t = tools[i];
    EXPECT_EQ(t.Name, want[i].name);
    EXPECT_EQ(t.Description, want[i].description);
    EXPECT_TRUE(t.Redacted);
    EXPECT_EQ(PropertySummary(t.InputSchema), want[i].properties);
    EXPECT_EQ(Required(t.InputSchema), want[i].required);
  }
}

TEST(ToolsTest, SchemasAreWrittenWithSortedKeys) {
  std::vector<Tool> tools = Tools();
  // Compares whole bytes, which covers what the summaries drop: key order at each level, the
  // description text and the closing "additionalProperties":false rule.
  EXPECT_EQ(Compact(tools[1].InputSchema),
            R"({"additionalProperties":false,"properties":{)"
            R"("id":{"description":"Strovia session id.","type":"string"},)"
            R"("max_tokens":{"default":2000,"description":"Approximate token budget for )"
            R"(returned context.","type":"integer"}},"required":["id"],"type":"object"})");
  EXPECT_EQ(Compact(*tools[0].InputSchema.Find("properties")->Find("limit")),
            R"({"default":10,"description":"Maximum results to return.","type":"integer"})");
  // "find_risky_events" requires nothing, and the key must still appear as an empty array.
  EXPECT_EQ(Compact(*tools[3].InputSchema.Find("required")), "[]");
}

TEST(ToolsTest, ListingJsonUsesSnakeCaseKeysInFieldOrder) {
  std::vector<Tool> tools = Tools();
  // The records are written through JsonFields, in its order. Sorted keys would put "description"
  // before "name", so this differs from the schemas inside.
  std::string text = json::MarshalIndent(tools).value();
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->root().size(), 7u);
  std::vector<std::string> keys;
  for (json::Member m : doc->root().At(0).members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema", "redacted"}));
  // Index 6 is the last tool, "capture_note".
  EXPECT_EQ(doc->root().At(6).Find("redacted").AsBool(), true);
  // Thirty characters reach just into the first tool's name, enough to pin the two-space indent
  // and the leading key.
  EXPECT_EQ(text.substr(0, 30), "[\n  {\n    \"name\": \"search_sess");
}

TEST(ToolsTest, EachCallBuildsNewRecords) {
  std::vector<Tool> first = Tools();
  first[0].Name = "changed";
  // Changes a nested node as well as a plain string, so a schema shared between calls would show
  // up in the second list.
  first[0].InputSchema.Set("type", json::Node::String("array"));
  std::vector<Tool> second = Tools();
  EXPECT_EQ(second[0].Name, "search_sessions");
  EXPECT_EQ(second[0].InputSchema.Find("type")->text(), "object");
}

}  // namespace
}  // namespace strovia::mcp
