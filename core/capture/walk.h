// A depth-first walk of a directory tree in lexical order that never follows
// a symbolic link into a directory (the root itself is entered when it is a
// directory or a link to one).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::capture::internal {

enum class EntryKind { kDirectory, kSymlink, kRegular, kOther };

struct WalkEntry {
  std::string path;  // the root joined with the names below it
  std::string name;  // the last element
  EntryKind kind = EntryKind::kOther;
};

// What the visitor wants after an entry.
enum class WalkAction { kContinue, kSkipDir };

// Calls `visit` for the root and then every entry below it, the names of
// each directory in byte order, a directory before what it holds. kSkipDir
// for a directory leaves it unread. The visitor's error ends the walk and is
// returned unchanged. A directory that cannot be read ("open <dir>:
// <reason>") goes to `unreadable` when it is set: its OK passes the directory
// over and the walk goes on, its error ends the walk. Without it, that error
// ends the walk.
using WalkVisitor = std::function<base::Result<WalkAction>(const WalkEntry&)>;
using WalkErrorHandler = std::function<base::Status(const WalkEntry& dir, const base::Error& err)>;
base::Status WalkTree(std::string_view root, const WalkVisitor& visit,
                      const WalkErrorHandler& unreadable = {});

}  // namespace strovia::capture::internal
