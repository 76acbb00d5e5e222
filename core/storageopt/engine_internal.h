// What the engine's offload, restore and recovery steps share.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/time.h"
#include "core/storageopt/engine.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt::internal {

// The engine's clock reading, in UTC.
base::Time engineNow(const Engine& engine);

// The caller's actor when not blank, else the fallback.
std::string actorOr(std::string_view actor, std::string_view fallback);

// Writes one audit row for `row`; a failure never changes the step that
// wrote it, so it is dropped here.
void audit(const Engine& engine, const sqlite::SourceOffload& row, std::string_view action,
           std::string_view actor, std::string_view code);

// "offload_audit_" and 32 hex digits from the secure random source.
base::Result<std::string> randomLifecycleID();

// Flushes the directory that holds `path`, making a rename or removal in it
// durable; failures are ignored, the steps around it check what matters.
void syncParent(std::string_view path);

// What is at a path, looked at without following a final symbolic link.
struct Look {
  bool missing = false;  // nothing there
  bool failed = false;   // could not look (other than absence)
  bool regular = false;  // an ordinary file (never a link)
  base::FileInfo info;   // when neither missing nor failed
};
Look look(std::string_view path);

// An ordinary file of `size` bytes whose SHA-256 is `checksum` ("sha256:"
// allowed, any case). Reads the file in full.
bool fileMatches(std::string_view path, int64_t size, std::string_view checksum);

// Moves an offload's pending file back to its source path, unless something
// is there now. Errors: "restore path is incomplete", "restore destination
// already exists", the look's or the rename's error.
base::Status restorePendingSource(std::string_view pending_path, std::string_view source_path);

}  // namespace strovia::storageopt::internal
