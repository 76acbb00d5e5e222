// Restoring a setup bundle into an agent's setup directory.
//
// A restore only ever creates files that do not exist: an existing file
// that differs, or anything at a file's path that is not a plain file, is a
// "conflict" and stays untouched, and every new file is written to a
// temporary name and hard-linked into place, so it appears complete or not
// at all. Paths are resolved below the target without following symbolic
// links; a bundle cannot write outside the target. No threads, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/setupbackup/bundle.h"

namespace strovia::setupbackup {

inline constexpr std::string_view kStatusNew = "new";
inline constexpr std::string_view kStatusIdentical = "identical";
inline constexpr std::string_view kStatusConflict = "conflict";

struct RestoreFile {
  std::string Path;
  std::string Status;  // kStatusNew, kStatusIdentical or kStatusConflict
  friend bool operator==(const RestoreFile&, const RestoreFile&) = default;
};

struct Result {
  std::vector<RestoreFile> Files;  // in bundle order
  int64_t Restored = 0;            // new files written (never in a dry run)
  int64_t Skipped = 0;             // identical files
  int64_t Conflicts = 0;
  std::vector<std::string> Warnings;
};

constexpr auto JsonFields(const RestoreFile*) {
  return std::tuple{json::Field{"path", &RestoreFile::Path},
                    json::Field{"status", &RestoreFile::Status}};
}
constexpr auto JsonFields(const Result*) {
  return std::tuple{
      json::Field{"files", &Result::Files}, json::Field{"restored", &Result::Restored},
      json::Field{"skipped", &Result::Skipped}, json::Field{"conflicts", &Result::Conflicts},
      json::Field{"warnings", &Result::Warnings}};
}

struct RestoreOutcome {
  Result result;  // on error, what was done before it
  base::Status status;
};

// Validates the bundle (its error is returned), opens `target_dir` (which
// must exist; its error is returned unchanged), then decides each file in
// bundle order: "identical" when the target holds the same bytes, "new" when
// nothing is there, otherwise "conflict". New files are written (unless
// `dry_run`) with their parent directories (mode 0700) and the permission
// bits 0600 plus the bundle's execute bits. Stops with the context's error
// once it is done, and with any failure to create a directory or write a
// file, other than a file that appeared at the path meanwhile (a conflict).
RestoreOutcome Restore(const base::Context& ctx, const Bundle& bundle, std::string_view target_dir,
                       bool dry_run);

}  // namespace strovia::setupbackup
