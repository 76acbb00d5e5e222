// Tells a process that runs for long (the daemon) when the data directory's
// machine id is no longer the one it runs under: a copy of the data
// directory that another one shares its id with takes a new one
// (history.h), in this process or in another, and what the process captures,
// uploads and reports from then on goes under the new id.
//
//   machine::Watch watch(data_dir, identity.ID);
//   for (;;) {                                  // once a pass
//     if (auto now = watch.Changed()) adopt(now->ID);
//     ...
//   }
//
// A pass costs one stat of machine.json; the file is read only when it was
// written since the last look (another inode, size, change or modification
// time).
//
// Thread-safety: none; one Watch per thread that asks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine/identity.h"

namespace strovia::machine {

class Watch {
 public:
  // Watches machine.json of `data_dir` for an id other than `id`. The file
  // is read at the first call to Changed, so a change made before the watch
  // was built is not missed.
  Watch(std::string_view data_dir, std::string id);

  // The identity machine.json holds now when its id is no longer the one
  // last known (which it then becomes); nullopt when the id is the same, and
  // when the file cannot be stat'ed, read or parsed (asked again at the next
  // call).
  std::optional<Identity> Changed();

  // The id last known.
  const std::string& id() const { return id_; }

 private:
  struct stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    friend bool operator==(const stamp&, const stamp&) = default;
  };

  std::string path_;
  std::string id_;
  std::optional<stamp> seen_;  // of the file last read; none before the first read
};

}  // namespace strovia::machine
