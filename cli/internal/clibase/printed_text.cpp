#include "cli/internal/clibase/printed_text.h"

namespace strovia::clibase {

std::string snippetLine(std::string_view snippet) {
  std::string out;
  out.reserve(snippet.size());
  for (size_t i = 0; i < snippet.size(); ++i) {
    const char c = snippet[i];
    if (c == '\r' && i + 1 < snippet.size() && snippet[i + 1] == '\n')
      continue;  // one break, one blank
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

}  // namespace strovia::clibase
