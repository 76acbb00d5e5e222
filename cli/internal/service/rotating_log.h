// A size-bounded log stream: the active file and N numbered generations
// (".1" the newest), no file ever larger than the per-file bound once the
// writer exists. Creating a writer brings what earlier runs left within the
// current bounds (each file cut to its newest bytes, generations beyond N
// removed); a write that fills the active file rotates and goes on in a new
// one, so one line may be split between two files. Log files are private
// (0600) and never written through a symbolic link.
//
// Thread-safe: Write and Close serialise on the writer's mutex, so the bytes
// of one call are never interleaved with another's and a full file rotates
// exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"

namespace strovia::service {

class rotatingLogWriter {
 public:
  // Fails with "max bytes must be positive", "generations must be
  // positive", the private-directory errors of the log's directory, a trim
  // or removal error of an earlier file, or the open error of the active
  // file.
  static base::Result<std::unique_ptr<rotatingLogWriter>> Create(std::string path,
                                                                 int64_t max_bytes,
                                                                 int64_t generations);

  // Writes every byte, rotating whenever the active file reaches the bound.
  // Returns the number of bytes written; on an error also that error. After
  // a failed rotation there is no usable file and every later write fails.
  std::pair<size_t, base::Status> Write(std::string_view bytes);

  // Closes the active file; later calls do nothing.
  base::Status Close();

  const std::string& path() const { return path_; }
  int64_t size() const;

 private:
  rotatingLogWriter(std::string path, int64_t max_bytes, int64_t generations, base::UniqueFd file,
                    int64_t size)
      : path_(std::move(path)),
        max_bytes_(max_bytes),
        generations_(generations),
        file_(std::move(file)),
        size_(size) {}
  base::Status rotate();  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  const std::string path_;
  const int64_t max_bytes_;
  const int64_t generations_;
  base::UniqueFd file_;  // invalid after Close or a failed rotation
  int64_t size_;
};

// Same as rotatingLogWriter::Create.
base::Result<std::unique_ptr<rotatingLogWriter>> newRotatingLogWriter(std::string path,
                                                                      int64_t max_bytes,
                                                                      int64_t generations);

// Cuts a file longer than `bound` to its last `bound` bytes through a
// private temporary file renamed over it; sets the mode to 0600 either way.
// A missing file returns the "does not exist" error unchanged; anything but
// a regular file fails with "log path <path> is not a regular file". On
// failure the log stays as it was and the temporary file is removed.
base::Status trimLogFile(const std::string& path, int64_t bound);

// Opens a log file that is a regular file or does not exist yet, with
// `flags` and mode 0600 (also set on an existing file), never following a
// link: "log path <path> is not a regular file".
base::Result<base::UniqueFd> openPrivateLogFile(const std::string& path, int flags);

// An unbuffered stream buffer over a writer, so that a std::ostream can
// write into the log. A failed write makes the stream bad; later output is
// dropped, as the daemon ignores failures of its report lines.
class RotatingLogStreambuf : public std::streambuf {
 public:
  explicit RotatingLogStreambuf(rotatingLogWriter& writer) : writer_(writer) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  rotatingLogWriter& writer_;
};

}  // namespace strovia::service
