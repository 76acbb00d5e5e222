/*
 * Matches files to configured source roots by comparing resolved paths, while handing back roots
 * in their configured, unresolved form. Both lookups need the paths to exist at the time of the
 * call, and a path that cannot be resolved counts as no match, not as an error.
 */
#include "core/storageopt/source_roots.h"

#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::storageopt::internal {
namespace {

std::optional<std::string> AbsoluteRoot(const capture::SourceConfig& source) {
  if (base::TrimSpace(source.Root).empty()) return std::nullopt;
  auto abs = base::filepath::Abs(capture::ExpandHome(source.Root));
  if (!abs) return std::nullopt;
  return base::filepath::Clean(*abs);
}

}  // namespace

base::Result<std::string> resolvePath(std::string_view path) {
  std::string abs = TRY(base::filepath::Abs(path));
  // With a null buffer realpath allocates the result, so it must be released with free; the
  // unique_ptr does that on each return.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(abs.c_str(), nullptr), &::free);
  if (!resolved) return base::Fail(base::ErrnoError("realpath", abs, errno));
  return std::string(resolved.get());
}

std::optional<std::string> sourceRootFor(std::string_view path, std::string_view source_type,
                                         const std::vector<capture::SourceConfig>& sources) {
  auto file = resolvePath(path);
  if (!file) return std::nullopt;
  std::optional<std::string> best;
  for (const capture::SourceConfig& source : sources) {
    if (source.SourceType != source_type) continue;
    auto root = AbsoluteRoot(source);
    if (!root) continue;
    auto resolved_root = resolvePath(*root);
    if (!resolved_root) continue;
    auto rel = base::filepath::Rel(*resolved_root, *file);
    // Testing for "../" with the slash keeps a child named "..notes" inside the root. The root
    // itself gives "." and also counts as held.
    if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) continue;
    if (!best || root->size() > best->size()) best = *root;
  }
  return best;
}

bool sourceRootConfigured(std::string_view root, std::string_view source_type,
                          const std::vector<capture::SourceConfig>& sources) {
  if (base::TrimSpace(root).empty()) return false;
  auto abs = base::filepath::Abs(root);
  if (!abs) return false;
  const std::string wanted = base::filepath::Clean(*abs);
  auto wanted_resolved = resolvePath(wanted);
  if (!wanted_resolved) return false;
  for (const capture::SourceConfig& source : sources) {
    if (source.SourceType != source_type) continue;
    auto configured = AbsoluteRoot(source);
    // The text must match before links are resolved, so another path leading to the same directory
    // is not accepted as the configured root.
    if (!configured || *configured != wanted) continue;
    auto resolved = resolvePath(*configured);
    if (resolved && *resolved == *wanted_resolved) return true;
  }
  return false;
}

}  // namespace strovia::storageopt::internal
