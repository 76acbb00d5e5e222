/*
 * Works out which agent's transcript format a path holds. A single file is classified directly; a
 * directory is walked for candidate files, which are ranked by name and then classified in turn
 * until one gives an answer. Classifying tries the agents' name rules first, then goes by
 * extension to the parsed content or, for markdown, to the path itself. Helpers report no match as
 * an empty optional, and only DetectSourceType turns that into an error.
 */
#include "core/capture/detect.h"

#include <algorithm>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"
#include "core/capture/walk.h"
#include "core/parsers/parser.h"

namespace strovia::capture {

namespace fp = base::filepath;

namespace {

std::string lowerName(std::string_view path) { return base::ToLower(fp::Base(path)); }

// The agent whose file names include `name` (lower case), if any.
const agents::Agent* byName(std::string_view name) {
  // The first match wins, so the order of agents::All() settles a name that two agents claim.
  for (const agents::Agent& a : agents::All()) {
    if (a.Detection.ByName != nullptr && a.Detection.ByName(name)) return &a;
  }
  return nullptr;
}

// The agent of the lowest-ranked record rule that `record` matches.
const agents::Agent* byRecord(json::Value record) { return agents::OfRecord(record); }

// The agent of the lowest-ranked memory rule that the cleaned path matches.
const agents::Agent* byMemoryPath(std::string_view path) {
  const agents::Agent* found = nullptr;
  for (const agents::Agent& a : agents::All()) {
    const agents::MemoryRules* memory = a.Memory;
    // An equal rank doesn't replace the agent already found: if three agents match with ranks 2, 1
    // and 1, the second is returned.
    if (memory == nullptr || (found != nullptr && memory->DetectRank >= found->Memory->DetectRank))
      continue;
    if (memory->Detect(path)) found = &a;
  }
  return found;
}

std::optional<std::string> wordOf(const agents::Agent* agent) {
  if (agent == nullptr) return std::nullopt;
  return std::string(agent->Word);
}

}  // namespace

namespace internal {

bool isDetectableSourceFile(std::string_view path) {
  const std::string ext = base::ToLower(fp::Ext(path));
  return ext == ".jsonl" || ext == ".json" || ext == ".md" || ext == ".db" ||
         byName(lowerName(path)) != nullptr;
}

// Higher is tried sooner. A name rule's own priority overrides the extension's; with no such rule,
// a.jsonl gets 50, b.json 40 and c.md 10.
int sourceDetectionPriority(std::string_view path) {
  const std::string name = lowerName(path);
  if (const agents::Agent* agent = byName(name)) return agent->Detection.NamePriority;
  if (name.ends_with(".jsonl")) return 50;
  if (name.ends_with(".json")) return 40;
  return 10;
}

std::optional<std::string> detectSourceFile(std::string_view path) {
  // A name match answers before the file is opened, so its content is not checked.
  if (const agents::Agent* agent = byName(lowerName(path))) return std::string(agent->Word);
  const std::string ext = base::ToLower(fp::Ext(path));
  if (ext == ".json") return detectJSONSource(path);
  if (ext == ".jsonl") return detectJSONLSource(path);
  if (ext == ".md") return wordOf(byMemoryPath(fp::Clean(path)));
  return std::nullopt;
}

// A file that can't be read or parsed counts as no match, not as an error, so a directory scan
// moves on to its next candidate.
std::optional<std::string> detectJSONSource(std::string_view path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto doc = json::Parse(*data);
  if (!doc) return std::nullopt;
  for (const agents::Agent& a : agents::All()) {
    if (a.Detection.ByDocument != nullptr && a.Detection.ByDocument(doc->root()))
      return std::string(a.Word);
  }
  return std::nullopt;
}

std::optional<std::string> detectJSONLSource(std::string_view path) {
  auto records = parsers::ReadJSONLRecords(path, "auto", 0);
  if (!records) return std::nullopt;
  // Records that match no agent are passed over; the first that matches one decides for the whole
  // file.
  for (const json::Document& doc : records->Records) {
    if (const agents::Agent* agent = byRecord(doc.root())) return std::string(agent->Word);
  }
  return std::nullopt;
}

}  // namespace internal

base::Result<std::string> DetectSourceType(const base::Context& ctx, std::string_view path) {
  const std::string root = internal::normalizePath(ExpandHome(path));
  if (root.empty()) return base::Fail(base::NewError("source path is required"));
  auto info = base::Stat(root);
  if (!info) return base::Fail(base::Wrapf(info.error(), "stat source root {}", root));
  if (!info->IsDir()) {
    if (auto type = internal::detectSourceFile(root)) return *type;
    return base::Fail(
        base::Errorf("could not auto-detect a supported transcript format at {}", root));
  }

  std::vector<std::string> candidates;
  base::Status walked = internal::WalkTree(
      root, [&](const internal::WalkEntry& e) -> base::Result<internal::WalkAction> {
        // Checked at every entry, so a cancelled context ends a long walk with an error.
        TRY(ctx.Err());
        if (e.kind == internal::EntryKind::kDirectory) {
          // The root is exempt: a caller who names a .git directory itself still gets it scanned.
          if (e.path != root && (e.name == ".git" || e.name == "node_modules"))
            return internal::WalkAction::kSkipDir;
          return internal::WalkAction::kContinue;
        }
        // Only regular files: reading a pipe or a device named like a transcript
        // would block or never end.
        if (e.kind == internal::EntryKind::kRegular &&
            candidates.size() < internal::kMaxDetectionCandidates &&
            internal::isDetectableSourceFile(e.path)) {
          // Once the cap is reached the walk goes on but adds nothing, so the ranking below sees
          // only the first candidates met.
          candidates.push_back(e.path);
        }
        return internal::WalkAction::kContinue;
      });
  if (!walked) return base::Fail(base::Wrapf(walked.error(), "scan source root {}", root));

  // Stable, so files of equal priority keep their walk order.
  std::stable_sort(
      candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
        return internal::sourceDetectionPriority(a) > internal::sourceDetectionPriority(b);
      });
  for (const std::string& c : candidates) {
    if (auto type = internal::detectSourceFile(c)) return *type;
  }
  return base::Fail(
      base::Errorf("could not auto-detect a supported transcript format under {}", root));
}

}  // namespace strovia::capture
