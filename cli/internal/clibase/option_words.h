// The argument reader of the commands whose free text and options mix
// (ask <question>, pack <goal>, search <query>): only the exact words of a
// command's table are options; "--limit=5", "-project", "--" and every other
// argument are words of the text.
//
//   constexpr clibase::OptionWord<Option> kOptionWords[] = {
//       {"--limit", Option::kLimit}, {"--flat", Option::kFlat, false}, ...};
//   std::string text = TRY(clibase::ReadOptionWords<Option>(args, kOptionWords,
//       [&](Option o, std::string_view word, std::string_view value) -> base::Status {...}));
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/clibase/command.h"
#include "core/base/error.h"
#include "core/base/text.h"

namespace strovia::clibase {

template <typename Option>
struct OptionWord {
  std::string_view Word;
  Option Of;
  bool TakesValue = true;  // false: a switch, given an empty value
};

// Reads `args` left to right. An argument that is one of `table`'s words is
// handed to `apply(option, word, value)` with the argument after it as its
// value; every other argument is a word of the text, returned joined by
// single spaces and trimmed. Stops at the first failure: "<word> requires a
// value" for an option that ends the arguments, or what `apply` returns.
template <typename Option, typename Apply>
base::Result<std::string> ReadOptionWords(const Args& args,
                                          std::span<const OptionWord<Option>> table,
                                          Apply&& apply) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const OptionWord<Option>& o) { return o.Word == arg; });
    if (found == table.end()) {
      words.push_back(arg);
      continue;
    }
    std::string_view value;
    if (found->TakesValue) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("{} requires a value", arg));
      value = args[++i];
    }
    TRY(apply(found->Of, std::string_view(arg), value));
  }
  return std::string(base::TrimSpace(base::Join(words, " ")));
}

}  // namespace strovia::clibase
