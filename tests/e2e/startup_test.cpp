// What starting strovia costs: commands that stay on this machine never load
// the network stack, which is loaded only when a command first needs it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

TEST(StartupE2E, LocalCommandsDoNotLoadLibcurl) {
  TempDir tmp;
  const std::string data = tmp / "data", sessions = tmp / "codex";
  std::filesystem::create_directories(sessions);
  ASSERT_EQ(RunStrovia({"init", "--data-dir", data}, Env(tmp / "home")).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"version"},
      {"search", "anything", "--data-dir", data},
      {"import", "--source", "codex", "--path", sessions, "--data-dir", data},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front());
    // The dynamic loader lists every library it opens on standard error.
    Result r = RunStrovia(args, Env(tmp / "home").Set("LD_DEBUG", "files"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("file=libc.so"), std::string::npos) << "no loader trace";
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos);
  }
}

}  // namespace
}  // namespace strovia::e2e
