/*
 * Keeps copies of source files and byte strings under a blob directory and removes those no longer
 * referenced. Files in "sha256" are named by a content digest, while files in "raw" are named by a
 * caller's key and change as their source does. New content is written to a temporary file in the
 * target directory, synced, closed and renamed into place, so the final name does not show a
 * half-written copy. Appending instead extends a snapshot in place under a per-key lock, and
 * staging hard-links an existing file. GC needs the full set of paths to keep.
 */
#include "core/blobstore/blobstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/internal/crashhook/crashhook.h"

namespace strovia::blobstore {

namespace filepath = base::filepath;

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr size_t kCopyBuffer = 32768;
// Upper limit on how many bytes before the append point are compared between snapshot and source.
constexpr int64_t kTailCompare = 65536;

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Returns the result of close so that callers can report a late write error. The descriptor is
  // forgotten even on failure, so a second call or the destructor does nothing and cannot close a
  // number that has since been reused.
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Falls back to the path as given when no absolute form can be had, so building a result path
// cannot fail.
std::string AbsOrJoined(const std::string& path) {
  auto abs = filepath::Abs(path);
  return abs ? *abs : path;
}

// Creates the missing parents one prefix at a time: "/a/b" gives an empty prefix, which is
// skipped, then "/a", then "/a/b". New directories are open to the owner only.
Status MkdirAll(const std::string& dir) {
  std::string cleaned = filepath::Clean(dir);
  std::string partial;
  size_t pos = 0;
  while (pos <= cleaned.size()) {
    size_t slash = cleaned.find('/', pos);
    if (slash == std::string::npos) slash = cleaned.size();
    partial = cleaned.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(base::ErrnoError("mkdir", partial, errno));
    }
  }
  // EEXIST was accepted above, and it is also what mkdir reports for a regular file of that name,
  // so the final path is checked to be a directory.
  struct stat st;
  if (::stat(cleaned.c_str(), &st) != 0) return Fail(base::ErrnoError("stat", cleaned, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(base::ErrnoError("mkdir", cleaned, ENOTDIR));
  return base::Ok();
}

struct TempFile {
  std::unique_ptr<Fd> fd;
  std::string path;
};

// The caller passes the directory the file will end up in, because rename is atomic only within
// one filesystem. The caller also has to unlink the path on failure; Fd closes the descriptor but
// leaves the file.
Result<TempFile> CreateTemp(const std::string& dir) {
  std::string templ = filepath::Join(dir, "tmp-XXXXXX");
  // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return Fail(base::ErrnoError("open", templ, errno));
  return TempFile{std::make_unique<Fd>(fd), buf.data()};
}

// write may accept fewer bytes than asked, so the loop advances until all are taken. A signal that
// interrupts it before any byte is written just repeats the call.
Status WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SyscallError("write", errno));
    }
    if (n == 0) return Fail(base::NewError("short write"));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

Status FsyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(base::ErrnoError("sync", path, errno));
  return base::Ok();
}

// Streams src into dst through one buffer, hashing what is written.
Result<int64_t> CopyWithHash(int src, int dst, base::Sha256Hasher& hasher,
                             const std::string& src_path) {
  std::vector<char> buf(kCopyBuffer);
  // Counts the bytes of this call alone. When the hasher was restored from an earlier state, the
  // caller adds the earlier size itself.
  int64_t total = 0;
  bool first = true;
  while (true) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("read", src_path, errno));
    }
    if (n == 0) break;
    TRY(WriteAll(dst, buf.data(), static_cast<size_t>(n)));
    hasher.Write(buf.data(), static_cast<size_t>(n));
    total += n;
    // The hook is reached once per copy, after the first chunk is written and hashed, and not at
    // all for an empty source.
    if (first) {
      first = false;
      crashhook::Maybe("blobstore.after_first_write");
    }
  }
  return total;
}

// Pread of exactly n bytes at off.
bool ReadAt(int fd, std::string& out, int64_t off, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes were read, which counts as a failure just like an
    // error.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Whether a path exists: true/false, or the stat failure for any other reason.
Result<bool> Exists(const std::string& path, struct stat* st) {
  // st holds meaningful data only when the result is true.
  if (::stat(path.c_str(), st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(base::ErrnoError("stat", path, errno));
}

// With ext "json" the path is blob_dir/sha256/<hex>.json. The same bytes stored under two
// extensions are therefore two files.
std::string BlobPath(std::string_view blob_dir, std::string_view hex, std::string_view ext) {
  return filepath::Join(blob_dir, "sha256", std::string(hex) + NormalizeExt(ext));
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An exclusive advisory lock on one raw snapshot key, held for the call.
class KeyLock {
 public:
  static Result<KeyLock> Acquire(std::string_view blob_dir, const std::string& name) {
    std::string dir = filepath::Join(blob_dir, "locks");
    TRY(MkdirAll(dir));
    std::string path = filepath::Join(dir, name + ".lock");
    // The lock file is left in place after use. If it were deleted, one process could hold a lock
    // on the removed file while another locked a new file of the same name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(base::ErrnoError("open", path, errno));
    KeyLock lock;
    lock.fd_ = std::make_unique<Fd>(fd);
    // Waits until the current holder lets go; a signal during the wait starts it again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(base::ErrnoError("lock", path, errno));
    }
    return lock;
  }

 private:
  std::unique_ptr<Fd> fd_;  // closing the descriptor releases the lock
};

// The appending path; any failure returns nullopt and the caller rewrites.
std::optional<Snapshot> TryAppend(int src, const std::string& src_path,
                                  const std::string& snap_path, int64_t prev_size,
                                  std::string_view prev_state) {
  if (prev_size <= 0 || prev_state.empty()) return std::nullopt;
  base::Sha256Hasher hasher;
  if (!hasher.UnmarshalState(prev_state)) return std::nullopt;
  // The saved state must cover exactly prev_size bytes, or the digest continued from it would not
  // describe the file.
  if (static_cast<int64_t>(hasher.BytesWritten()) != prev_size) return std::nullopt;
  struct stat st;
  if (::fstat(src, &st) != 0 || st.st_size < prev_size) return std::nullopt;
  Fd snap(::open(snap_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!snap.ok()) return std::nullopt;
  if (::fstat(snap.get(), &st) != 0 || st.st_size < prev_size) return std::nullopt;
  // Bytes past prev_size are not covered by the saved state, for example after an append that was
  // cut short. With prev_size 1000 and a file of 1300 bytes, the last 300 are dropped and copied
  // again from the source.
  if (st.st_size > prev_size && ::ftruncate(snap.get(), prev_size) != 0) return std::nullopt;
  // With prev_size 100000 the window covers offsets 34464 to 99999; a snapshot of up to 65536
  // bytes is compared whole. A mismatch means the source was rewritten rather than extended.
  int64_t tail = std::min(prev_size, kTailCompare);
  std::string a, b;
  if (!ReadAt(snap.get(), a, prev_size - tail, static_cast<size_t>(tail)) ||
      !ReadAt(src, b, prev_size - tail, static_cast<size_t>(tail)) || a != b) {
    return std::nullopt;
  }
  // ReadAt uses pread, which leaves the file offsets alone, so both descriptors must be moved to
  // the append point before copying.
  if (::lseek(src, prev_size, SEEK_SET) < 0 || ::lseek(snap.get(), 0, SEEK_END) < 0) {
    return std::nullopt;
  }
  // The hasher already holds the first prev_size bytes, so after this its digest covers the whole
  // snapshot though only the new part was read into it.
  auto appended = CopyWithHash(src, snap.get(), hasher, src_path);
  if (!appended) return std::nullopt;
  if (::fsync(snap.get()) != 0) return std::nullopt;
  Snapshot out;
  out.ContentHash = base::ContentHashText(hasher.Sum());
  out.Path = AbsOrJoined(snap_path);
  out.Size = prev_size + *appended;
  out.HashState = hasher.MarshalState();
  if (out.HashState.size() != base::Sha256Hasher::kStateSize) return std::nullopt;
  return out;
}

}  // namespace

// Turns "json" into ".json" and leaves ".json" and the empty string as they are.
std::string NormalizeExt(std::string_view ext) {
  if (ext.empty() || ext.front() == '.') return std::string(ext);
  return "." + std::string(ext);
}

// The digest is not known until the source has been read, so the bytes go to a temporary file that
// gets its final name afterwards. Hashing the bytes as they are written makes the name match the
// copy even if the source changes meanwhile.
Result<Blob> CopyFile(std::string_view blob_dir, std::string_view source_path,
                      std::string_view ext) {
  if (blob_dir.empty()) return Fail(base::NewError("blob dir is required"));
  std::string src_path(source_path);
  Fd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.ok()) {
    return Fail(base::Wrap(base::ErrnoError("open", src_path, errno), "open raw source"));
  }
  std::string dir = filepath::Join(blob_dir, "sha256");
  if (auto st = MkdirAll(dir); !st) return Fail(base::Wrap(st.error(), "create blob dir"));
  auto tmp = CreateTemp(dir);
  if (!tmp) return Fail(base::Wrap(tmp.error(), "create blob temp file"));
  auto discard = [&] { ::unlink(tmp->path.c_str()); };

  base::Sha256Hasher hasher;
  auto copied = CopyWithHash(src.get(), tmp->fd->get(), hasher, src_path);
  if (!copied) {
    discard();
    return Fail(base::Wrap(copied.error(), "copy raw source"));
  }
  // Forced to disk before it can stand under its digest: a blob that a power
  // loss left short would otherwise be trusted for ever.
  if (auto st = FsyncFd(tmp->fd->get(), tmp->path); !st) {
    discard();
    return Fail(base::Wrap(st.error(), "copy raw source"));
  }
  // Closed explicitly because the destructor would drop an error from close.
  if (tmp->fd->Close() != 0) {
    // errno is saved first, since the unlink in discard may overwrite it.
    int err = errno;
    discard();
    return Fail(base::Wrap(base::ErrnoError("close", tmp->path, err), "close blob temp file"));
  }
  std::string hex = base::HexEncode(hasher.Sum());
  std::string path = BlobPath(blob_dir, hex, ext);
  struct stat st;
  auto exists = Exists(path, &st);
  if (!exists) {
    discard();
    return Fail(base::Wrap(exists.error(), "stat raw source blob"));
  }
  // A blob of the same size under this digest is kept and the new copy dropped. One of a different
  // size cannot hold these bytes, so the rename replaces it.
  if (*exists && st.st_size == *copied) {
    discard();
  } else if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    int err = errno;
    discard();
    return Fail(base::Wrap(base::ErrnoError("rename", tmp->path, err), "store raw source blob"));
  }
  return Blob{base::ContentHashText(hasher.Sum()), AbsOrJoined(path), *copied};
}

// The digest can be computed up front here, so bytes that are already stored cost no write.
Result<Blob> PutBytes(std::string_view blob_dir, std::string_view bytes, std::string_view ext) {
  if (blob_dir.empty()) return Fail(base::NewError("blob dir is required"));
  std::string dir = filepath::Join(blob_dir, "sha256");
  if (auto st = MkdirAll(dir); !st) return Fail(base::Wrap(st.error(), "create blob dir"));
  base::Sha256Digest digest = base::Sha256(bytes);
  std::string path = BlobPath(blob_dir, base::HexEncode(digest), ext);
  Blob blob{base::ContentHashText(digest), AbsOrJoined(path), static_cast<int64_t>(bytes.size())};
  struct stat st;
  auto exists = Exists(path, &st);
  if (!exists) return Fail(base::Wrap(exists.error(), "stat raw source blob"));
  if (*exists) return blob;

  auto tmp = CreateTemp(dir);
  if (!tmp) return Fail(base::Wrap(tmp.error(), "create blob temp file"));
  auto discard = [&] { ::unlink(tmp->path.c_str()); };
  Status written = WriteAll(tmp->fd->get(), bytes.data(), bytes.size());
  if (written) written = FsyncFd(tmp->fd->get(), tmp->path);
  if (!written) {
    discard();
    return Fail(base::Wrap(written.error(), "write raw source blob"));
  }
  if (tmp->fd->Close() != 0) {
    int err = errno;
    discard();
    return Fail(base::Wrap(base::ErrnoError("close", tmp->path, err), "close blob temp file"));
  }
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    int err = errno;
    discard();
    // Another writer got there first; the name is the digest, so the blob described is the same.
    if (err == EEXIST) return blob;
    return Fail(base::Wrap(base::ErrnoError("rename", tmp->path, err), "store raw source blob"));
  }
  return blob;
}

// Returns a snapshot whose path depends on the key and extension, not on its content. Size and
// HashState are what a later call takes as prev_size and prev_state to copy just the added bytes;
// without them the whole source is copied.
Result<Snapshot> AppendSnapshot(std::string_view blob_dir, std::string_view source_path,
                                std::string_view key, std::string_view ext, int64_t prev_size,
                                std::string_view prev_state) {
  if (blob_dir.empty()) return Fail(base::NewError("blob dir is required"));
  if (base::TrimSpace(key).empty()) return Fail(base::NewError("snapshot key is required"));
  std::string dir = filepath::Join(blob_dir, "raw");
  if (auto st = MkdirAll(dir); !st) return Fail(base::Wrap(st.error(), "create raw snapshot dir"));
  std::string name = std::string(key) + NormalizeExt(ext);
  std::string snap_path = filepath::Join(dir, name);
  // Two writers of one snapshot (the daemon and an import command) would
  // otherwise interleave appends and leave bytes that the hash does not name.
  auto lock = KeyLock::Acquire(blob_dir, name);
  if (!lock) return Fail(base::Wrap(lock.error(), "lock raw snapshot"));

  std::string src_path(source_path);
  Fd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.ok()) {
    return Fail(base::Wrap(base::ErrnoError("open", src_path, errno), "open raw source"));
  }
  // Must run after the lock is taken, since it truncates and extends the snapshot in place.
  if (auto appended = TryAppend(src.get(), src_path, snap_path, prev_size, prev_state)) {
    return *appended;
  }

  // A failed append may have moved the source offset, and the full copy has to start from byte 0.
  if (::lseek(src.get(), 0, SEEK_SET) < 0) {
    return Fail(base::Wrap(base::ErrnoError("seek", src_path, errno), "rewind raw source"));
  }
  auto tmp = CreateTemp(dir);
  if (!tmp) return Fail(base::Wrap(tmp.error(), "create snapshot temp file"));
  auto discard = [&] { ::unlink(tmp->path.c_str()); };
  base::Sha256Hasher hasher;
  auto copied = CopyWithHash(src.get(), tmp->fd->get(), hasher, src_path);
  // A copy error is passed on as the status, so both failures share the cleanup below.
  Status synced = copied ? FsyncFd(tmp->fd->get(), tmp->path) : Status(Fail(copied.error()));
  if (!synced) {
    discard();
    return Fail(base::Wrap(synced.error(), "copy raw source snapshot"));
  }
  if (tmp->fd->Close() != 0) {
    int err = errno;
    discard();
    return Fail(base::Wrap(base::ErrnoError("close", tmp->path, err), "close snapshot temp file"));
  }
  // Replaces any earlier snapshot in one step, including one that a failed append left truncated
  // or partly extended.
  if (::rename(tmp->path.c_str(), snap_path.c_str()) != 0) {
    int err = errno;
    discard();
    return Fail(base::Wrap(base::ErrnoError("rename", tmp->path, err), "store raw snapshot"));
  }
  std::string state = hasher.MarshalState();
  if (state.size() != base::Sha256Hasher::kStateSize) {
    return Fail(base::Wrap(base::NewError("unexpected state size"), "marshal hash state"));
  }
  return Snapshot{base::ContentHashText(hasher.Sum()), AbsOrJoined(snap_path), *copied,
                  std::move(state)};
}

// Publishes an existing file under its digest without copying it. The digest is taken from
// content_hash and the file is not read, so the caller must already have hashed it.
Result<std::string> StageSnapshot(std::string_view blob_dir, std::string_view file_path,
                                  std::string_view content_hash, std::string_view ext) {
  constexpr std::string_view kPrefix = "sha256:";
  // The digest becomes a file name: anything but 64 lower-case hex digits
  // could name a path outside the blob store.
  if (!content_hash.starts_with(kPrefix) || !IsLowerHex64(content_hash.substr(kPrefix.size()))) {
    return Fail(
        base::Errorf("stage snapshot: unsupported content hash {}", base::Quote(content_hash)));
  }
  std::string dir = filepath::Join(blob_dir, "sha256");
  if (auto st = MkdirAll(dir); !st) return Fail(base::Wrap(st.error(), "create blob dir"));
  std::string path = BlobPath(blob_dir, content_hash.substr(kPrefix.size()), ext);
  struct stat st;
  auto exists = Exists(path, &st);
  if (!exists) return Fail(base::Wrap(exists.error(), "stat staged blob"));
  if (!*exists) {
    std::string from(file_path);
    // A hard link needs both paths on one filesystem. Both names then share the same data, so
    // writing to file_path in place later would change the blob too. EEXIST means another caller
    // published it in between.
    if (::link(from.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      return Fail(base::Wrap(base::ErrnoError("link", from, errno), "publish staged blob"));
    }
  }
  return AbsOrJoined(path);
}

namespace {

// One spelling per file: symbolic links resolved where the path exists,
// otherwise the absolute cleaned path.
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return filepath::Clean(AbsOrJoined(path));
}

}  // namespace

// Deletes files in both areas that are neither referenced nor recent. If an area cannot be opened,
// the counts from the area already swept stay in the result next to the error.
GCResult GC(std::string_view blob_dir, const std::set<std::string>& referenced,
            base::Duration min_age, const base::Clock& clock) {
  GCResult result;
  if (base::TrimSpace(blob_dir).empty()) {
    result.Status = Fail(base::NewError("blob dir is required"));
    return result;
  }
  std::set<std::string> keep;
  // Both these paths and the files found below go through Canonical, so a relative path or one
  // through a symbolic link still protects its file.
  for (const auto& p : referenced) keep.insert(Canonical(p));
  // With a min_age of one hour at 12:00 the cutoff is 11:00: a file from 11:30 stays, while one
  // from exactly 11:00 may go. This gives new files time to be recorded as referenced.
  const base::Time cutoff = clock.Now().Add(-min_age);

  for (const char* area : {"sha256", "raw"}) {
    std::string dir = filepath::Join(blob_dir, area);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // An area that was never created has nothing to collect.
      if (errno == ENOENT) continue;
      result.Status = Fail(base::Wrap(base::ErrnoError("open", dir, errno), "read blob dir"));
      return result;
    }
    // Names are gathered before anything is deleted, because readdir need not give a stable
    // listing while entries are being removed.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    for (const auto& name : names) {
      std::string path = AbsOrJoined(filepath::Join(dir, name));
      struct stat st;
      // lstat looks at a symbolic link itself, so its own age and size count. An entry that has
      // vanished since the listing is skipped.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
      if (keep.count(Canonical(path)) != 0) continue;
      base::Time mtime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      // Temporary files left by an interrupted write are not referenced, so they too are removed
      // once they are old enough.
      if (mtime.After(cutoff)) continue;
      // A file that cannot be removed is left out of the counts and does not stop the sweep.
      if (::unlink(path.c_str()) == 0) {
        result.Files++;
        result.Bytes += st.st_size;
      }
    }
  }
  return result;
}

}  // namespace strovia::blobstore
