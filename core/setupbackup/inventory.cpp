/*
 * Reads an agent's selected setup files into a Bundle held in memory. Inventory checks its
 * arguments, opens the setup directory and hands each selected path to a single Walker, whose
 * counters and sets span the whole selection, so limits and duplicates are judged across all
 * paths. Visit descends and sorts entries into kept or refused, Add reads a kept file, and Exclude
 * records a refusal. Any error drops the bundle built so far.
 */
#include "core/setupbackup/inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/setupbackup/allow.h"
#include "core/setupbackup/root_dir.h"

namespace strovia::setupbackup {
namespace {

using internal::RootDir;

// Stands for any file inside a directory: a directory is entered only when a
// file below it could be allowed.
constexpr std::string_view kProbe = "/__setup_probe__";

// Holds references and a string view, so the context, agent, root and bundle must outlive it.
class Walker {
 public:
  Walker(const base::Context& ctx, std::string_view agent, const RootDir& root, Bundle& bundle)
      : ctx_(ctx), agent_(agent), root_(root), bundle_(bundle) {}

  // One selected path, which has passed SafePath.
  base::Status Walk(const std::string& path) {
    // A failed check becomes an exclusion here, whereas the same check in Add fails the whole
    // walk.
    if (!internal::CheckParents(root_, path)) {
      Exclude(path, kReasonSymlink);
      return base::Ok();
    }
    struct stat st = TRY(root_.Lstat(path));
    return Visit(path, st);
  }

 private:
  base::Status Visit(const std::string& path, const struct stat& st) {
    // Counts each visit, repeats included, so selecting a folder twice uses up the allowance
    // twice.
    if (++entries_ > kMaxEntries) return base::Fail(ErrSetupSelectionExceedsLimits);
    if (ctx_.Done()) return ctx_.Err();
    if (S_ISLNK(st.st_mode)) {
      Exclude(path, kReasonSymlink);
      return base::Ok();
    }
    if (S_ISDIR(st.st_mode)) {
      // For "skills/logs" this asks about "skills/logs/__setup_probe__". A refusal lists the
      // folder once and leaves its contents unlisted.
      if (!Allowed(agent_, path + std::string(kProbe))) {
        Exclude(path, kReasonNotSupported);
        return base::Ok();
      }
      std::vector<internal::DirEntry> entries = TRY(root_.ReadDir(path));
      for (const internal::DirEntry& e : entries) {
        TRY(Visit(path + "/" + e.name, e.info));
      }
      return base::Ok();
    }
    // Directories are not remembered: one met again is listed again, and this check skips its
    // files.
    if (!seen_.insert(path).second) return base::Ok();
    if (!Allowed(agent_, path) || !S_ISREG(st.st_mode)) {
      Exclude(path, kReasonNotSupported);
      return base::Ok();
    }
    return Add(path, st);
  }

  base::Status Add(const std::string& path, const struct stat& st) {
    // With kMaxFiles files already held, this one would be one too many, hence ">=".
    if (st.st_size > kMaxFileBytes || static_cast<int64_t>(bundle_.Files.size()) >= kMaxFiles) {
      return base::Fail(ErrSetupSelectionExceedsLimits);
    }
    // The tree can change between listing and opening, so the parents are checked again, and fstat
    // below judges the opened file rather than its path.
    TRY(internal::CheckParents(root_, path));
    base::UniqueFd fd = TRY(root_.OpenRead(path));
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) {
      return base::Fail(base::ErrnoError("stat", root_.Full(path), errno));
    }
    if (!S_ISREG(opened.st_mode)) {
      return base::Fail(base::NewError("selected setup file is not regular"));
    }
    // Reading one byte past the limit exposes a file that grew after its size was checked: the
    // extra byte pushes the total over kMaxTotalBytes instead of being cut off silently.
    std::string data = TRY(internal::ReadAtMost(fd.get(), kMaxFileBytes + 1, root_.Full(path)));
    total_bytes_ += static_cast<int64_t>(data.size());
    if (total_bytes_ > kMaxTotalBytes) return base::Fail(ErrSetupSelectionExceedsLimits);
    File f;
    f.Path = path;
    f.Checksum = Hash(data);
    f.Size = static_cast<int64_t>(data.size());
    // Keeps the execute bits and gives the owner read and write: 0755 becomes 0711, and 0400
    // becomes 0600.
    f.Mode = static_cast<uint32_t>((st.st_mode & 0111) | 0600);
    f.Data = Bytes(std::move(data));
    bundle_.Files.push_back(std::move(f));
    return base::Ok();
  }

  // A link or a refused folder met again (a path selected twice, or inside
  // two selected paths) is listed once, as files are.
  void Exclude(const std::string& path, std::string_view reason) {
    if (!excluded_.insert(path).second) return;
    bundle_.Excluded.push_back(Exclusion{path, std::string(reason)});
  }

  const base::Context& ctx_;
  const std::string_view agent_;
  const RootDir& root_;
  Bundle& bundle_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> excluded_;
  int64_t entries_ = 0;
  int64_t total_bytes_ = 0;
};

}  // namespace

std::vector<std::string> DefaultSelection(std::string_view agent, std::string_view setup_dir) {
  std::vector<std::string_view> candidates = {"skills", "plugins"};
  if (agent == "codex") {
    candidates.insert(candidates.end(), {"config.toml", "AGENTS.md"});
  } else if (agent == "claude") {
    candidates.insert(candidates.end(), {"settings.json", "CLAUDE.md", "commands", "agents"});
  }
  std::vector<std::string> out;
  for (std::string_view name : candidates) {
    if (base::Lstat(base::filepath::Join(setup_dir, name))) out.emplace_back(name);
  }
  return out;
}

base::Result<Bundle> Inventory(const base::Context& ctx, std::string_view agent,
                               std::string_view setup_dir,
                               const std::vector<std::string>& selected) {
  if (!KnownAgent(agent)) return base::Fail(base::NewError("unsupported agent"));
  if (selected.empty()) return base::Fail(base::NewError("select setup paths explicitly"));
  RootDir root = TRY(RootDir::Open(setup_dir));

  Bundle bundle;
  bundle.Version = 1;
  bundle.Agent = std::string(agent);
  bundle.Warnings.emplace_back(kStandardWarning);

  Walker walker(ctx, agent, root, bundle);
  for (const std::string& path : selected) {
    if (!SafePath(path)) return base::Fail(base::NewError("unsafe selected path"));
    TRY(walker.Walk(path));
  }
  // Makes the file order independent of the order of selection. Exclusions stay in the order the
  // walk met them.
  std::sort(bundle.Files.begin(), bundle.Files.end(),
            [](const File& a, const File& b) { return a.Path < b.Path; });
  return bundle;
}

}  // namespace strovia::setupbackup
