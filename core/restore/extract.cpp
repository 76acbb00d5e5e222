// Unpacking a tar projection (a Cline task) into the manifest's scratch
// directory. Everything in the archive is untrusted: libarchive only reads
// the stream; our code checks every member's type, size and name before
// anything of it is written, and writes only regular files, only inside the
// extraction directory, never through a link.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"

namespace strovia::restore {

namespace fp = base::filepath;

namespace {

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveDeleter>;

base::Error Invalid() { return codeError(kCodeSourceArchiveInvalid); }
base::Error Invalid(const base::Error& cause) { return codeError(kCodeSourceArchiveInvalid, cause); }

// Tar projections number their members to keep their order
// ("files/0003-ui_messages.json"), while the agent's parser knows its files
// by their own names: the name without the number, when it is a plain file
// name of the same directory.
std::string AgentName(std::string_view cleaned) {
  const size_t slash = cleaned.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : cleaned.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1);
  size_t digits = 0;
  while (digits < base.size() && std::isdigit(static_cast<unsigned char>(base[digits]))) ++digits;
  if (digits < 4 || digits + 1 >= base.size() || base[digits] != '-') return std::string(cleaned);
  base.remove_prefix(digits + 1);
  if (base == "." || base == "..") return std::string(cleaned);
  return std::string(dir) + std::string(base);
}

// Writes exactly `size` bytes of the current member to `target`.
base::Status WriteMember(struct archive* a, const std::string& target, int64_t size) {
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                            base::kPrivateFileMode));
  if (!out.valid())
    return base::Fail(codeError(kCodeStagingUnavailable, base::ErrnoError("open", target, errno)));
  std::vector<char> buf(1 << 16);
  int64_t left = size;
  while (left > 0) {
    la_ssize_t n = archive_read_data(a, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      const char* why = archive_error_string(a);
      return base::Fail(Invalid(base::Errorf("read archive member: {}", why != nullptr ? why : "failed")));
    }
    if (n == 0) return base::Fail(Invalid(base::NewError("archive member ends early")));
    if (auto st = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), target); !st)
      return base::Fail(Invalid(st.error()));
    left -= n;
  }
  if (::close(out.Release()) != 0 && errno != EINTR)
    return base::Fail(Invalid(base::ErrnoError("close", target, errno)));
  return base::Ok();
}

}  // namespace

base::Result<ParserPath> Runner::prepareParserPath(const base::Context&, std::string_view manifest_id,
                                                   const Entry& entry, std::string_view path) {
  if (!entry.Artifact || !base::EqualFold(entry.Artifact->ContentType, "application/x-tar"))
    return ParserPath{std::string(path), ""};

  const std::string dir = fp::Join(scratchDir(manifest_id), "extracted-" + safeID(entry.Artifact->ArtifactID));
  TRY(ensureWithin(options_.DataDir, dir));
  if (auto st = base::MkdirAll(dir, base::kPrivateDirMode); !st)
    return base::Fail(codeError(kCodeStagingUnavailable, st.error()));

  const std::string archive_path(path);
  base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return base::Fail(codeError(kCodeStagingMissing, base::ErrnoError("open", archive_path, errno)));
  ArchiveHandle a(archive_read_new());
  if (!a) return base::Fail(codeError(kCodeStagingUnavailable));
  // Plain tar only: no compression filter, no other format.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), 1 << 16) != ARCHIVE_OK) return base::Fail(Invalid());

  const int64_t max_member = options_.MaxArtifactBytes;
  const int64_t allowance = options_.MaxStagingBytes;
  int64_t extracted = 0;
  std::set<std::string> written;
  std::vector<std::string> candidates;
  for (;;) {
    struct archive_entry* member = nullptr;
    int r = archive_read_next_header(a.get(), &member);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(Invalid());
    // Links (hard or symbolic), directories, devices and pipes are never
    // made; a hard link reads as a regular file, so it is told apart here.
    if (archive_entry_filetype(member) != AE_IFREG || archive_entry_hardlink(member) != nullptr ||
        archive_entry_symlink(member) != nullptr)
      continue;

    const int64_t size = archive_entry_size_is_set(member) ? archive_entry_size(member) : -1;
    if (size < 0 || size > max_member || size > allowance - extracted)
      return base::Fail(codeError(kCodeStagingLimit));

    const char* raw = archive_entry_pathname_utf8(member);
    if (raw == nullptr) raw = archive_entry_pathname(member);
    const std::string cleaned = fp::Clean(raw == nullptr ? "" : raw);
    if (cleaned == "." || cleaned.starts_with("/") || cleaned == ".." || cleaned.starts_with("../"))
      return base::Fail(Invalid());
    std::string name = AgentName(cleaned);
    if (written.contains(name)) name = cleaned;
    const std::string target = fp::Join(dir, name);
    if (!ensureWithin(dir, target)) return base::Fail(Invalid());
    if (auto st = base::MkdirAll(fp::Dir(target), base::kPrivateDirMode); !st)
      return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
    TRY(WriteMember(a.get(), target, size));
    extracted += size;
    written.insert(name);
    // A legacy Cline task is captured from its API history when it has one,
    // which sorts before its other message files.
    const std::string lower = base::ToLower(cleaned);
    if (lower.ends_with("messages.json") || lower.ends_with("api_conversation_history.json"))
      candidates.push_back(target);
  }
  if (candidates.empty()) return base::Fail(codeError(kCodeParserUnsupported));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return ParserPath{candidates.front(), dir};
}

}  // namespace strovia::restore
