/*
 * Keeps a log and its numbered predecessors within a size bound, across runs of the process.
 * Create makes the directory private, trims the files it keeps, removes higher numbers and then
 * opens the active file. Write counts bytes in size_ and calls rotate once the count has reached
 * the bound and more bytes are waiting. file_ and size_ change under mu_, which rotate expects its
 * caller to hold. The stream buffer at the end holds no bytes itself and passes output straight to
 * Write.
 */
#include "cli/internal/service/rotating_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cli/internal/lifecycle/archive_root.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::service {

namespace fp = base::filepath;

namespace {

// Reads errno at the time of the call, so it has to follow the failed system call directly. Where
// another call lies between, errno is saved first and handed to ErrnoError instead.
base::Error sysErr(std::string_view op, std::string_view path) {
  return base::ErrnoError(op, path, errno);
}

base::Error notRegular(std::string_view path) {
  return base::Errorf("log path {} is not a regular file", path);
}

std::string generationPath(const std::string& path, int64_t n) {
  return path + "." + std::to_string(n);
}

// Absence is fine for the removals and renames of a rotation.
base::Status ignoreMissing(base::Status st) {
  if (!st && base::Is(st.error(), base::ErrNotExist)) return base::Ok();
  return st;
}

base::Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(base::ErrnoError("rename", from + " " + to, errno));
  return base::Ok();
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(sysErr("remove", path));
  return base::Ok();
}

// Generations beyond `generations` that an earlier, larger setting left.
base::Status removeStaleGenerations(const std::string& path, int64_t generations) {
  const std::string dir = fp::Dir(path);
  const std::string prefix = fp::Base(path) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(sysErr("open", dir));
  // Names are collected first and removed after the directory is closed, so the listing is not
  // changed while it is being read.
  std::vector<std::string> stale;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    // What follows the prefix has to parse as a number. With 3 generations, ".7" is listed for
    // removal, ".3" stays, and ".x" is passed over.
    const auto n = base::ParseInt(name.substr(prefix.size()));
    if (n && *n > generations) stale.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Fail(base::ErrnoError("readdirent", dir, read_err));
  for (const std::string& name : stale) TRY(ignoreMissing(removeFile(fp::Join(dir, name))));
  return base::Ok();
}

}  // namespace

base::Result<base::UniqueFd> openPrivateLogFile(const std::string& path, int flags) {
  auto info = base::Lstat(path);
  if (!info && !base::Is(info.error(), base::ErrNotExist)) return base::Fail(info.error());
  if (info && !info->IsRegular()) return base::Fail(notRegular(path));
  // O_NOFOLLOW covers a link put at the path after the Lstat above; open then fails with ELOOP,
  // reported with the same message as the earlier check.
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, base::kPrivateFileMode));
  if (!fd.valid()) {
    if (errno == ELOOP) return base::Fail(notRegular(path));
    return base::Fail(sysErr("open", path));
  }
  // The mode given to open counts only for a file it creates, and the umask can narrow it; this
  // sets it on an existing file too.
  if (::fchmod(fd.get(), base::kPrivateFileMode) != 0) return base::Fail(sysErr("chmod", path));
  return fd;
}

base::Status trimLogFile(const std::string& path, int64_t bound) {
  const base::FileInfo info = TRY(base::Lstat(path));
  if (!info.IsRegular()) return base::Fail(notRegular(path));
  if (::chmod(path.c_str(), base::kPrivateFileMode) != 0) return base::Fail(sysErr("chmod", path));
  if (info.size <= bound) return base::Ok();

  base::UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!src.valid()) return base::Fail(sysErr("open", path));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return base::Fail(sysErr("stat", path));
  // The size is taken again from the open descriptor, since the file may have changed after the
  // Lstat; the read offsets below depend on this value.
  if (st.st_size <= bound) return base::Ok();
  std::string tail(static_cast<size_t>(bound), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    // Reads the last `bound` bytes, allowing for short reads. For 20 bytes and a bound of 10 it
    // starts at offset 10; if 4 bytes arrive, the next read asks for 6 at offset 14.
    const ssize_t n = ::pread(src.get(), tail.data() + got, tail.size() - got,
                              static_cast<off_t>(st.st_size - bound + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysErr("read", path));
    // The file became shorter during the read. Giving up here leaves the log in place, as nothing
    // has been written yet.
    if (n == 0) return base::Fail(base::Errorf("read {}: unexpected EOF", path));
    got += static_cast<size_t>(n);
  }

  // Placed in the log's own directory so that the rename stays within one file system and replaces
  // the log in one step. The leading dot keeps the name from matching the prefix that
  // removeStaleGenerations looks for.
  std::string tmp = fp::Join(fp::Dir(path), "." + fp::Base(path) + ".trim.XXXXXX");
  base::UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out.valid()) return base::Fail(sysErr("open", tmp));
  // The rename comes last, after mode, content, sync and close have succeeded, so a failure before
  // it leaves the old log untouched.
  auto replace = [&]() -> base::Status {
    if (::fchmod(out.get(), base::kPrivateFileMode) != 0) return base::Fail(sysErr("chmod", tmp));
    TRY(base::WriteAll(out.get(), tail, tmp));
    TRY(base::SyncFd(out.get(), tmp));
    // Release gives up ownership before the close, so the descriptor is not closed a second time
    // by Reset or the destructor.
    if (::close(out.Release()) != 0) return base::Fail(sysErr("close", tmp));
    return renameFile(tmp, path);
  };
  base::Status replaced = replace();
  out.Reset();
  (void)::unlink(tmp.c_str());  // finds nothing after the rename
  return replaced;
}

base::Result<std::unique_ptr<rotatingLogWriter>> rotatingLogWriter::Create(std::string path,
                                                                           int64_t max_bytes,
                                                                           int64_t generations) {
  if (max_bytes <= 0) return base::Fail(base::NewError("max bytes must be positive"));
  if (generations <= 0) return base::Fail(base::NewError("generations must be positive"));
  TRY(lifecycle::ensurePrivateDirectory(fp::Dir(path)));
  // Number 0 stands for the active file: with 3 generations this visits the path itself, then
  // ".1", ".2" and ".3". Missing files are skipped, as gaps are normal.
  for (int64_t n = 0; n <= generations; ++n) {
    const std::string file = n == 0 ? path : generationPath(path, n);
    if (auto st = trimLogFile(file, max_bytes); !st && !base::Is(st.error(), base::ErrNotExist)) {
      return base::Fail(st.error());
    }
  }
  TRY(removeStaleGenerations(path, generations));
  // O_APPEND continues after the bytes that the trim kept; the size read next makes those bytes
  // count towards the bound.
  base::UniqueFd fd = TRY(openPrivateLogFile(path, O_WRONLY | O_APPEND | O_CREAT));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(sysErr("stat", path));
  return std::unique_ptr<rotatingLogWriter>(
      new rotatingLogWriter(std::move(path), max_bytes, generations, std::move(fd), st.st_size));
}

base::Result<std::unique_ptr<rotatingLogWriter>> newRotatingLogWriter(std::string path,
                                                                      int64_t max_bytes,
                                                                      int64_t generations) {
  return rotatingLogWriter::Create(std::move(path), max_bytes, generations);
}

int64_t rotatingLogWriter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

// Splits the input at file boundaries. With a bound of 4 and 2 bytes in the file, 10 bytes go out
// as 2, 4 and 4 with two rotations. The bound is tested before writing, so a file that has just
// become full stays active until another byte comes. Empty input succeeds without touching the
// file.
std::pair<size_t, base::Status> rotatingLogWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t written = 0;
  while (written < bytes.size()) {
    if (size_ >= max_bytes_) {
      if (auto st = rotate(); !st) return {written, st};
    }
    // Reached after Close when the file had room left; if it was full, rotate has already failed
    // on its own check.
    if (!file_.valid())
      return {written, base::Fail(base::Errorf("write {}: file already closed", path_))};
    // Positive here, because size_ is below the bound either from the test above or after a
    // rotation has set it to 0.
    const size_t room = static_cast<size_t>(max_bytes_ - size_);
    const size_t chunk = std::min(room, bytes.size() - written);
    const ssize_t n = ::write(file_.get(), bytes.data() + written, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, base::Fail(sysErr("write", path_))};
    }
    if (n == 0) return {written, base::Fail(base::Errorf("write {}: short write", path_))};
    // A write may take only part of the chunk; the loop then offers the rest, with the room
    // computed again.
    written += static_cast<size_t>(n);
    size_ += n;
  }
  return {written, base::Ok()};
}

// Frees the highest number first and then shifts from high to low, so no rename lands on a file
// that still has to move. With 3 generations: ".3" is removed, ".2" becomes ".3", ".1" becomes
// ".2", and the active file becomes ".1".
base::Status rotatingLogWriter::rotate() {
  if (!file_.valid()) return base::Fail(base::SyscallError("close " + path_, EINVAL));
  // From here until the new file is open, file_ is invalid. If a step below fails, size_ stays at
  // the bound, so the next Write comes back to rotate and stops at the check above.
  if (::close(file_.Release()) != 0) return base::Fail(sysErr("close", path_));
  TRY(ignoreMissing(removeFile(generationPath(path_, generations_))));
  for (int64_t n = generations_ - 1; n >= 1; --n) {
    TRY(ignoreMissing(renameFile(generationPath(path_, n), generationPath(path_, n + 1))));
  }
  TRY(ignoreMissing(renameFile(path_, generationPath(path_, 1))));
  // O_TRUNC makes the zero count below true even if a file has appeared at the path since the
  // rename.
  file_ = TRY(openPrivateLogFile(path_, O_WRONLY | O_CREAT | O_TRUNC));
  size_ = 0;
  return base::Ok();
}

base::Status rotatingLogWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_.valid()) return base::Ok();
  // file_ is invalid even when close reports an error, so a second Close returns Ok.
  if (::close(file_.Release()) != 0) return base::Fail(sysErr("close", path_));
  return base::Ok();
}

std::streamsize RotatingLogStreambuf::xsputn(const char* s, std::streamsize n) {
  auto [written, st] = writer_.Write(std::string_view(s, static_cast<size_t>(n)));
  // Only the count goes back: a std::ostream sets badbit when it is smaller than n, and the error
  // text is dropped.
  return static_cast<std::streamsize>(written);
}

RotatingLogStreambuf::int_type RotatingLogStreambuf::overflow(int_type c) {
  // An eof argument carries no character to write; not_eof returns a value that means success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  auto [written, st] = writer_.Write(std::string_view(&ch, 1));
  return written == 1 ? c : traits_type::eof();
}

}  // namespace strovia::service
