// What to say when the archive cannot be written: SQLite's own text ("unable
// to open database file") names neither the file nor the reason.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::sqlite {

// Why an archive at `path` cannot be written, when that is so: "archive %s
// is not writable (%s)" for the file, "archive directory %s is not writable
// (%s)" for the directory that holds it and its write-ahead log (a read-only
// mount, a directory without write permission). Empty when both can be
// written, or the path is ":memory:". Store::Open puts it in place of
// SQLite's text when it cannot open or write the archive.
std::string ArchiveWriteProblem(const std::string& path);

// `err`, a failure to open the archive, with its innermost cause (SQLite's
// bare "unable to open database file" or "attempt to write a readonly
// database") replaced by `problem`, the wrapping before it kept; the result
// still unwraps to `err`.
base::Error WithArchiveWriteProblem(const base::Error& err, std::string_view problem);

}  // namespace strovia::sqlite
