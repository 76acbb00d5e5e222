/*
 * Formats listing times, mapping both zero and unformattable times to empty text.
 */
#include "cli/internal/clibase/cli_time.h"

namespace strovia::clibase {

std::string formatCLITime(const base::Time& t) {
  if (t.IsZero()) return "";
  auto text = base::FormatRFC3339(t.UTC());
  return text ? *text : std::string();
}

}  // namespace strovia::clibase
