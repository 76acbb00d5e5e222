// The recall corpus: credential forms written from the tools' own
// documentation (testdata/recall_forms.txt), one per line as
// "source<TAB>text", the secret marked "<<...>>" and a line feed written
// "\n". The recall test asks that the scanner redact each secret whole; the
// golden file pins what it finds in them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace strovia::redact::testing {

struct RecallForm {
  std::string source;  // the tool or format whose documentation it follows
  std::string text;
};

inline std::vector<RecallForm> LoadRecallForms(const std::string& path) {
  std::vector<RecallForm> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    RecallForm f{line.substr(0, tab), ""};
    const std::string rest = line.substr(tab + 1);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
        f.text += '\n';
        ++i;
      } else {
        f.text += rest[i];
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

#ifdef STROVIA_TESTDATA_DIR
inline const std::vector<RecallForm>& RecallForms() {
  static const std::vector<RecallForm> forms =
      LoadRecallForms(std::string(STROVIA_TESTDATA_DIR) + "/recall_forms.txt");
  return forms;
}
#endif

}  // namespace strovia::redact::testing
