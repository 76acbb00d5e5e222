#include "core/redact/path_fields.h"

#include <algorithm>
#include <array>

#include "core/redact/rules.h"

namespace strovia::redact {
namespace {

// Rules whose every match is a credential wherever it stands. Chosen by id,
// so a rule added to the scanner later stays out of paths until named here.
constexpr std::array<std::string_view, 15> kCredentialRules = {
    "pem_private_key", "openai_key",        "aws_access_key", "jwt",        "github_token",
    "gitlab_token",    "slack_token",       "slack_webhook",  "stripe_key", "google_api_key",
    "npm_token",       "huggingface_token", "sendgrid_key",   "pypi_token", "url_password",
};

bool IsCredentialRule(std::string_view id) {
  return std::find(kCredentialRules.begin(), kCredentialRules.end(), id) != kCredentialRules.end();
}

// The credential rules' findings in `read`, as spans of the original text.
void ScanRead(const internal::MatchText& read, std::vector<Finding>& found) {
  for (const internal::Rule& rule : internal::StandardProfile().rules) {
    if (!IsCredentialRule(rule.id)) continue;
    for (const auto& [start, end] : internal::FindAll(rule, read.view())) {
      const auto [from, to] = read.normalized() ? read.Original(start, end) : std::pair{start, end};
      found.push_back(
          Finding{std::string(rule.id), std::string(rule.severity),
                  schema::TextSpan{static_cast<int64_t>(from), static_cast<int64_t>(to)}});
    }
  }
}

}  // namespace

std::vector<Finding> ScanPathField(std::string_view text) {
  std::vector<Finding> found;
  // Read as the scanner reads: look-alikes as what they stand for, and the
  // text as written too where they changed it, so no finding of either is lost.
  const internal::MatchText normalized(text);
  ScanRead(normalized, found);
  if (normalized.normalized()) ScanRead(internal::MatchText(text, false), found);
  return MergeFindings(std::move(found));
}

std::string RedactPathField(std::string_view text) { return Redact(text, ScanPathField(text)); }

}  // namespace strovia::redact
