#include "core/capture/discover.h"

#include <algorithm>
#include <set>
#include <span>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/glob.h"
#include "core/capture/walk.h"
#include "core/capture/watermark.h"

namespace strovia::capture {

namespace fp = base::filepath;

namespace internal {

namespace {

base::Result<SourceFile> sourceFile(const DiscoverRoot& r, std::string_view path) {
  std::string normalized = normalizePath(path);
  std::string watermark = TRY(sourceFileWatermark(r.source_type, normalized));
  return SourceFile{r.source_type, std::move(normalized), "", std::move(watermark), r.account_hint, r.machine_id};
}

// Whether `dir`/`name` is a regular file, not following a link; a missing
// file is no error.
base::Result<bool> regularSibling(std::string_view dir, std::string_view name) {
  auto info = base::Lstat(fp::Join(dir, name));
  if (info) return info->IsRegular();
  if (base::Is(info.error(), base::ErrNotExist)) return false;
  return base::Fail(info.error());
}

// A task directory contributes one of its task files: the most preferred
// one it holds.
base::Result<bool> shadowedTaskFile(const WalkEntry& e, std::span<const std::string_view> task_files) {
  const std::string name = base::ToLower(e.name);
  if (std::find(task_files.begin(), task_files.end(), name) == task_files.end()) return false;
  const std::string dir = fp::Dir(e.path);
  for (std::string_view preferred : task_files) {
    if (name == preferred) return false;
    if (TRY(regularSibling(dir, preferred))) return true;
  }
  return false;
}

base::Result<std::vector<SourceFile>> walkRoot(const base::Context& ctx, const DiscoverRoot& r,
                                               const agents::Agent* agent) {
  const bool task_walk = agent != nullptr && agent->Discovery.Layout == agents::FileLayout::kTaskWalk;
  std::vector<SourceFile> out;
  base::Status walked = WalkTree(r.root, [&](const WalkEntry& e) -> base::Result<WalkAction> {
    TRY(ctx.Err());
    if (e.kind == EntryKind::kDirectory) {
      if (e.path != r.root && e.name == ".git") return WalkAction::kSkipDir;
      return WalkAction::kContinue;
    }
    if (task_walk && e.kind == EntryKind::kSymlink) return WalkAction::kContinue;
    if (!supportedSourceFile(r.source_type, e.path, r.root)) return WalkAction::kContinue;
    if (task_walk && TRY(shadowedTaskFile(e, agent->Discovery.TaskFiles))) return WalkAction::kContinue;
    out.push_back(TRY(sourceFile(r, e.path)));
    return WalkAction::kContinue;
  });
  if (!walked) {
    if (task_walk) {
      return base::Fail(base::Wrapf(walked.error(), "walk {} source root {}", agent->DisplayName, r.root));
    }
    return base::Fail(base::Wrapf(walked.error(), "walk source root {}", r.root));
  }
  return out;
}

// The single database file of the directory, if any.
base::Status addSingleFile(const DiscoverRoot& r, const agents::Agent& agent, std::vector<SourceFile>& out) {
  const std::string path = normalizePath(fp::Join(r.root, agent.Discovery.Paths.front()));
  auto info = base::Stat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(base::Wrapf(info.error(), "stat {} source {}", agent.DisplayName, path));
  }
  if (!info->IsRegular()) return base::Ok();
  out.push_back(TRY(sourceFile(r, path)));
  return base::Ok();
}

}  // namespace

bool isNativeMemoryPath(std::string_view source_type, std::string_view path, std::string_view root) {
  const agents::Agent* agent = agents::Find(source_type);
  return agent != nullptr && agent->Memory != nullptr && agent->Memory->IsMemoryFile(path, root);
}

bool supportedSourceFile(std::string_view source_type, std::string_view path, std::string_view root) {
  const std::string ext = base::ToLower(fp::Ext(path));
  if (ext == ".md") return isNativeMemoryPath(source_type, path, root);
  const agents::Agent* agent = agents::Find(source_type);
  // A type without a row still gets its transcripts.
  if (agent == nullptr) return ext == ".jsonl";
  return agent->Discovery.CountsFile(path, base::ToLower(fp::Base(path)), ext);
}

namespace {

// Both already expanded and cleaned.
bool cleanPathWithinRoot(std::string_view p, std::string_view r) {
  if (p == r) return true;
  // The file system root holds every absolute path.
  if (r == "/") return p.starts_with("/");
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace

bool sourcePathWithinRoot(std::string_view path, std::string_view root) {
  return cleanPathWithinRoot(fp::Clean(ExpandHome(path)), fp::Clean(ExpandHome(root)));
}

base::Result<std::vector<SourceFile>> discoverPatternFiles(const base::Context& ctx, const DiscoverRoot& r,
                                                          const agents::Agent& agent) {
  std::vector<std::string> patterns;
  for (std::string_view p : agent.Discovery.Paths) patterns.push_back(fp::Join(r.root, p));
  if (fp::Base(r.root) == "storage") {
    for (std::string_view p : agent.Discovery.StoragePaths) patterns.push_back(fp::Join(r.root, p));
  }
  std::vector<SourceFile> out;
  std::set<std::string> seen;  // a file may match more than one pattern
  for (const std::string& pattern : patterns) {
    auto matches = Glob(pattern);
    if (!matches) {
      return base::Fail(base::Wrapf(matches.error(), "discover {} source files", agent.DisplayName));
    }
    std::sort(matches->begin(), matches->end());
    for (const std::string& match : *matches) {
      TRY(ctx.Err());
      std::string path = normalizePath(match);
      if (seen.contains(path)) continue;
      if (!supportedSourceFile(r.source_type, path, r.root)) continue;
      auto info = base::Stat(path);
      if (!info) return base::Fail(base::Wrapf(info.error(), "stat {} source {}", agent.DisplayName, path));
      if (!info->IsRegular()) continue;
      seen.insert(path);
      out.push_back(TRY(sourceFile(r, path)));
    }
  }
  return out;
}

base::Result<std::vector<SourceFile>> discoverCandidateFiles(const base::Context& ctx, const DiscoverRoot& r,
                                                            const agents::Agent& agent) {
  std::vector<SourceFile> out;
  std::vector<std::string> seen;
  for (std::string_view candidate : agent.Discovery.Paths) {
    TRY(ctx.Err());
    std::string path = normalizePath(fp::Join(r.root, candidate));
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto info = base::Stat(path);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      return base::Fail(base::Wrapf(info.error(), "stat {} source {}", agent.DisplayName, path));
    }
    if (!info->IsRegular()) continue;
    out.push_back(TRY(sourceFile(r, path)));
  }
  return out;
}

}  // namespace internal

base::Result<std::vector<SourceFile>> DiscoverFiles(const base::Context& ctx,
                                                    const std::vector<SourceConfig>& configs) {
  std::vector<SourceFile> files;
  auto append = [&files](std::vector<SourceFile> more) {
    for (SourceFile& f : more) files.push_back(std::move(f));
  };
  for (const SourceConfig& config : configs) {
    internal::DiscoverRoot r{internal::normalizePath(ExpandHome(config.Root)), config.SourceType, config.Root,
                             config.SourceName, config.AccountHint, config.MachineID};
    if (r.root.empty() || r.source_type.empty()) continue;
    auto info = base::Stat(r.root);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      return base::Fail(base::Wrapf(info.error(), "stat source root {}", r.root));
    }
    const std::string& type = r.source_type;
    const agents::Agent* agent = agents::Find(type);
    if (!info->IsDir()) {
      // A database agent's root may be the database itself.
      if (agent == nullptr || agent->Database == nullptr) continue;
      if (!info->IsRegular()) return base::Fail(base::Errorf("{} source {} is not a regular file", type, r.root));
      files.push_back(TRY(internal::sourceFile(r, r.root)));
      continue;
    }
    switch (agent == nullptr ? agents::FileLayout::kWalk : agent->Discovery.Layout) {
      case agents::FileLayout::kPatterns:
        append(TRY(internal::discoverPatternFiles(ctx, r, *agent)));
        break;
      case agents::FileLayout::kCandidates:
        append(TRY(internal::discoverCandidateFiles(ctx, r, *agent)));
        break;
      case agents::FileLayout::kSingleFile:
        TRY(internal::addSingleFile(r, *agent, files));
        break;
      case agents::FileLayout::kWalk:
      case agents::FileLayout::kTaskWalk:
        append(TRY(internal::walkRoot(ctx, r, agent)));
        break;
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    if (a.SourceType != b.SourceType) return a.SourceType < b.SourceType;
    return a.Path < b.Path;
  });
  // Discovered paths are clean and absolute already, so only the roots need
  // expanding and cleaning, once per pass rather than once per file.
  std::vector<std::string> roots;
  roots.reserve(configs.size());
  for (const SourceConfig& c : configs) roots.push_back(fp::Clean(ExpandHome(c.Root)));
  for (SourceFile& f : files) {
    for (size_t i = 0; i < configs.size(); ++i) {
      if (configs[i].SourceType == f.SourceType && internal::cleanPathWithinRoot(f.Path, roots[i])) {
        f.SourceName = std::string(base::TrimSpace(configs[i].SourceName));
        break;
      }
    }
  }
  return files;
}

}  // namespace strovia::capture
