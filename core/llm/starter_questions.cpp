/*
 * Picks suggested questions for a session from what its chunks and events contain. One pass over
 * each list sets three flags, which then switch on the matching entries of a fixed, ordered table.
 * Two entries apply unconditionally, so even empty input yields questions.
 */
#include "core/llm/starter_questions.h"

#include <algorithm>

#include "core/base/text.h"

namespace strovia::llm {

namespace {
constexpr size_t kMaxQuestions = 5;
}  // namespace

std::vector<std::string> StarterQuestions(const std::vector<schema::Chunk>& chunks,
                                          const std::vector<schema::Event>& events,
                                          const schema::Session& session) {
  bool errors = false, files = false, commands = false;
  for (const schema::Chunk& c : chunks) {
    errors = errors || c.Type == schema::kChunkError;
    files = files || c.Type == schema::kChunkDiff || !c.FilePaths.empty();
    commands = commands || c.Type == schema::kChunkCommand || !c.Commands.empty();
  }
  for (const schema::Event& e : events) {
    // An event with no risk set counts as nothing notable; any value other than low turns on the
    // command question, even when no chunk holds a command.
    commands = commands || (!e.Risk.empty() && e.Risk != schema::kRiskLow);
  }

  struct Candidate {
    const char* question;
    bool applies;
  } const candidates[] = {
      {"What went wrong first, and what evidence points to the root cause?", errors},
      {"Which files changed, and why were those changes made?", files},
      {"Which commands mattered most, and what did they prove?", commands},
      {"What is the current state of this session?", true},
      {"What should I do next if I continue this work?", true},
      {"What project context should I preserve before switching tools?",
       !base::TrimSpace(session.ProjectPath).empty()},
  };
  std::vector<std::string> out;
  for (const Candidate& c : candidates) {
    // Table order is priority. With all three flags set, the two unconditional questions fill the
    // fifth place and the project question is dropped.
    if (!c.applies || out.size() >= kMaxQuestions) continue;
    if (std::find(out.begin(), out.end(), c.question) != out.end()) continue;
    out.emplace_back(c.question);
  }
  return out;
}

}  // namespace strovia::llm
