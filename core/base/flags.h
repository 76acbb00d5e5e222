// Command-line options in the manner of Go's flag package, in the mode that
// returns an error instead of ending the process.
//
//   base::FlagSet fs("index embed", &std::cerr);
//   std::string dir;  int64_t limit = 0;  bool force = false;
//   fs.StringVar(&dir, "data-dir", "", "archive `directory`");
//   fs.IntVar(&limit, "limit", 100, "at most this many");
//   fs.BoolVar(&force, "force", false, "redo everything");
//   if (auto st = fs.Parse(args); !st) return 2;   // errors and usage already written
//
// Syntax: "-name" or "--name"; a value after "=" or as the next argument; a
// boolean by its name alone or "=true"/"=false", never as a separate
// argument; "--" ends the options; parsing stops at the first argument that
// does not begin with a dash (or is a lone "-"). "-h", "-help", "--h" and
// "--help" (unless defined) write the usage and fail with ErrHelp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"

namespace strovia::base {

// "flag: help requested": the usage was asked for and has been written.
extern const Error ErrHelp;

class FlagSet {
 public:
  // Errors and the usage text go to `output`, which must outlive the set.
  FlagSet(std::string name, std::ostream* output);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each option writes its default into *target now and its parsed value
  // later. A back-quoted word in the usage names the value in the usage text
  // ("archive `directory`" shows "-data-dir directory").
  void StringVar(std::string* target, std::string_view name, std::string def,
                 std::string_view usage);
  void IntVar(int64_t* target, std::string_view name, int64_t def, std::string_view usage);
  void BoolVar(bool* target, std::string_view name, bool def, std::string_view usage);
  void DurationVar(Duration* target, std::string_view name, Duration def, std::string_view usage);

  // On a bad option writes one line and the usage text and returns that
  // error; on a help request writes the usage text and returns ErrHelp.
  Status Parse(const std::vector<std::string>& args);

  // What follows the options.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Whether the option was given on the command line.
  bool IsSet(std::string_view name) const;
  bool Parsed() const { return parsed_; }
  const std::string& Name() const { return name_; }

  // "Usage of <name>:" followed by PrintDefaults, unless replaced.
  void Usage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // One entry per option in alphabetical order.
  void PrintDefaults() const;

 private:
  struct Flag;
  void Define(std::unique_ptr<Flag> flag);
  Error Failf(std::string message) const;
  // True when an option was consumed; false when options are over.
  Result<bool> ParseOne();

  std::string name_;
  std::ostream* output_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  bool parsed_ = false;
};

}  // namespace strovia::base
