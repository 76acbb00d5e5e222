// Unpacking a tar projection (a Cline task) into the manifest's scratch
// directory. Everything in the archive is untrusted: libarchive only reads
// the stream. A first pass reads every header (and no data) and checks each
// member's type, size and name; only an archive that passes as a whole is
// read a second time to write its regular files, only inside the extraction
// directory, never through a link. A refused archive writes nothing at all.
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

// Bounds on member names: the whole name and each of its elements. Our own
// projections use "files/NNNN-<agent file name>"; anything far longer is
// not one of them.
constexpr size_t kMaxMemberName = 1024;
constexpr size_t kMaxMemberElement = 255;

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveDeleter>;

base::Error Invalid() { return codeError(kCodeSourceArchiveInvalid); }
base::Error Invalid(const base::Error& cause) {
  return codeError(kCodeSourceArchiveInvalid, cause);
}
template <typename... Args>
base::Error Invalid(fmt::format_string<Args...> f, Args&&... args) {
  return Invalid(base::Errorf(f, std::forward<Args>(args)...));
}

// One open reading of the archive file.
struct TarReader {
  base::UniqueFd fd;
  ArchiveHandle a;
};

base::Result<TarReader> OpenTar(const std::string& path) {
  TarReader r;
  r.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.fd.valid())
    return base::Fail(codeError(kCodeStagingMissing, base::ErrnoError("open", path, errno)));
  r.a.reset(archive_read_new());
  if (!r.a) return base::Fail(codeError(kCodeStagingUnavailable));
  // Plain tar only: no compression filter, no other format.
  archive_read_support_format_tar(r.a.get());
  if (archive_read_open_fd(r.a.get(), r.fd.get(), 1 << 16) != ARCHIVE_OK)
    return base::Fail(Invalid());
  return r;
}

// The next member's header; nullptr at the end of the archive.
base::Result<struct archive_entry*> NextHeader(struct archive* a) {
  struct archive_entry* member = nullptr;
  const int r = archive_read_next_header(a, &member);
  if (r == ARCHIVE_EOF) return static_cast<struct archive_entry*>(nullptr);
  if (r < ARCHIVE_WARN) {
    const char* why = archive_error_string(a);
    return base::Fail(Invalid("read archive header: {}", why != nullptr ? why : "failed"));
  }
  return member;
}

std::string RawName(struct archive_entry* member) {
  const char* raw = archive_entry_pathname_utf8(member);
  if (raw == nullptr) raw = archive_entry_pathname(member);
  return raw == nullptr ? std::string() : std::string(raw);
}

// Refuses a name that is empty, too long, holds a control character, is
// absolute or has a ".." element anywhere (even one that cleaning would
// fold away).
base::Status CheckName(std::string_view raw) {
  if (raw.empty()) return base::Fail(Invalid("archive member without a name"));
  if (raw.size() > kMaxMemberName) return base::Fail(Invalid("archive member name too long"));
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f)
      return base::Fail(Invalid("archive member name holds a control character"));
  }
  if (raw.front() == '/')
    return base::Fail(Invalid("archive member {} is absolute", base::Quote(raw)));
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('/', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view element = raw.substr(start, end - start);
    if (element == "..")
      return base::Fail(Invalid("archive member {} leaves its directory", base::Quote(raw)));
    if (element.size() > kMaxMemberElement)
      return base::Fail(Invalid("archive member name too long"));
    start = end + 1;
  }
  return base::Ok();
}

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

// Where a member goes once its number is gone. A tar projection keeps a
// task's files under "files/", while the agent's parser reads a task's id
// from the name of its directory and its task-history record from the
// directory above: with `task` (the source session, when it is a plain file
// name) the files go into a directory of that name, and a "taskHistory.json"
// beside it.
std::string TaskLayoutName(std::string_view cleaned, std::string_view task) {
  std::string name = AgentName(cleaned);
  constexpr std::string_view kFiles = "files/";
  if (task.empty() || !name.starts_with(kFiles)) return name;
  const std::string base = name.substr(kFiles.size());
  if (base.find('/') != std::string::npos) return name;
  if (base == "taskHistory.json") return base;
  return std::string(task) + "/" + base;
}

// The source session as a directory name, or "" when it is not a plain one.
std::string TaskDirName(std::string_view source_session_id) {
  if (source_session_id.empty() || source_session_id.size() > kMaxMemberElement ||
      source_session_id == "." || source_session_id == ".." || source_session_id == "files" ||
      source_session_id == "taskHistory.json")
    return "";
  for (char c : source_session_id) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  return std::string(source_session_id);
}

// One member as the first pass accepted it.
struct PlannedMember {
  std::string raw;  // the name as read, to recognise the member again
  bool regular = false;
  int64_t size = 0;  // regular members only
  std::string name;  // where it goes, relative to the extraction directory
};

struct Plan {
  std::vector<PlannedMember> members;
  std::vector<std::string> candidates;  // relative names of messages files
};

// The first pass: every header, no data. Regular files and directories are
// the only members accepted; any other member, a bad name or size, a member
// whose data runs past the end of the file (libarchive reports it when it
// skips), or two members that would need one path as both a file and a
// directory refuse the whole archive.
base::Result<Plan> Inspect(const std::string& archive_path, const std::string& dir,
                           int64_t max_member, int64_t allowance, std::string_view task) {
  TarReader tar = TRY(OpenTar(archive_path));
  Plan plan;
  std::set<std::string> taken;  // the files' names, lower-cased
  int64_t extracted = 0;
  for (;;) {
    struct archive_entry* member = TRY(NextHeader(tar.a.get()));
    if (member == nullptr) break;
    PlannedMember m;
    m.raw = RawName(member);
    const auto type = archive_entry_filetype(member);
    // A hard link reads as a regular file, so it is told apart here.
    const bool link =
        archive_entry_hardlink(member) != nullptr || archive_entry_symlink(member) != nullptr;
    if (link || (type != AE_IFREG && type != AE_IFDIR))
      return base::Fail(Invalid("archive member {} is neither a regular file nor a directory",
                                base::Quote(m.raw)));
    m.regular = type == AE_IFREG;

    if (m.regular) {
      m.size = archive_entry_size_is_set(member) ? archive_entry_size(member) : -1;
      if (m.size < 0 || m.size > max_member || m.size > allowance - extracted)
        return base::Fail(codeError(kCodeStagingLimit));
    }

    TRY(CheckName(m.raw));
    const std::string cleaned = fp::Clean(m.raw);
    if (cleaned == ".") {
      if (m.regular)
        return base::Fail(Invalid("archive member {} has no file name", base::Quote(m.raw)));
      plan.members.push_back(std::move(m));  // the extraction directory itself
      continue;
    }
    if (cleaned.starts_with("/") || cleaned == ".." || cleaned.starts_with("../"))
      return base::Fail(Invalid());

    if (m.regular) {
      // No member takes a path another one holds: a member whose name
      // without its number is taken keeps its own name, and a name taken
      // either way (two members of one name, or one named as another's
      // renamed path) refuses the archive. Names are compared without
      // regard to case, as a case-insensitive disk would see them.
      m.name = TaskLayoutName(cleaned, task);
      if (taken.contains(base::ToLower(m.name))) m.name = cleaned;
      if (!taken.insert(base::ToLower(m.name)).second)
        return base::Fail(Invalid("archive member {} names a file twice", base::Quote(m.raw)));
      if (!ensureWithin(dir, fp::Join(dir, m.name))) return base::Fail(Invalid());
      extracted += m.size;
      // A legacy Cline task is captured from its API history when it has
      // one, which sorts before its other message files.
      const std::string lower = base::ToLower(cleaned);
      if (lower.ends_with("messages.json") || lower.ends_with("api_conversation_history.json"))
        plan.candidates.push_back(m.name);
    }
    plan.members.push_back(std::move(m));
  }

  // Every directory the files need; a file cannot stand where one must be.
  for (const std::string& name : taken) {
    for (std::string parent = fp::Dir(name); parent != "."; parent = fp::Dir(parent)) {
      if (taken.contains(parent))
        return base::Fail(
            Invalid("archive member {} is both a file and a directory", base::Quote(parent)));
    }
  }
  if (plan.candidates.empty()) return base::Fail(codeError(kCodeParserUnsupported));
  return plan;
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
    la_ssize_t n =
        archive_read_data(a, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      const char* why = archive_error_string(a);
      return base::Fail(Invalid("read archive member: {}", why != nullptr ? why : "failed"));
    }
    if (n == 0) return base::Fail(Invalid("archive member ends early"));
    if (auto st =
            base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), target);
        !st)
      return base::Fail(Invalid(st.error()));
    left -= n;
  }
  if (::close(out.Release()) != 0 && errno != EINTR)
    return base::Fail(Invalid(base::ErrnoError("close", target, errno)));
  return base::Ok();
}

// The second pass: the same members again, in the same order, each written
// where the plan puts it. The file is ours and verified, but it is read
// anew, so a member that is not the one planned refuses the archive.
base::Status WritePlanned(const std::string& archive_path, const std::string& dir,
                          const Plan& plan) {
  TarReader tar = TRY(OpenTar(archive_path));
  for (const PlannedMember& want : plan.members) {
    struct archive_entry* member = TRY(NextHeader(tar.a.get()));
    if (member == nullptr || RawName(member) != want.raw ||
        (archive_entry_filetype(member) == AE_IFREG) != want.regular ||
        (want.regular && archive_entry_size(member) != want.size))
      return base::Fail(Invalid("archive changed while it was extracted"));
    if (!want.regular) continue;
    const std::string target = fp::Join(dir, want.name);
    if (auto st = base::MkdirAll(fp::Dir(target), base::kPrivateDirMode); !st)
      return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
    TRY(WriteMember(tar.a.get(), target, want.size));
  }
  return base::Ok();
}

}  // namespace

base::Result<ParserPath> Runner::prepareParserPath(const base::Context&,
                                                   std::string_view manifest_id, const Entry& entry,
                                                   std::string_view path) {
  if (!entry.Artifact || !base::EqualFold(entry.Artifact->ContentType, "application/x-tar"))
    return ParserPath{std::string(path), ""};

  // The name comes from the artifact id through safeID, whatever the id
  // holds: the scratch directory and its clean-up find it by that name.
  const std::string dir =
      fp::Join(scratchDir(manifest_id), "extracted-" + safeID(entry.Artifact->ArtifactID));
  TRY(ensureWithin(options_.DataDir, dir));
  const std::string archive_path(path);
  Plan plan = TRY(Inspect(archive_path, dir, options_.MaxArtifactBytes, options_.MaxStagingBytes,
                          TaskDirName(entry.Artifact->SourceSessionID)));

  if (auto st = base::MkdirAll(dir, base::kPrivateDirMode); !st)
    return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
  if (auto st = WritePlanned(archive_path, dir, plan); !st) {
    // Nothing of a refused archive stays behind; a failed removal leaves it
    // to the manifest's clean-up.
    (void)base::RemoveAll(dir);
    return base::Fail(st.error());
  }
  std::sort(plan.candidates.begin(), plan.candidates.end());
  return ParserPath{fp::Join(dir, plan.candidates.front()), dir};
}

}  // namespace strovia::restore
