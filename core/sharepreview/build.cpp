/*
 * Writes a share preview to a directory as a manifest, a session file and a page. Build first has
 * Preview produce the result and its bundle, and goes on to the disk only when there are no
 * blockers. A blocked or failed preview therefore creates neither directory nor files.
 */
#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/sharepreview/internal.h"

namespace strovia::sharepreview {
namespace {

// Each file goes to a private ".tmp" sibling that is renamed into place, so
// a reader never sees half a file and a link planted under the final name is
// replaced rather than followed.
base::Status WriteFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, {.mode = base::kPrivateFileMode});
}

template <typename T>
base::Status WriteJSON(const std::string& path, const T& value) {
  auto text = json::Marshal(value, {.indent = true, .trailing_newline = true});
  if (!text) return base::Fail(base::Wrapf(text.error(), "write {}", path));
  return WriteFile(path, *text);
}

}  // namespace

base::Result<PreviewResult> Build(const base::Context& ctx, sqlite::Store* store,
                                  const PreviewOptions& options) {
  if (base::TrimSpace(options.OutputDir).empty()) {
    return base::Fail(base::NewError("output directory is required"));
  }
  auto [result, bundle] = TRY(Preview(ctx, store, options));
  if (!result.Blockers.empty()) {
    // The count is taken first because the same call moves the result away, and the order in which
    // arguments are evaluated is not fixed. The result goes along as the error's payload so that a
    // caller can still read the blockers.
    const size_t count = result.Blockers.size();
    return base::Fail(base::WithPayload(fmt::format("{}: {} finding(s) require acknowledgement",
                                                    ErrPreviewBlocked.message(), count),
                                        std::move(result), ErrPreviewBlocked));
  }
  if (auto made = base::MkdirAll(options.OutputDir, base::kPrivateDirMode); !made) {
    return base::Fail(base::Wrap(made.error(), "create preview directory"));
  }
  const std::string manifest_path = base::filepath::Join(options.OutputDir, kManifestFileName);
  const std::string session_path = base::filepath::Join(options.OutputDir, kSessionFileName);
  const std::string page_path = base::filepath::Join(options.OutputDir, kPageFileName);
  // The files are written one at a time and the first failure returns. The paths are recorded only
  // after all three writes have succeeded.
  TRY(WriteJSON(manifest_path, result.Manifest));
  TRY(WriteJSON(session_path, bundle));
  TRY(WriteFile(page_path, internal::RenderPage(bundle)));
  result.Files = {manifest_path, session_path, page_path};
  return result;
}

}  // namespace strovia::sharepreview
