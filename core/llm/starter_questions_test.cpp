/*
 * Runs StarterQuestions over a table of sessions and compares the whole result with the expected
 * list. Small builders make chunks and events that carry just the fields a case needs, so an
 * expected question can be traced to the signal behind it. The questions on the current state and
 * the next step stand in every expected list, whatever the signals.
 */
#include "core/llm/starter_questions.h"

#include <gtest/gtest.h>

namespace strovia::llm {
namespace {

// Spelled out in full here, so a change to the wording of a question fails these tests.
const std::string kErr = "What went wrong first, and what evidence points to the root cause?";
const std::string kFiles = "Which files changed, and why were those changes made?";
const std::string kCmds = "Which commands mattered most, and what did they prove?";
const std::string kState = "What is the current state of this session?";
const std::string kNext = "What should I do next if I continue this work?";
const std::string kProject = "What project context should I preserve before switching tools?";

schema::Chunk Chunk(std::string type, std::vector<std::string> files = {},
                    std::vector<std::string> commands = {}) {
  schema::Chunk c;
  c.Type = std::move(type);
  c.FilePaths = std::move(files);
  c.Commands = std::move(commands);
  return c;
}

schema::Event Risk(std::string risk) {
  schema::Event e;
  e.Risk = std::move(risk);
  return e;
}

// The first case raises six candidates: error, diff and command give three, state and next step
// two, the project path one. The cap of five drops the last.
TEST(StarterQuestionsTest, FollowsTheSignalsOfTheSession) {
  struct Case {
    std::string label;
    std::vector<schema::Chunk> chunks;
    std::vector<schema::Event> events;
    std::string project;
    std::vector<std::string> want;
  } cases[] = {
      {"every signal and a project: five, the project one left out",
       {Chunk("error"), Chunk("diff"), Chunk("command")},
       {},
       "/src/app",
       {kErr, kFiles, kCmds, kState, kNext}},
      {"nothing but a low-risk event", {Chunk("conversation")}, {Risk("low")}, "", {kState, kNext}},
      {"nothing, with a project",
       {Chunk("summary")},
       {Risk("")},
       "/src/app",
       {kState, kNext, kProject}},
      {"a blank project path is none", {}, {}, " \t", {kState, kNext}},
      {"file paths on any chunk",
       {Chunk("conversation", {"a.go"})},
       {},
       "",
       {kFiles, kState, kNext}},
      {"commands on any chunk",
       {Chunk("conversation", {}, {"make"})},
       {},
       "",
       {kCmds, kState, kNext}},
      {"a risky event", {}, {Risk("low"), Risk("high")}, "p", {kCmds, kState, kNext, kProject}},
      {"errors only", {Chunk("error"), Chunk("error")}, {}, "", {kErr, kState, kNext}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    schema::Session s;
    s.ProjectPath = c.project;
    // Whole-vector equality makes a missing, extra or reordered question fail, not just a wrong
    // one.
    EXPECT_EQ(StarterQuestions(c.chunks, c.events, s), c.want);
  }
}

}  // namespace
}  // namespace strovia::llm
