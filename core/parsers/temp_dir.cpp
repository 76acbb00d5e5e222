#include "core/parsers/temp_dir.h"

#include <stdlib.h>

#include "core/base/files.h"

namespace strovia::parsers {

namespace {

thread_local const ScratchRoot* current_root = nullptr;

}  // namespace

ScratchRoot::ScratchRoot(std::string dir) : dir_(std::move(dir)), outer_(current_root) {
  current_root = this;
}

ScratchRoot::~ScratchRoot() { current_root = outer_; }

base::Result<ScopedTempDir> ScopedTempDir::Create(std::string_view prefix) {
  if (current_root != nullptr) {
    TRY(base::MkdirAll(current_root->dir(), base::kPrivateDirMode));
    return ScopedTempDir(TRY(base::MkdirTemp(current_root->dir(), prefix)));
  }
  const char* env = ::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
  return ScopedTempDir(TRY(base::MkdirTemp(dir, prefix)));
}

ScopedTempDir::~ScopedTempDir() {
  // Nothing to report to: the directory is ours and private, and a leftover
  // is only a leak of space.
  if (!path_.empty()) (void)base::RemoveAll(path_);
}

}  // namespace strovia::parsers
