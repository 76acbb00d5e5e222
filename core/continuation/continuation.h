// Continuation packs: the cited context of earlier agent sessions, handed to
// a new agent session. Build searches the archive's chunks for a goal, keeps
// the best hits (optionally of one project), redacts every text it takes from
// them with the "standard" secret scanner, cites each hit by its session and
// message range, sorts excerpts into seven fixed sections within an estimated
// token budget and proposes the first prompt of the next session.
// RenderMarkdown turns a pack into one Markdown document.
//
//   continuation::PackOptions options;
//   options.Goal = "finish the login flow";
//   auto pack = TRY(continuation::Build(ctx, store, options));
//   out << continuation::RenderMarkdown(pack);
//
// The builder only reads the archive, keeps no state between calls and runs
// on its caller's thread; any number of builds may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"

namespace strovia::continuation {

// "no local context found for continuation pack": nothing in the archive
// answers the goal (or the project filter left nothing). Test for it with
// base::Is through the wrapping; callers report it as a refusal.
extern const base::Error ErrNoLocalContext;

struct PackOptions {
  std::string Goal;       // trimmed before use; required
  int64_t Limit = 0;      // the most hits to use; < 1: 5
  int64_t MaxTokens = 0;  // the estimated token budget of the sections; < 1: 4000
  // Keeps only hits whose session's project path or repository remote
  // contains this text or is contained in it, without regard to case.
  // Blank: no filter.
  std::string Project;
};

// One cited hit. Every text taken from the archive (snippet, file paths,
// commands, and the session's source session id, project path, repository
// remote, branch, title and metadata values) is redacted.
struct Item {
  std::string Citation;  // "<session id>:<msg start>-<msg end>"
  std::string SessionID;
  schema::Session Session;
  std::string ChunkID;
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  std::string Snippet;            // the search snippet, trimmed
  schema::SourceType SourceType;  // the session's
  schema::TextList FilePaths;
  schema::TextList Commands;
};

struct SectionItem {
  std::string Text;
  std::string Citation;  // empty for the goal line
};

struct Section {
  std::string Title;
  std::vector<SectionItem> Items;
  std::string Empty;  // shown when Items is empty
};

struct ContinuationPack {
  std::string Goal;         // trimmed
  std::vector<Item> Items;  // every hit used, best first
  // Always seven, in this order: "Goal", "Relevant Sessions", "Decisions",
  // "Current State", "Key Files And Commands", "Known Errors", "Open Loops".
  std::vector<Section> Sections;
  std::string NextPrompt;
  // One note per item left out of the sections for the budget, in the order
  // they were dropped.
  std::vector<std::string> BudgetNotes;
};

// Builds the pack for options.Goal from `store` (not owned; must outlive the
// call). Fails with "store is required" for a null store, "goal is required"
// for a blank goal, ErrNoLocalContext (wrapped with the goal or the project)
// when nothing is found, the context's error once it is done, and passes the
// store's own errors (search, session reads) on unchanged. A failed build
// returns no pack.
base::Result<ContinuationPack> Build(const base::Context& ctx, sqlite::Store* store,
                                     const PackOptions& options);

// The pack as a Markdown document ending in one line feed. A pack without
// sections gets them (and its budget notes) rebuilt from its goal and items
// with the budget 4000. Never fails.
std::string RenderMarkdown(const ContinuationPack& pack);

}  // namespace strovia::continuation
