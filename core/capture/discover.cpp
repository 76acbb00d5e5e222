#include "core/capture/discover.h"

#include <algorithm>
#include <set>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/glob.h"
#include "core/capture/walk.h"
#include "core/capture/watermark.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/schema/schema.h"

namespace strovia::capture {

namespace fp = base::filepath;

namespace internal {

namespace {

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool isDatabaseType(std::string_view type) {
  return type == schema::kSourceConductor || type == schema::kSourceHermes || type == schema::kSourceOpenCode ||
         type == schema::kSourceT3Code;
}

base::Result<SourceFile> sourceFile(const DiscoverRoot& r, std::string_view path) {
  std::string normalized = normalizePath(path);
  if (r.before_status) r.before_status(normalized);
  std::string watermark = TRY(sourceFileWatermark(r.source_type, normalized));
  return SourceFile{r.source_type, std::move(normalized), "", std::move(watermark), r.account_hint, r.machine_id};
}

void skip(const DiscoverRoot& r, std::string path, base::Error err, Discovery& out) {
  out.Skipped.push_back(SkippedEntry{r.source_type, std::move(path), std::move(err)});
}

// A file whose status or watermark cannot be read (a link to nothing, a file
// an agent removed after the listing) is passed over, so that one bad entry
// never costs the capture of every other file.
void addFile(const DiscoverRoot& r, std::string_view path, Discovery& out) {
  auto file = sourceFile(r, path);
  if (!file) return skip(r, normalizePath(path), file.error(), out);
  out.Files.push_back(std::move(*file));
}

// Whether `dir`/`name` is a regular file, not following a link; a missing
// file is no error.
base::Result<bool> regularSibling(std::string_view dir, std::string_view name) {
  auto info = base::Lstat(fp::Join(dir, name));
  if (info) return info->IsRegular();
  if (base::Is(info.error(), base::ErrNotExist)) return false;
  return base::Fail(info.error());
}

// A legacy Cline task directory contributes one file: the API conversation
// history, else the Claude messages, else the UI messages.
base::Result<bool> shadowedLegacyClineFile(const WalkEntry& e) {
  const std::string name = base::ToLower(e.name);
  const std::string dir = fp::Dir(e.path);
  if (name == "ui_messages.json") {
    if (TRY(regularSibling(dir, "api_conversation_history.json"))) return true;
    return regularSibling(dir, "claude_messages.json");
  }
  if (name == "claude_messages.json") return regularSibling(dir, "api_conversation_history.json");
  return false;
}

enum class WalkKind { kGeneric, kCline };

base::Result<Discovery> walkRoot(const base::Context& ctx, const DiscoverRoot& r, WalkKind kind) {
  Discovery out;
  auto visit = [&](const WalkEntry& e) -> base::Result<WalkAction> {
    TRY(ctx.Err());
    if (e.kind == EntryKind::kDirectory) {
      if (e.path != r.root && e.name == ".git") return WalkAction::kSkipDir;
      return WalkAction::kContinue;
    }
    if (kind == WalkKind::kCline) {
      if (e.kind == EntryKind::kSymlink) return WalkAction::kContinue;
      if (!supportedSourceFile(schema::kSourceCline, e.path, r.root)) return WalkAction::kContinue;
      auto shadowed = shadowedLegacyClineFile(e);
      if (!shadowed) {
        skip(r, e.path, shadowed.error(), out);
        return WalkAction::kContinue;
      }
      if (*shadowed) return WalkAction::kContinue;
    } else if (!supportedSourceFile(r.source_type, e.path, r.root)) {
      return WalkAction::kContinue;
    }
    addFile(r, e.path, out);
    return WalkAction::kContinue;
  };
  auto unreadable = [&](const WalkEntry& dir, const base::Error& err) -> base::Status {
    skip(r, dir.path, err, out);
    return base::Ok();
  };
  base::Status walked = WalkTree(r.root, visit, unreadable);
  if (!walked) {
    if (kind == WalkKind::kCline) return base::Fail(base::Wrapf(walked.error(), "walk Cline source root {}", r.root));
    return base::Fail(base::Wrapf(walked.error(), "walk source root {}", r.root));
  }
  return out;
}

// The single database file of a Conductor or Hermes directory, if any.
void addSingleFile(const DiscoverRoot& r, std::string_view name, std::string_view label, Discovery& out) {
  const std::string path = normalizePath(fp::Join(r.root, name));
  auto info = base::Stat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return;
    return skip(r, path, base::Wrapf(info.error(), "stat {} source {}", label, path), out);
  }
  if (!info->IsRegular()) return;
  addFile(r, path, out);
}

}  // namespace

bool isNativeMemoryPath(std::string_view source_type, std::string_view path, std::string_view root) {
  const std::string clean = fp::Clean(path);
  if (source_type == schema::kSourceCodex) {
    return base::ToLower(fp::Base(fp::Clean(root))) == "memories" || contains(clean, "/.codex/memories/") ||
           (contains(clean, "/.codex-profiles/") && contains(clean, "/memories/"));
  }
  if (source_type == schema::kSourceClaudeCode) {
    return (contains(clean, "/.claude/projects/") && contains(clean, "/memory/")) ||
           (contains(clean, "/.claude-profiles/") && contains(clean, "/projects/") && contains(clean, "/memory/"));
  }
  return false;
}

bool supportedSourceFile(std::string_view source_type, std::string_view path, std::string_view root) {
  const std::string ext = base::ToLower(fp::Ext(path));
  const std::string name = base::ToLower(fp::Base(path));
  if (ext == ".md") return isNativeMemoryPath(source_type, path, root);
  if (ext == ".jsonl") return source_type != schema::kSourceOpenCode;
  if (ext == ".json") {
    if (source_type == schema::kSourceCursor) return true;
    if (source_type == schema::kSourceCline) {
      return name.ends_with(".messages.json") || name == "api_conversation_history.json" ||
             name == "claude_messages.json" || name == "ui_messages.json";
    }
    if (source_type == schema::kSourceOpenCode) return parsers::opencodelegacy::IsSessionInfoPath(path);
  }
  if (source_type == schema::kSourceT3Code) return name == "state.sqlite";
  if (ext == ".db") {
    if (source_type == schema::kSourceHermes) return name == "state.db";
    if (source_type == schema::kSourceConductor) return name == "conductor.db";
    if (source_type == schema::kSourceOpenCode) return name == "opencode.db" || name.starts_with("opencode-");
  }
  return false;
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

base::Result<Discovery> discoverTranscriptFiles(const base::Context& ctx, const DiscoverRoot& r) {
  return walkRoot(ctx, r, WalkKind::kGeneric);
}

base::Result<Discovery> discoverClineFiles(const base::Context& ctx, const DiscoverRoot& r) {
  return walkRoot(ctx, r, WalkKind::kCline);
}

base::Result<Discovery> discoverOpenCodeFiles(const base::Context& ctx, const DiscoverRoot& r) {
  // The root is a name, not a pattern: "[" or "*" in it must match itself.
  const std::string root = EscapePattern(r.root);
  std::vector<std::string> patterns = {fp::Join(root, "opencode*.db"),
                                       fp::Join(root, "storage", "session", "*", "*.json"),
                                       fp::Join(root, "project", "*", "storage", "session", "info", "*.json")};
  if (fp::Base(r.root) == "storage") {
    patterns.push_back(fp::Join(root, "session", "*", "*.json"));
    patterns.push_back(fp::Join(root, "session", "info", "*.json"));
  }
  Discovery out;
  std::set<std::string> seen;  // legacy storage holds one file per session
  for (const std::string& pattern : patterns) {
    auto matches = Glob(pattern);
    if (!matches) return base::Fail(base::Wrap(matches.error(), "discover OpenCode source files"));
    std::sort(matches->begin(), matches->end());
    for (const std::string& match : *matches) {
      TRY(ctx.Err());
      std::string path = normalizePath(match);
      if (seen.contains(path)) continue;
      if (!supportedSourceFile(schema::kSourceOpenCode, path, r.root)) continue;
      seen.insert(path);
      auto info = base::Stat(path);
      if (!info) {
        skip(r, path, base::Wrapf(info.error(), "stat OpenCode source {}", path), out);
        continue;
      }
      if (!info->IsRegular()) continue;
      addFile(r, path, out);
    }
  }
  return out;
}

base::Result<Discovery> discoverT3CodeFiles(const base::Context& ctx, const DiscoverRoot& r) {
  Discovery out;
  std::vector<std::string> seen;
  for (const std::string& candidate : {fp::Join(r.root, "state.sqlite"), fp::Join(r.root, "userdata", "state.sqlite"),
                                       fp::Join(r.root, "dev", "state.sqlite")}) {
    TRY(ctx.Err());
    std::string path = normalizePath(candidate);
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto info = base::Stat(path);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      skip(r, path, base::Wrapf(info.error(), "stat T3 Code source {}", path), out);
      continue;
    }
    if (!info->IsRegular()) continue;
    addFile(r, path, out);
  }
  return out;
}

}  // namespace internal

base::Result<Discovery> Discover(const base::Context& ctx, const std::vector<SourceConfig>& configs) {
  Discovery found;
  std::vector<SourceFile>& files = found.Files;
  auto append = [&found](Discovery more) {
    for (SourceFile& f : more.Files) found.Files.push_back(std::move(f));
    for (SkippedEntry& e : more.Skipped) found.Skipped.push_back(std::move(e));
  };
  for (const SourceConfig& config : configs) {
    internal::DiscoverRoot r{internal::normalizePath(ExpandHome(config.Root)), config.SourceType, config.Root,
                             config.SourceName, config.AccountHint, config.MachineID, {}};
    if (r.root.empty() || r.source_type.empty()) continue;
    auto info = base::Stat(r.root);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      return base::Fail(base::Wrapf(info.error(), "stat source root {}", r.root));
    }
    const std::string& type = r.source_type;
    if (!info->IsDir()) {
      if (!internal::isDatabaseType(type)) continue;
      if (!info->IsRegular()) return base::Fail(base::Errorf("{} source {} is not a regular file", type, r.root));
      internal::addFile(r, r.root, found);
      continue;
    }
    if (type == schema::kSourceOpenCode) {
      append(TRY(internal::discoverOpenCodeFiles(ctx, r)));
    } else if (type == schema::kSourceCline) {
      append(TRY(internal::discoverClineFiles(ctx, r)));
    } else if (type == schema::kSourceT3Code) {
      append(TRY(internal::discoverT3CodeFiles(ctx, r)));
    } else if (type == schema::kSourceConductor) {
      internal::addSingleFile(r, "conductor.db", "Conductor", found);
    } else if (type == schema::kSourceHermes) {
      internal::addSingleFile(r, "state.db", "Hermes", found);
    } else {
      append(TRY(internal::discoverTranscriptFiles(ctx, r)));
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    if (a.SourceType != b.SourceType) return a.SourceType < b.SourceType;
    return a.Path < b.Path;
  });
  // Nested roots reach a file twice; importing it twice in one pass is waste
  // at best. The stable sort keeps the first finding config's entry first.
  files.erase(std::unique(files.begin(), files.end(),
                          [](const SourceFile& a, const SourceFile& b) {
                            return a.SourceType == b.SourceType && a.Path == b.Path;
                          }),
              files.end());
  std::set<std::pair<std::string, std::string>> reported;
  std::erase_if(found.Skipped, [&reported](const SkippedEntry& e) {
    return !reported.emplace(e.SourceType, e.Path).second;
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
  return found;
}

base::Result<std::vector<SourceFile>> DiscoverFiles(const base::Context& ctx,
                                                    const std::vector<SourceConfig>& configs) {
  Discovery found = TRY(Discover(ctx, configs));
  return std::move(found.Files);
}

}  // namespace strovia::capture
