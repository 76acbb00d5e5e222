#include "core/parsers/temp_dir.h"

#include <stdlib.h>

#include "core/base/files.h"

namespace strovia::parsers {

base::Result<ScopedTempDir> ScopedTempDir::Create(std::string_view prefix) {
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
