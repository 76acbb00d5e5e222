// What starting strovia costs: commands that stay on this machine never load
// the network stack or the local API's HTTP transport, which are loaded only
// when a command first needs them.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

TEST(StartupE2E, LocalCommandsLoadNeitherNetworkNorServerLibraries) {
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
    for (const char* lib : {"libcurl", "libcpp-httplib", "libssl", "strovia-api-http"}) {
      EXPECT_EQ(r.err.find(lib), std::string::npos) << lib;
    }
    // A shared libarchive (the sanitizer builds link one) brings libxml2
    // itself; the executable's own copy must not.
    if (r.err.find("libarchive.so") == std::string::npos) {
      EXPECT_EQ(r.err.find("libxml2"), std::string::npos);
    }
  }
}

// The serving commands find the transport module beside the executable;
// a copy of the executable without it still runs every other command, and
// the command that serves says what is missing.
TEST(StartupE2E, ServingWithoutTheTransportModuleFailsClearly) {
  TempDir tmp;
  const std::string dir = tmp / "bin", copy = tmp / "bin/strovia";
  std::filesystem::create_directories(dir);
  // A hard link keeps a large sanitizer build cheap; across file systems, a
  // copy. Either way the module is not beside it.
  if (::link(STROVIA_BINARY, copy.c_str()) != 0) {
    std::filesystem::copy_file(STROVIA_BINARY, copy);
  }
  const Env env(tmp / "home");

  Result version = RunProgram(copy, {"version"}, env);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("strovia ", 0), 0u) << version.out;

  Result serve = RunProgram(
      copy, {"daemon", "api", "--addr", "127.0.0.1:0", "--no-auth", "--data-dir", tmp / "data"},
      env);
  EXPECT_EQ(serve.status, 1);
  // It never claimed to listen.
  EXPECT_EQ(serve.out, "");
  EXPECT_NE(
      serve.err.find("daemon api failed: load local API server: " + dir + "/strovia-api-http.so: "),
      std::string::npos)
      << serve.err;
}

}  // namespace
}  // namespace strovia::e2e
