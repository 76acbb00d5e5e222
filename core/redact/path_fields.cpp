#include "core/redact/path_fields.h"

#include "core/redact/rules.h"

namespace strovia::redact {

std::vector<Finding> ScanCredentials(std::string_view text) {
  // The rule table says which rules' every match is a credential wherever
  // it stands; a rule added later stays out of paths and ids until its row
  // says otherwise.
  return internal::CollectFindings(internal::StandardProfile(), text, [](const internal::Rule& r) {
    return (r.where & internal::kPaths) != 0;
  });
}

std::string RedactCredentials(std::string_view text) { return Redact(text, ScanCredentials(text)); }

std::vector<Finding> ScanPathField(std::string_view text) { return ScanCredentials(text); }

std::string RedactPathField(std::string_view text) { return RedactCredentials(text); }

}  // namespace strovia::redact
