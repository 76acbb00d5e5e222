// The source-native projection of a Cline task: one tar stream holding the
// task's files as they lie on disk, and its record of each task history that
// knows the task. The same task always gives the same bytes, so that its
// checksum only moves when the task does:
//   - one entry per member, members sorted by path in byte order;
//   - names "files/%04d-%s" from the member's position (from 0) and its base
//     name, letter case kept;
//   - regular files of mode 0600, modified at the Unix epoch, owner and group
//     0 without names; POSIX ustar headers, and a pax extended header only
//     for a name too long for ustar;
//   - the end-of-archive marker.
// Everything runs on the caller's thread and reads only what it lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifactsync/spool.h"
#include "core/base/error.h"

namespace strovia::artifactsync::internal {

// One member of the tar.
struct clineProjectionFile {
  std::string path;  // normalized; an existing regular file when listed
  // A task-history member: the task's record as its exact JSON text,
  // written as "[" record "]" and a line feed.
  std::optional<std::string> historyRecord;

  friend bool operator==(const clineProjectionFile&, const clineProjectionFile&) = default;
};

// The members for the discovered task file at `path` (its base name is
// compared without regard to case):
//   - "<stem>.messages.json": the file, "<stem>.json" and "<D>.json" in its
//     directory D;
//   - a task directory's "api_conversation_history.json",
//     "claude_messages.json" or "ui_messages.json": the file, those three
//     and "task_metadata.json" in its directory, and the task's record in
//     "state/taskHistory.json" and "taskHistory.json" two levels up and in
//     "taskHistory.json" one level up (the task id is the directory's name);
//   - anything else: the file alone.
// Links are followed; files that are missing or not regular are left out,
// and so is a history that does not hold the task or cannot be read.
std::vector<clineProjectionFile> relatedClineFilesForUpload(std::string_view path);

// The first element of the task-history array at `path` that is an object
// whose "id" is `task_id`, as its exact text; nullopt when none is. Errors:
// "cline task history is not an array" when the document does not begin
// with "[", the JSON reader's error when it does not parse, and the read
// error.
base::Result<std::optional<std::string>> clineHistoryRecord(std::string_view path,
                                                            std::string_view task_id);

// Writes the tar of the task at `path` into `sink`. A member whose size
// changes while it is copied fails the projection; the sink's own errors
// (errDiskPressure) come back unchanged.
base::Status writeClineProjection(byteSink& sink, std::string_view path);

}  // namespace strovia::artifactsync::internal
