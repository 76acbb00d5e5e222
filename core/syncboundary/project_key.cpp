// Telling a session's project from its path or its repository remote.
#include "core/base/text.h"
#include "core/syncboundary/internal.h"

namespace strovia::syncboundary {

namespace internal {

// Lower-cases the name so that spellings differing in case fall into one group. The prefix keeps a
// folder called "unassigned" apart from the key for chats without a project.
std::string NormalizedProjectKey(std::string_view name) {
  std::string lowered = base::ToLower(base::TrimSpace(name));
  if (lowered.empty()) return std::string(kUnassignedProject);
  return "project:" + lowered;
}

std::vector<std::string> NonEmptyPathParts(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(path, "/")) {
    std::string_view trimmed = base::TrimSpace(part);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string FirstPathPart(std::string_view path) {
  for (std::string_view part : base::Split(path, "/")) {
    std::string_view trimmed = base::TrimSpace(part);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace internal

namespace {

// Sets rest to what follows the first occurrence of marker; false when absent.
bool After(std::string_view s, std::string_view marker, std::string_view& rest) {
  // On a miss rest is left untouched, which KeyFromPath relies on.
  size_t at = s.find(marker);
  if (at == std::string_view::npos) return false;
  rest = s.substr(at + marker.size());
  return true;
}

std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Tries the most specific layout first and falls back to the last folder. An empty result means
// that the path held no usable segment, and the caller then turns to the remote.
std::string KeyFromPath(std::string_view path) {
  std::string_view rest;
  // The project is the first folder below the marker, however deep the session ran:
  // "/Users/x/code/Acme/src" gives project:acme. With nothing usable below it, the next rule is
  // tried.
  for (std::string_view marker : {std::string_view("/code/"), std::string_view("/workspaces/")}) {
    if (!After(path, marker, rest)) continue;
    std::string first = internal::FirstPathPart(rest);
    if (!first.empty()) return internal::NormalizedProjectKey(first);
  }
  if (After(path, "/.claude/projects/", rest)) {
    std::string_view name = rest;
    // The folder name here is a path flattened with dashes: "-Users-x-code-MyApp" is cut to
    // "MyApp".
    After(rest, "-code-", name);  // keeps the whole rest when absent
    name = TrimChar(name, '-');
    if (!name.empty()) return internal::NormalizedProjectKey(name);
  }
  std::vector<std::string> parts = internal::NonEmptyPathParts(path);
  if (parts.empty()) return "";
  // Starts at 1 so that a preceding segment exists. The first match wins, so nested worktrees
  // still name the outermost repository.
  for (size_t i = 1; i < parts.size(); ++i) {
    // A linked worktree lives inside its repository; name the repository.
    if (parts[i] == ".worktrees") return internal::NormalizedProjectKey(parts[i - 1]);
  }
  return internal::NormalizedProjectKey(parts.back());
}

std::string KeyFromRemote(std::string_view remote) {
  remote = base::TrimSpace(remote);
  if (remote.size() > 3 && base::HasSuffix(remote, ".git")) remote.remove_suffix(4);
  std::string_view last;
  size_t start = 0;
  for (size_t i = 0; i <= remote.size(); ++i) {
    if (i == remote.size() || remote[i] == '/' || remote[i] == ':') {
      if (i > start) last = remote.substr(start, i - start);
      start = i + 1;
    }
  }
  if (last.empty()) return std::string(kUnassignedProject);
  return internal::NormalizedProjectKey(last);
}

}  // namespace

std::string ReviewSessionProjectKey(const ReviewSession& session) {
  // Backslashes become slashes first, so that Windows paths go through the same rules:
  // "C:\Users\x\Proj\" ends as project:proj.
  std::string path = base::ReplaceAll(base::TrimSpace(session.ProjectPath), "\\", "/");
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty()) {
    std::string key = KeyFromPath(path);
    if (!key.empty()) return key;
  }
  return KeyFromRemote(session.RepoRemote);
}

}  // namespace strovia::syncboundary
