// cloud_standin: the cloud stand-in as a process, for end-to-end tests that
// point strovia processes at it (STROVIA_CLOUD_ENDPOINT, --endpoint).
//
//   cloud_standin [--auto-approve] [--part-size N] [--token-lifetime D] [--port P]
//                 [--snapshot-page-messages N]
//
// Prints its base URL on one line, then serves until its standard input
// closes; tests steer it through the /_standin/ routes (control.cpp).
#include <errno.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/base/flags.h"
#include "tests/fakes/cloud_standin.h"

int main(int argc, char** argv) {
  using namespace strovia;
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FlagSet flags("cloud_standin", &std::cerr);
  fakes::Options options;
  bool auto_approve = false;
  int64_t part_size = options.part_size, port = 0;
  base::Duration lifetime = options.access_token_lifetime;
  flags.BoolVar(&auto_approve, "auto-approve", false,
                "approve every device login at its first poll");
  flags.IntVar(&part_size, "part-size", part_size,
               "artifacts larger than this go up in parts of this many `bytes`");
  flags.DurationVar(&lifetime, "token-lifetime", lifetime, "lifetime of issued access tokens");
  flags.IntVar(&port, "port", 0, "port on 127.0.0.1 (0: any free port)");
  int64_t page_messages = 0;
  flags.IntVar(&page_messages, "snapshot-page-messages", 0,
               "messages a session snapshot page holds (0: one page)");
  if (!flags.Parse(args)) return 2;
  options.auto_approve = auto_approve;
  options.part_size = part_size;
  options.access_token_lifetime = lifetime;
  options.port = static_cast<int>(port);
  options.snapshot_page_messages = page_messages;

  fakes::CloudStandin cloud(options);
  auto url = cloud.Start();
  if (!url) {
    std::cerr << url.error().message() << "\n";
    return 1;
  }
  std::cout << *url << std::endl;

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return 0;
  }
}
