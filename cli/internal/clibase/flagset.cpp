#include "cli/internal/clibase/flagset.h"

namespace strovia::clibase {

std::unique_ptr<base::FlagSet> newFlagSet(std::string name, std::ostream& err) {
  return std::make_unique<base::FlagSet>(std::move(name), &err);
}

bool parseFlags(base::FlagSet& fs, const Args& args) {
  // The set has written the error line and the usage text already; the
  // error value adds nothing for the user.
  return fs.Parse(args).has_value();
}

}  // namespace strovia::clibase
