// The batches of a pull, kept in a file between their decoding (before the
// archive's write lock is taken) and their write (inside it): a long
// session's pull holds one batch in memory at a time, and its write reads
// each back without decoding the cloud's reply again.
//
//   auto spill = TRY(BatchSpill::Create(dir));
//   TRY(spill.Append(batch));          // as the reply is decoded
//   TRY(spill.ForEach([&](const sqlite::SessionImport& b) { return Write(tx, b); }));
//
// The file is the spill's own, removed with it. Only what a pull writes is
// kept: the session, its messages, chunks and findings, and the flags.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/store/tables/import.h"

namespace strovia::syncrestore::internal {

class BatchSpill {
 public:
  // A new file in `dir`. Errors: "open pull spill %q: %w".
  static base::Result<BatchSpill> Create(const std::string& dir);
  BatchSpill(BatchSpill&&) = default;
  BatchSpill& operator=(BatchSpill&&) = default;
  ~BatchSpill();

  // Errors: "write pull spill %q: %w"; a batch with events or metadata
  // updates, which no pull makes, is refused.
  base::Status Append(const sqlite::SessionImport& batch);
  // Every batch in the order appended. The file's errors: "read pull spill
  // %q: %w"; and `fn`'s.
  base::Status ForEach(const std::function<base::Status(const sqlite::SessionImport&)>& fn);
  // Forgets every batch.
  base::Status Clear();
  size_t size() const { return batches_; }

 private:
  BatchSpill(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::UniqueFd fd_;
  size_t batches_ = 0;
};

}  // namespace strovia::syncrestore::internal
