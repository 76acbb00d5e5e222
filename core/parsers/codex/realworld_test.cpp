// Rollouts that Codex itself wrote (kept beside the project, see SOURCES.md
// there): they must parse, and the counts must agree with what the files
// hold.
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/base/json/value.h"
#include "core/base/realworld_testing.h"
#include "core/parsers/codex/codex.h"
#include "core/parsers/codex/record.h"

namespace strovia::parsers::codex {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(STROVIA_REALWORLD_DIR) / "codex";

ParseOptions RealworldNoTitles() {
  ParseOptions o;
  o.CodexTitles = std::make_shared<schema::StringMap>();
  return o;
}

// Counts of (outer type, payload type) in a rollout, read independently of
// the parser.
std::map<std::string, int> CountKinds(const fs::path& path) {
  std::map<std::string, int> counts;
  std::ifstream in(path);
  std::string line;
  json::Document doc;
  while (std::getline(in, line)) {
    if (line.empty() || !doc.Parse(line)) continue;
    json::Value root = doc.root();
    counts[std::string(root.Find("type").String()) + "/" +
           std::string(root.Find("payload").Find("type").String())]++;
  }
  return counts;
}

std::map<std::string, int> CountEvents(const ParsedSession& p) {
  std::map<std::string, int> counts;
  for (const auto& e : p.Events) counts[e.Type]++;
  return counts;
}

TEST(CodexRealWorld, EveryRolloutParsesWithConsistentCounts) {
  STROVIA_REQUIRE_REALWORLD();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kDir)) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    auto p = ParseFileFromOffset(entry.path().string(), 0, RealworldNoTitles());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(fs::file_size(entry.path())));
    EXPECT_FALSE(p->PartialTail);
    // Every file has a header with a time: named after the file.
    EXPECT_EQ(p->Session.SourceSessionID, entry.path().stem().string());
    EXPECT_FALSE(p->Session.ProjectPath.empty());
    EXPECT_FALSE(p->Session.StartedAt.IsZero());
    EXPECT_FALSE(p->Session.UpdatedAt.Before(p->Session.StartedAt));

    std::map<std::string, int> kinds = CountKinds(entry.path());
    std::map<std::string, int> events = CountEvents(*p);
    int calls = kinds["response_item/function_call"] + kinds["response_item/custom_tool_call"];
    int outputs = kinds["response_item/function_call_output"] +
                  kinds["response_item/custom_tool_call_output"];
    EXPECT_EQ(events["tool_call"] + events["shell_command"], calls);
    EXPECT_EQ(events["tool_result"], outputs);
    EXPECT_EQ(events["compaction"], kinds["event_msg/context_compacted"]);
    EXPECT_GE(events["diff"], kinds["event_msg/patch_apply_end"]);
    // Each response copy is one message, either itself or the earlier event
    // copy standing in for it; unpaired events add to that.
    int responses = kinds["response_item/message"];
    int event_copies = kinds["event_msg/user_message"] + kinds["event_msg/agent_message"];
    EXPECT_GE(static_cast<int>(p->Messages.size()), responses);
    EXPECT_LE(static_cast<int>(p->Messages.size()), responses + event_copies);
    EXPECT_EQ(p->Session.MessageCount, static_cast<int64_t>(p->Messages.size()));
    EXPECT_EQ(p->Session.EventCount, static_cast<int64_t>(p->Events.size()));
  }
  EXPECT_GE(files, 8);
}

TEST(CodexRealWorld, ExecCommandsBecomeShellCommands) {
  STROVIA_REQUIRE_REALWORLD();
  auto p = ParseFileFromOffset(
      (kDir / "codemie-real/rollout-2026-05-11T11-26-55-019e1625-789d-76c0-80ab-3724b5ddb799.jsonl")
          .string(),
      0, RealworldNoTitles());
  ASSERT_TRUE(p) << p.error().message();
  std::map<std::string, int> events = CountEvents(*p);
  EXPECT_GT(events["shell_command"], 40);
  EXPECT_EQ(events["diff"], 3);
  for (const auto& e : p->Events) {
    if (e.Type == "shell_command") {
      EXPECT_FALSE(e.Command.empty());
    }
  }
  EXPECT_EQ(p->Session.Branch, "feat/codex-agent-plugin");
  EXPECT_EQ(p->Session.ProjectPath, "/Users/Sample_User/repos/codemie-ai/codemie-code");
}

// turn-1.jsonl is a byte prefix of turn-2.jsonl: resuming at its end must
// give what one full parse gives.
TEST(CodexRealWorld, ResumeMatchesFullParse) {
  STROVIA_REQUIRE_REALWORLD();
  std::string turn1 = (kDir / "codemie-incremental-append/turn-1.jsonl").string();
  std::string turn2 = (kDir / "codemie-incremental-append/turn-2.jsonl").string();
  ParseOptions o = RealworldNoTitles();
  // The importer reads one growing file; the two names stand for it.
  o.SourceSessionID = "rollout-a1b2";
  auto full = ParseFileFromOffset(turn2, 0, o);
  auto first = ParseFileFromOffset(turn1, 0, o);
  ASSERT_TRUE(full && first);
  ASSERT_FALSE(first->Messages.empty());
  o.SeqBase = first->Session.MessageCount;
  o.EventBase = first->Session.EventCount;
  o.LastMessage = first->Messages.back();
  auto rest = ParseFileFromOffset(turn2, first->ParseOffset, o);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->Session.ID, full->Session.ID);
  EXPECT_EQ(rest->ParseOffset, full->ParseOffset);

  std::vector<schema::Message> joined = first->Messages;
  joined.insert(joined.end(), rest->Messages.begin(), rest->Messages.end());
  ASSERT_EQ(joined.size(), full->Messages.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(joined[i].ID, full->Messages[i].ID);
    EXPECT_EQ(joined[i].Role, full->Messages[i].Role);
    EXPECT_EQ(joined[i].Text, full->Messages[i].Text);
  }
  EXPECT_EQ(rest->Session.MessageCount, full->Session.MessageCount);
  EXPECT_TRUE(rest->MessageMetadataUpdates.empty());
}

// Codex's own fixture of a user turn with a pasted image.
TEST(CodexRealWorld, ImagePayloadText) {
  STROVIA_REQUIRE_REALWORLD();
  std::ifstream in(kDir / "openai-payload-image-copy-paste.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  auto r = internal::WorkingRecord::Unwrap(doc->root());
  EXPECT_EQ(internal::ExtractRole(r), "user");
  EXPECT_EQ(internal::ExtractMessageText(r), "<image name=[Image #1]>\n</image>\npasted image");
}

}  // namespace
}  // namespace strovia::parsers::codex
