#include "tests/support/cloud_standin_child.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace strovia::testsupport {

CloudStandinChild::CloudStandinChild(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     std::optional<std::vector<std::string>> env)
    : process_(binary, args, ChildOptions{.env = std::move(env), .cwd = "", .share_stderr = true}) {
  // Its first line is its base URL, printed once it listens.
  url_ = process_.ReadLine(kPatience);
  EXPECT_TRUE(url_.starts_with("http://127.0.0.1:"))
      << "the cloud stand-in printed \"" << url_ << "\"";
}

int CloudStandinChild::Stop() {
  // The destructor calls Stop too, so after an explicit Stop this makes it do nothing.
  if (stopped_) return -1;
  stopped_ = true;
  return process_.Stop(kPatience).status;
}

}  // namespace strovia::testsupport
