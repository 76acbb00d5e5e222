/*
 * Turns the configured roots into one sorted list of source files without duplicates, with a
 * watermark for each. Discover examines a root, picks the search that the agent's registry row
 * asks for, and the searches hand their finds to addFile, which files them under Files or, on
 * failure, under Skipped. Trouble with one entry or root is recorded and the rest goes on; an
 * ended context is what makes a search's error end the pass. Sorting, removal of duplicates and
 * naming come last, in that order, because the removal needs equal entries side by side and in
 * config order.
 */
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

// Builds the record from one normalized path, used for the hook, the watermark and the result
// alike. The source name stays empty here; Discover fills it in once duplicates are gone.
base::Result<SourceFile> sourceFile(const DiscoverRoot& r, std::string_view path) {
  std::string normalized = normalizePath(path);
  if (r.before_status) r.before_status(normalized);
  // Must come after the hook, which may change the tree, and before normalized is moved into the
  // result. A failure leaves through TRY and becomes a Skipped entry in addFile.
  std::string watermark = TRY(sourceFileWatermark(r.source_type, normalized));
  return SourceFile{r.source_type,        std::move(normalized), "",
                    std::move(watermark), r.account_hint,        r.machine_id};
}

// Appends without looking for repeats; Discover drops those at the end, keeping the first.
void skip(const DiscoverRoot& r, std::string path, base::Error err, Discovery& out) {
  out.Skipped.push_back(SkippedEntry{r.source_type, std::move(path), std::move(err)});
}

// A file whose status or watermark cannot be read (a link to nothing, a file
// an agent removed after the listing) is passed over, so that one bad entry
// never costs the capture of every other file.
void addFile(const DiscoverRoot& r, std::string_view path, Discovery& out) {
  auto file = sourceFile(r, path);
  // The path is normalized again because the failed call returns only an error, not the path it
  // worked on.
  if (!file) return skip(r, normalizePath(path), file.error(), out);
  out.Files.push_back(std::move(*file));
}

// Whether `dir`/`name` is a regular file, not following a link; a missing
// file is no error.
base::Result<bool> regularSibling(std::string_view dir, std::string_view name) {
  // Lstat matches the task walk, which passes over links: a link with a preferred name must not
  // push out a real file that would then be listed by neither.
  auto info = base::Lstat(fp::Join(dir, name));
  if (info) return info->IsRegular();
  // Only absence counts as "no"; other failures go up, and walkRoot then skips the file it was
  // asking about.
  if (base::Is(info.error(), base::ErrNotExist)) return false;
  return base::Fail(info.error());
}

// A task directory contributes one of its task files: the most preferred
// one it holds.
base::Result<bool> shadowedTaskFile(const WalkEntry& e,
                                    std::span<const std::string_view> task_files) {
  const std::string name = base::ToLower(e.name);
  // Names outside the preference list, such as abc.messages.json or a .jsonl transcript, are not
  // in competition and stay.
  if (std::find(task_files.begin(), task_files.end(), name) == task_files.end()) return false;
  const std::string dir = fp::Dir(e.path);
  // The list runs from most to least preferred, so reaching the file's own name means that nothing
  // better is there. In a directory with claude_messages.json and ui_messages.json, the latter
  // first finds api_conversation_history.json missing, then claude_messages.json present, and is
  // shadowed.
  for (std::string_view preferred : task_files) {
    if (name == preferred) return false;
    if (TRY(regularSibling(dir, preferred))) return true;
  }
  return false;
}

// Walks the tree below the root for transcript and task layouts. The agent may be null for a type
// without a row; task_walk is then false, which keeps the visitor from dereferencing it.
base::Result<Discovery> walkRoot(const base::Context& ctx, const DiscoverRoot& r,
                                 const agents::Agent* agent) {
  const bool task_walk =
      agent != nullptr && agent->Discovery.Layout == agents::FileLayout::kTaskWalk;
  Discovery out;
  auto visit = [&](const WalkEntry& e) -> base::Result<WalkAction> {
    // Checked for every visited entry, so a cancelled pass stops inside a large tree; the error
    // ends the walk and is wrapped below.
    TRY(ctx.Err());
    if (e.kind == EntryKind::kDirectory) {
      // A root that is itself called .git is still walked. The test sits inside the directory
      // branch, so a plain file of that name does not cut off its neighbours.
      if (e.path != r.root && e.name == ".git") return WalkAction::kSkipDir;
      return WalkAction::kContinue;
    }
    // Links end here for task layouts only. In other walks a link with a supported name goes on to
    // addFile, where the status is that of its target.
    if (task_walk && e.kind == EntryKind::kSymlink) return WalkAction::kContinue;
    if (!supportedSourceFile(r.source_type, e.path, r.root)) return WalkAction::kContinue;
    if (task_walk) {
      auto shadowed = shadowedTaskFile(e, agent->Discovery.TaskFiles);
      // When the siblings cannot be examined, the choice between them is unknown; the file is
      // reported and the walk goes on.
      if (!shadowed) {
        skip(r, e.path, shadowed.error(), out);
        return WalkAction::kContinue;
      }
      if (*shadowed) return WalkAction::kContinue;
    }
    addFile(r, e.path, out);
    return WalkAction::kContinue;
  };
  // Returning Ok tells the walk to carry on beside the directory it could not read.
  auto unreadable = [&](const WalkEntry& dir, const base::Error& err) -> base::Status {
    skip(r, dir.path, err, out);
    return base::Ok();
  };
  base::Status walked = WalkTree(r.root, visit, unreadable);
  if (!walked) {
    if (task_walk) {
      return base::Fail(
          base::Wrapf(walked.error(), "walk {} source root {}", agent->DisplayName, r.root));
    }
    return base::Fail(base::Wrapf(walked.error(), "walk source root {}", r.root));
  }
  return out;
}

// The single database file of the directory, if any.
void addSingleFile(const DiscoverRoot& r, const agents::Agent& agent, Discovery& out) {
  // Needs at least one entry in Paths, since front() on an empty list is undefined; a registry row
  // with this layout must supply it.
  const std::string path = normalizePath(fp::Join(r.root, agent.Discovery.Paths.front()));
  auto info = base::Stat(path);
  if (!info) {
    // No database simply means that the agent has nothing stored here, so this is not reported.
    if (base::Is(info.error(), base::ErrNotExist)) return;
    return skip(r, path, base::Wrapf(info.error(), "stat {} source {}", agent.DisplayName, path),
                out);
  }
  // A directory that happens to bear the database's name is no source.
  if (!info->IsRegular()) return;
  addFile(r, path, out);
}

}  // namespace

// Gives callers outside this file a way into walkRoot with a DiscoverRoot of their own, including
// one that carries the before_status hook.
base::Result<Discovery> discoverWalkFiles(const base::Context& ctx, const DiscoverRoot& r,
                                          const agents::Agent* agent) {
  return walkRoot(ctx, r, agent);
}

bool isNativeMemoryPath(std::string_view source_type, std::string_view path,
                        std::string_view root) {
  // A type without a row, or with a row that has no memory rule, has no memory files.
  const agents::Agent* agent = agents::Find(source_type);
  return agent != nullptr && agent->Memory != nullptr && agent->Memory->IsMemoryFile(path, root);
}

bool supportedSourceFile(std::string_view source_type, std::string_view path,
                         std::string_view root) {
  const std::string ext = base::ToLower(fp::Ext(path));
  // Markdown is settled here, before the missing-row fallback and the row's own file rule, so
  // notes.md beside codex transcripts is refused unless the memory rule accepts its place.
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
  // The character after the prefix must be a separator: "/a/bc" starts with "/a/b", but its
  // character at index 4 is 'c', so it lies outside.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace

// Works on the text alone and does not resolve links. Cleaning turns "/a/./b/../c" into "/a/c" and
// drops a trailing slash, which the comparison relies on.
bool sourcePathWithinRoot(std::string_view path, std::string_view root) {
  return cleanPathWithinRoot(fp::Clean(ExpandHome(path)), fp::Clean(ExpandHome(root)));
}

base::Result<Discovery> discoverPatternFiles(const base::Context& ctx, const DiscoverRoot& r,
                                             const agents::Agent& agent) {
  // The root is a name, not a pattern: "[" or "*" in it must match itself.
  const std::string root = EscapePattern(r.root);
  std::vector<std::string> patterns;
  for (std::string_view p : agent.Discovery.Paths) patterns.push_back(fp::Join(root, p));
  // Tests the unescaped root. When the root is already the storage directory, the extra patterns
  // reach the sessions directly below it; the ordinary ones are tried as well.
  if (fp::Base(r.root) == "storage") {
    for (std::string_view p : agent.Discovery.StoragePaths) patterns.push_back(fp::Join(root, p));
  }
  Discovery out;
  std::set<std::string> seen;  // a file may match more than one pattern
  for (const std::string& pattern : patterns) {
    auto matches = Glob(pattern);
    // A failed pattern gives up the whole root, including files already found; Discover then
    // records the root itself as skipped.
    if (!matches) {
      return base::Fail(
          base::Wrapf(matches.error(), "discover {} source files", agent.DisplayName));
    }
    // Fixes the order in which skipped entries are recorded; the files are sorted again in
    // Discover.
    std::sort(matches->begin(), matches->end());
    for (const std::string& match : *matches) {
      TRY(ctx.Err());
      std::string path = normalizePath(match);
      if (seen.contains(path)) continue;
      if (!supportedSourceFile(r.source_type, path, r.root)) continue;
      // Marked before the status is read, so a dangling match of two patterns is reported once.
      seen.insert(path);
      // Follows links. The pattern has just matched this name, so even "does not exist" is
      // reported here, unlike in the candidate search.
      auto info = base::Stat(path);
      if (!info) {
        skip(r, path, base::Wrapf(info.error(), "stat {} source {}", agent.DisplayName, path), out);
        continue;
      }
      if (!info->IsRegular()) continue;
      addFile(r, path, out);
    }
  }
  return out;
}

base::Result<Discovery> discoverCandidateFiles(const base::Context& ctx, const DiscoverRoot& r,
                                               const agents::Agent& agent) {
  Discovery out;
  std::vector<std::string> seen;
  for (std::string_view candidate : agent.Discovery.Paths) {
    TRY(ctx.Err());
    std::string path = normalizePath(fp::Join(r.root, candidate));
    // Different candidates may normalize to the same path; the second one is dropped before its
    // status is read.
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto info = base::Stat(path);
    if (!info) {
      // Candidates are guesses at where a database may lie, so most of them being absent is
      // ordinary and goes unreported.
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      skip(r, path, base::Wrapf(info.error(), "stat {} source {}", agent.DisplayName, path), out);
      continue;
    }
    if (!info->IsRegular()) continue;
    addFile(r, path, out);
  }
  return out;
}

}  // namespace internal

base::Result<Discovery> Discover(const base::Context& ctx, const std::vector<SourceConfig>& configs,
                                 const DiscoverOptions& options) {
  Discovery found;
  // An alias, so what append and addFile add to found is sorted and reduced through it below.
  std::vector<SourceFile>& files = found.Files;
  // A root that cannot be read costs its own files, never another source's.
  auto append = [&](const internal::DiscoverRoot& r, base::Result<Discovery> more) -> base::Status {
    if (!more) {
      // This decides between the two kinds of failure: with an ended context the error leaves
      // Discover, otherwise it becomes a Skipped entry for the root.
      if (ctx.Done()) return base::Fail(more.error());
      internal::skip(r, r.root, more.error(), found);
      return base::Ok();
    }
    for (SourceFile& f : more->Files) found.Files.push_back(std::move(f));
    for (SkippedEntry& e : more->Skipped) found.Skipped.push_back(std::move(e));
    return base::Ok();
  };
  for (const SourceConfig& config : configs) {
    internal::DiscoverRoot r{internal::normalizePath(ExpandHome(config.Root)),
                             config.SourceType,
                             config.Root,
                             config.SourceName,
                             config.AccountHint,
                             config.MachineID,
                             {}};
    if (r.root.empty() || r.source_type.empty()) continue;
    // Follows links, so a root that is a link to a directory is used under its own name.
    auto info = base::Stat(r.root);
    if (!info) {
      const bool missing = base::Is(info.error(), base::ErrNotExist);
      if (missing && !options.ConfiguredRoots) continue;
      const std::string_view what =
          options.ConfiguredRoots ? "configured source root" : "stat source root";
      base::Error why = base::Wrapf(info.error(), "{} {}", what, r.root);
      // A configured root that is absent is a note, while one that exists but cannot be examined,
      // for example for lack of permission, is a failure.
      if (missing) {
        found.PassedOver.push_back(SkippedEntry{r.source_type, r.root, std::move(why)});
      } else {
        internal::skip(r, r.root, std::move(why), found);
      }
      continue;
    }
    const std::string& type = r.source_type;
    const agents::Agent* agent = agents::Find(type);
    if (!info->IsDir()) {
      // A database agent's root may be the database itself.
      if (agent == nullptr || agent->Database == nullptr) {
        if (options.ConfiguredRoots) {
          found.PassedOver.push_back(
              SkippedEntry{r.source_type, r.root,
                           base::Errorf("configured source root {} is not a directory", r.root)});
        }
        continue;
      }
      if (!info->IsRegular()) {
        internal::skip(r, r.root, base::Errorf("{} source {} is not a regular file", type, r.root),
                       found);
        continue;
      }
      // Taken whatever its name: supportedSourceFile is not asked, so a database called direct.db
      // works when it is named as the root.
      internal::addFile(r, r.root, found);
      continue;
    }
    // A type without a row falls to kWalk, the branch that accepts a null agent; the other
    // branches dereference it.
    switch (agent == nullptr ? agents::FileLayout::kWalk : agent->Discovery.Layout) {
      case agents::FileLayout::kPatterns:
        TRY(append(r, internal::discoverPatternFiles(ctx, r, *agent)));
        break;
      case agents::FileLayout::kCandidates:
        TRY(append(r, internal::discoverCandidateFiles(ctx, r, *agent)));
        break;
      case agents::FileLayout::kSingleFile:
        // Writes straight into found, returns no error and checks no context, so a single-file
        // root succeeds even after cancellation.
        internal::addSingleFile(r, *agent, found);
        break;
      case agents::FileLayout::kWalk:
      case agents::FileLayout::kTaskWalk:
        TRY(append(r, internal::discoverWalkFiles(ctx, r, agent)));
        break;
    }
  }
  // Type before path brings two finds of the same file together, as std::unique below needs.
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
  // The set is captured by reference, so copies of the predicate share it. It starts empty for
  // each list; a root configured twice therefore leaves one entry in the list it belongs to.
  for (std::vector<SkippedEntry>* entries : {&found.Skipped, &found.PassedOver}) {
    std::set<std::pair<std::string, std::string>> reported;
    std::erase_if(*entries, [&reported](const SkippedEntry& e) {
      return !reported.emplace(e.SourceType, e.Path).second;
    });
  }
  // Discovered paths are clean and absolute already, so only the roots need
  // expanding and cleaning, once per pass rather than once per file.
  std::vector<std::string> roots;
  roots.reserve(configs.size());
  // Kept parallel to configs, blank ones included, so that index i below means the same config in
  // both.
  for (const SourceConfig& c : configs) roots.push_back(fp::Clean(ExpandHome(c.Root)));
  // The name comes from the first config of the type whose root holds the path, while hint and
  // machine came from the config that found the file. These can differ when an earlier root holds
  // the path but its search did not list it.
  for (SourceFile& f : files) {
    for (size_t i = 0; i < configs.size(); ++i) {
      if (configs[i].SourceType == f.SourceType &&
          internal::cleanPathWithinRoot(f.Path, roots[i])) {
        f.SourceName = std::string(base::TrimSpace(configs[i].SourceName));
        break;
      }
    }
  }
  return found;
}

base::Result<std::vector<SourceFile>> DiscoverFiles(const base::Context& ctx,
                                                    const std::vector<SourceConfig>& configs) {
  // Uses the default options, so roots that are absent leave no note.
  Discovery found = TRY(Discover(ctx, configs));
  // A member is not moved implicitly on return; without the move the whole list would be copied.
  return std::move(found.Files);
}

}  // namespace strovia::capture
