// An archive on a read-only mount: every command that opens it fails saying
// that the archive cannot be written and where, and doctor fails with it.
//
// The mount is a read-only bind mount of the data directory in a private
// mount namespace (`unshare -rm`), the one way to make a directory
// read-only for root, who ignores permission bits. Where namespaces are not
// permitted the test skips; the text itself is also checked in the store's
// own tests.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs strovia with `args` while `dir` is mounted read-only over itself.
Result RunOnReadOnlyMount(const std::string& dir, const std::vector<std::string>& args,
                          const Env& env) {
  std::vector<std::string> argv = {"-rm", "sh",
                                   "-c",  "mount -o bind,ro \"$0\" \"$0\" || exit 97; exec \"$@\"",
                                   dir,   STROVIA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/unshare", argv, env);
}

TEST(ReadOnlyArchiveE2E, CommandsAndDoctorSayTheArchiveIsNotWritableAndWhere) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const Env env(tmp / "home");
  ASSERT_EQ(RunStrovia({"init", "--data-dir", d}, env).status, 0);
  Result made = RunStrovia({"search", "anything", "--data-dir", d}, env);
  ASSERT_EQ(made.status, 0) << made.err;

  Result probe =
      RunProgram("/usr/bin/unshare", {"-rm", "sh", "-c", "mount -o bind,ro \"$0\" \"$0\"", d}, env);
  if (probe.status != 0) {
    GTEST_SKIP() << "no read-only bind mount in a private namespace here (unshare -rm): "
                 << probe.err;
  }

  const std::string cause = "archive " + d + "/strovia.db is not writable (read-only file system)";
  Result search = RunOnReadOnlyMount(d, {"search", "anything", "--data-dir", d}, env);
  EXPECT_EQ(search.status, 1);
  EXPECT_THAT(search.err, StartsWith("search failed: open local store: "));
  EXPECT_THAT(search.err, HasSubstr(": " + cause + "\n"));
  EXPECT_THAT(search.err, ::testing::Not(HasSubstr("unable to open database file")));

  Result doctor = RunOnReadOnlyMount(d, {"doctor", "--data-dir", d}, env);
  EXPECT_EQ(doctor.status, 1);
  EXPECT_THAT(doctor.out,
              StartsWith("data dir: ok (" + d + ")\narchive: cannot open (open local store: "));
  EXPECT_THAT(doctor.out, HasSubstr(cause + ")\n"));
  EXPECT_THAT(doctor.err, StartsWith("doctor failed: open local store: "));
  EXPECT_THAT(doctor.err, HasSubstr(cause + "\n"));

  // The same archive, writable again, opens as before.
  Result after = RunStrovia({"doctor", "--data-dir", d}, env);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("\narchive: ok (" + d + "/strovia.db)\n"));
}

}  // namespace
}  // namespace strovia::e2e
