/*
 * Feeds literal command lines to ClassifyCommand and compares the returned level with the exact
 * expected word. The first tables are grouped by expected level; the later ones pin down how
 * several rm invocations, separators and invalid bytes affect the result. The last test goes
 * through ClassifyEvent, which hands over only the event's Command.
 */
#include "core/risk/risk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovia::risk {
namespace {

struct Case {
  std::string command;
  std::string want;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, and the
// trace names the command it belongs to.
void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ClassifyCommand(c.command), c.want);
  }
}

TEST(ClassifyCommand, Critical) {
  ExpectAll({
      {"rm -rf /", "critical"},
      {"sudo rm -rf /*", "critical"},
      {"RM -RF /", "critical"},
      {"rm '-rf' '/'", "critical"},
      {"rm \"-rf\" \"/*\"", "critical"},
      {"rm -v -r -f /", "critical"},
      {"rm --recursive --force /", "critical"},
      {"rm -rf --no-preserve-root build", "critical"},
      {"  rm -rf /  ", "critical"},
      {"ls|rm -rf /", "critical"},
      {"mkfs.ext4 /dev/sda1", "critical"},
      {"sudo mkfs -t ext4 /dev/sdb", "critical"},
      {"ls; MKFS.VFAT /dev/sdc", "critical"},
      {"diskutil eraseDisk APFS X disk2", "critical"},
      {"diskutil  eraseVolume APFS X disk2s1", "critical"},
      {"dd if=x of=/dev/disk2", "critical"},
      {"sudo dd bs=1m if=img of=/dev/rdisk4", "critical"},
      {"echo hi; rm -rf /", "critical"},
      {"echo hi && dd if=x of=/dev/sda", "critical"},
  });
}

TEST(ClassifyCommand, High) {
  ExpectAll({
      {"rm -rf build", "high"},
      {"rm -fr ~", "high"},
      {"rm -R /", "high"},
      {"rm -r --no-preserve-root /", "high"},
      {"cd x && rm -rf .", "high"},
      {"rm -rf /tmp/x", "high"},
      {"chmod -R 777 .", "high"},
      {"chown --recursive me /srv", "high"},
      {"sudo chown -R me:me /srv && ls", "high"},
      {"Remove-Item -Recurse C:\\tmp", "high"},
      {"del C:\\tmp -Recurse", "high"},
      {"rmdir /s /q build", "high"},
      {"RMDIR /S /Q build", "high"},
  });
}

// Near misses: rm must begin a command part, so "git rm -rf x" does not match; "-Rx" fails the
// word boundary after "-R"; and the rmdir pattern wants /s before /q.
TEST(ClassifyCommand, Low) {
  ExpectAll({
      {"", "low"},
      {"   \t\n", "low"},
      {"rm -r build", "low"},
      {"rm -f file", "low"},
      {"rm build", "low"},
      {"git rm -rf x", "low"},
      {"xrm -rf /", "low"},
      {"rmdir -rf /", "low"},
      {"echo rm -rf /", "low"},
      {"printf 'rm -rf /'", "low"},
      {"chmod 644 file", "low"},
      {"chmod -Rx file", "low"},
      {"rmdir /q /s build", "low"},
      {"del /s /q x", "low"},
      {"Remove-Item -Recursive x", "low"},
      {"mkfsx /dev/sda", "low"},
      {"dd if=/dev/zero of=out.img", "low"},
      {"add if=x of=/dev/sda", "low"},
      {"diskutil list", "low"},
      {"ls -la", "low"},
  });
}

// The first rm invocation rated above "low" decides; later ones are not rated.
TEST(ClassifyCommand, CompoundTakesFirstRatedRm) {
  // "rm -r build" rates low, so the scan moves on and finds "rm -rf /"; "rm -rf build" rates high
  // and ends it.
  ExpectAll({
      {"rm -rf build; rm -rf /", "high"},
      {"rm -r build; rm -rf /", "critical"},
      {"rm -rf / ; rm -rf build", "critical"},
      {"rm x && rm -rf build", "high"},
      {"rm -rf build || rm -r dist", "high"},
      {"rm -f a | rm -r b", "low"},
  });
}

// The arguments of rm end at the next separator, and quoting does not hide
// separators: the classifier reads text, it does not parse a shell.
TEST(ClassifyCommand, ArgumentsEndAtSeparators) {
  // In "rm -rf '/;' " the arguments stop at ";", leaving "'/", which loses its quote and becomes
  // the root. Quotes are stripped only at the ends, so "x'/'" becomes "x'/" and is not.
  ExpectAll({
      {"rm -r build; ls -f /", "low"},
      {"rm -rf x'/'", "high"},
      {"rm -rf \"/\"", "critical"},
      {"rm -rf '/;' ", "critical"},
      {"rm\t-rf\t/", "critical"},
      {"rm -rf\n/", "critical"},
  });
}

TEST(ClassifyCommand, InvalidUTF8DoesNotHideArguments) {
  ExpectAll({
      {std::string("rm -rf \xff /"), "critical"},
      {std::string("rm -r\xfe -f /"), "critical"},
  });
}

// The risky Text and FilePath stay set throughout, and the preset Risk of "low" does not hold down
// the final rating.
TEST(ClassifyEvent, LooksAtCommandOnly) {
  schema::Event e;
  e.Type = "shell_command";
  e.Text = "rm -rf /";
  e.FilePath = "/";
  EXPECT_EQ(ClassifyEvent(e), "low");
  e.Command = "  ";
  EXPECT_EQ(ClassifyEvent(e), "low");
  e.Command = "sudo rm -rf /";
  e.Risk = "low";
  EXPECT_EQ(ClassifyEvent(e), "critical");
}

}  // namespace
}  // namespace strovia::risk
