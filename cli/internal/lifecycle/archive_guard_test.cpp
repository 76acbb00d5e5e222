/*
 * Checks the mount table parser and the filter for top-level names on fixed strings, so that
 * neither a real mount nor a data directory is needed.
 */
#include "cli/internal/lifecycle/archive_guard.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strovia::lifecycle {
namespace {

using ::testing::ElementsAre;

TEST(ArchiveGuard, MountTableAndStroviaEntries) {
  // The fifth field is the mount point. In it \040 stands for a space and \134 for a backslash,
  // and a line with too few fields yields nothing.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "36 35 98:0 /mnt1 /data/my\\040archive/blobs rw,noatime master:1 - ext3 /dev/root rw\n"
      "37 35 98:0 /x /back\\134slash rw - ext3 /dev/root rw\n"
      "short line\n";
  EXPECT_THAT(internal::parseMountPoints(table),
              ElementsAre("/proc", "/data/my archive/blobs", "/back\\slash"));

  for (const char* name :
       {"strovia.db", "strovia.db-shm", "blobs", "log", ".strovia-archive-root", "api-token",
        "credentials.json.tmp", "machine.json.4242-0.tmp", "consent.json.0123456789abcdef.tmp"}) {
    EXPECT_TRUE(archiveTopLevelEntry(name)) << name;
  }
  for (const char* name : {"strovia.db.bak", "api-token.tmp", "credentials.json.",
                           "sources.jsontmp", ".tmp", "Blobs", "notes.txt", "strovia.db-wal.tmp"}) {
    EXPECT_FALSE(archiveTopLevelEntry(name)) << name;
  }
}

}  // namespace
}  // namespace strovia::lifecycle
