// Request bodies that are read as they are sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/http/http.h"

namespace strovia::http {

// `length` bytes of a file from `offset` on, read with positional reads so
// that the file's own position is never moved; a part of a large upload is
// sent without being held in memory. The file is opened by Open and closed
// with the source. A file that ends before the range does is a read error.
class FileRangeSource final : public BodySource {
 public:
  static base::Result<FileRangeSource> Open(std::string_view path, int64_t offset, int64_t length);

  int64_t Length() const override { return length_; }
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Rewind() override;

 private:
  FileRangeSource(base::UniqueFd fd, std::string path, int64_t offset, int64_t length)
      : fd_(std::move(fd)), path_(std::move(path)), offset_(offset), length_(length) {}

  base::UniqueFd fd_;
  std::string path_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  int64_t done_ = 0;
};

}  // namespace strovia::http
