/*
 * Gathers the files that belong to one Cline task and streams them as a tar archive into a
 * byteSink. writeClineProjection gets the sorted members from relatedClineFilesForUpload and feeds
 * them to a tarWriter: files go through copyMember, while history members are written from the
 * record that clineHistoryRecord extracted. libarchive hands its output to writeBlock, which
 * passes it to the sink and keeps the sink's error for tarWriter to return. A tarWriter must be
 * opened first, then given a header and exactly that many bytes for each member, then closed.
 */
#include "core/artifactsync/cline_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/artifactsync/planner_identity.h"
#include "core/base/files.h"
#include "core/base/json/value.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::artifactsync::internal {

namespace fp = base::filepath;

namespace {

constexpr size_t kCopyBlock = 131072;
constexpr std::string_view kMessagesSuffix = ".messages.json";
// Must stay in lower case, because they are compared with lowered names. They also serve as the
// file names of the siblings to look for.
constexpr std::string_view kLegacyTaskFiles[] = {"api_conversation_history.json",
                                                 "claude_messages.json", "ui_messages.json"};

// Compares exactly, so the caller has to lower the name first.
bool isLegacyTaskFile(std::string_view lower_name) {
  return std::find(std::begin(kLegacyTaskFiles), std::end(kLegacyTaskFiles), lower_name) !=
         std::end(kLegacyTaskFiles);
}

// A failed stat counts as not regular, which is how missing candidates drop out of the list
// without an error.
bool isRegularFile(const std::string& path) {
  auto info = base::Stat(path);
  return info && info->IsRegular();
}

// ---- the tar stream ----

struct archiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct entryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Where libarchive's blocks go: the sink, remembering its error so that it
// comes back as it was (a disk-pressure refusal stays one).
struct tarOutput {
  // Borrowed from the caller, who must keep it alive as long as the writer.
  byteSink* sink = nullptr;
  std::optional<base::Error> err;
};

// libarchive expects the number of bytes taken, or -1 on failure. The message set here is only a
// fallback, since failure() prefers the stored error.
la_ssize_t writeBlock(struct archive* a, void* client, const void* buf, size_t n) {
  auto* out = static_cast<tarOutput*>(client);
  if (base::Status st = out->sink->Write(std::string_view(static_cast<const char*>(buf), n)); !st) {
    out->err = st.error();
    archive_set_error(a, EIO, "projection sink refused the bytes");
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Open gives libarchive the address of out_, so an opened writer must stay where it is in memory.
class tarWriter {
 public:
  // A constructor cannot return an error, so a failed allocation is left for Open to report.
  explicit tarWriter(byteSink& sink) : a_(archive_write_new()) { out_.sink = &sink; }

  base::Status Open() {
    if (!a_) return base::Fail(base::NewError("write cline task archive: out of memory"));
    // No filter means no compression: the sink receives the plain tar bytes.
    if (archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(a_.get()) != ARCHIVE_OK ||
        archive_write_open(a_.get(), &out_, nullptr, writeBlock, nullptr) != ARCHIVE_OK) {
      return failure();
    }
    return base::Ok();
  }

  // The size is fixed here, before any content, so the caller must know it in advance and then
  // supply that many bytes through Data.
  base::Status Header(const std::string& name, int64_t size) {
    std::unique_ptr<struct archive_entry, entryDeleter> entry(archive_entry_new());
    if (!entry) return base::Fail(base::NewError("write cline task archive: out of memory"));
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), size);
    // Time and owner are constants and not taken from disk, so touching a file or changing its
    // owner leaves the archive's bytes as they were.
    archive_entry_set_mtime(entry.get(), 0, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    // A warning (a name that does not convert) still writes the header.
    if (archive_write_header(a_.get(), entry.get()) < ARCHIVE_WARN) return failure();
    return base::Ok();
  }

  // libarchive may take fewer bytes than offered, so the rest is offered again. A result of 0
  // counts as failure, as the loop would otherwise never advance.
  base::Status Data(std::string_view bytes) {
    while (!bytes.empty()) {
      la_ssize_t n = archive_write_data(a_.get(), bytes.data(), bytes.size());
      if (n <= 0) return failure();
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  // Closing writes the end-of-archive marker and whatever is still buffered, so a sink error may
  // first appear here and the result must be checked.
  base::Status Close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return failure();
    return base::Ok();
  }

 private:
  // The sink's own error comes first, so callers can still recognise it; libarchive's text is used
  // only when the sink did not fail.
  base::Status failure() {
    if (out_.err) return base::Fail(*out_.err);
    const char* why = a_ ? archive_error_string(a_.get()) : nullptr;
    return base::Fail(
        base::Errorf("write cline task archive: {}", why != nullptr ? why : "unknown error"));
  }

  std::unique_ptr<struct archive, archiveDeleter> a_;
  tarOutput out_;
};

// Copies exactly the file's size as it was when its header was written.
base::Status copyMember(tarWriter& tar, const std::string& name, const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::ErrnoError("open", path, errno));
  base::UniqueFd fd(raw);
  struct stat st;
  // Asks the open descriptor and not the path, so size and type describe the very file that is
  // read, even if the path has been replaced since it was listed.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::Errorf("cline task file {} is not a regular file", path));
  const int64_t size = st.st_size;
  // From here on the archive has promised this size, so a later mismatch can only fail the whole
  // projection.
  TRY(tar.Header(name, size));
  std::vector<char> buf(kCopyBlock);
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before the bytes are passed on. With a size of 10 and 8 copied, a read of 5 would
    // make 13, so the file has grown and the copy stops.
    if (copied + n > size)
      return base::Fail(base::Errorf("cline task file {} changed while it was read", path));
    TRY(tar.Data(std::string_view(buf.data(), static_cast<size_t>(n))));
    copied += n;
  }
  // Catches a file that shrank, for example one that ends after 7 bytes when the header said 10.
  if (copied != size)
    return base::Fail(base::Errorf("cline task file {} changed while it was read", path));
  return base::Ok();
}

}  // namespace

base::Result<std::optional<std::string>> clineHistoryRecord(std::string_view path,
                                                            std::string_view task_id) {
  const std::string text = TRY(base::ReadFile(path));
  const std::string_view body = base::TrimSpace(text);
  // Tested on the trimmed text, so white space ahead of the bracket is accepted.
  if (!body.starts_with('['))
    return base::Fail(base::NewError("cline task history is not an array"));
  json::Document doc = TRY(json::Parse(text));
  for (json::Value element : doc.root().elements()) {
    // Elements that are not objects, or whose id is not a string, are passed over and do not fail
    // the search.
    if (!element.IsObject()) continue;
    json::Value id = element.FindFold("id");
    if (!id.IsString()) continue;
    // The text is copied because the parsed document and its source are local to this function.
    if (id.String() == task_id) return std::optional<std::string>(std::string(element.RawText()));
  }
  return std::optional<std::string>();
}

// Collects candidate paths by the kind of file first, then keeps those that exist, so the rules
// for names and the checks on disk stay apart.
std::vector<clineProjectionFile> relatedClineFilesForUpload(std::string_view path) {
  const std::string dir = fp::Dir(path);
  const std::string base_name = fp::Base(path);
  const std::string lower = base::ToLower(base_name);

  std::vector<std::string> files = {std::string(path)};
  std::vector<std::string> histories;
  std::string task_id;
  if (lower.ends_with(kMessagesSuffix)) {
    std::string stem = base_name;
    if (stem.ends_with(kMessagesSuffix)) stem.resize(stem.size() - kMessagesSuffix.size());
    // For /t/42/run.messages.json the candidates are run.json and, from the next line, 42.json in
    // the same directory.
    files.push_back(fp::Join(dir, stem + ".json"));
    files.push_back(fp::Join(dir, fp::Base(dir) + ".json"));
  } else if (isLegacyTaskFile(lower)) {
    // This list includes the discovered file itself; the duplicate is dropped by seen below.
    for (std::string_view sibling : kLegacyTaskFiles) files.push_back(fp::Join(dir, sibling));
    files.push_back(fp::Join(dir, "task_metadata.json"));
    // For /a/tasks/42/ui_messages.json, dir is /a/tasks/42 and two_up is /a. The histories are
    // then looked for in /a/state, /a and /a/tasks, and the task id is 42.
    const std::string two_up = fp::Dir(fp::Dir(dir));
    histories = {fp::Join(two_up, "state", "taskHistory.json"),
                 fp::Join(two_up, "taskHistory.json"), fp::Join(fp::Dir(dir), "taskHistory.json")};
    task_id = fp::Base(dir);
  }

  std::vector<clineProjectionFile> members;
  // Compares normalized paths, so two spellings that normalize alike give one member.
  auto seen = [&members](const std::string& p) {
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.path == p; });
  };
  for (const std::string& candidate : files) {
    std::string p = normalizeLocalPath(candidate);
    if (p.empty() || seen(p) || !isRegularFile(p)) continue;
    members.push_back({std::move(p), std::nullopt});
  }
  for (const std::string& candidate : histories) {
    std::string p = normalizeLocalPath(candidate);
    if (p.empty() || seen(p) || !isRegularFile(p)) continue;
    auto record = clineHistoryRecord(p, task_id);
    // An unreadable or malformed history is skipped just like one without the task, so it cannot
    // block the upload of the task's own files.
    if (!record || !record->has_value()) continue;
    members.push_back({std::move(p), std::move(**record)});
  }
  // The position after sorting becomes part of the entry name, so the order decides names as well
  // as sequence. Paths are unique by now, which leaves no ties.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return members;
}

base::Status writeClineProjection(byteSink& sink, std::string_view path) {
  const std::vector<clineProjectionFile> members = relatedClineFilesForUpload(path);
  // Reached when neither the given file nor any of its candidates could be listed.
  if (members.empty())
    return base::Fail(base::Errorf("cline task file {} is not a regular file", path));
  tarWriter tar(sink);
  TRY(tar.Open());
  for (size_t i = 0; i < members.size(); ++i) {
    const clineProjectionFile& m = members[i];
    // The member at position 3 with base name ui_messages.json becomes
    // files/0003-ui_messages.json. The number keeps entries apart when histories from different
    // directories share a base name.
    const std::string name = fmt::format("files/{:04d}-{}", i, fp::Base(m.path));
    if (m.historyRecord) {
      // The wrapping turns the single record back into a JSON array. A record of 20 bytes gives
      // 23: two brackets and a line feed more, which the header's size must include.
      const std::string content = "[" + *m.historyRecord + "]\n";
      TRY(tar.Header(name, static_cast<int64_t>(content.size())));
      TRY(tar.Data(content));
    } else {
      TRY(copyMember(tar, name, m.path));
    }
  }
  return tar.Close();
}

}  // namespace strovia::artifactsync::internal
