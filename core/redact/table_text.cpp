#include "core/redact/table_text.h"

#include <fmt/format.h>

#include <map>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/redact/rules.h"

namespace strovia::redact {
namespace internal {
namespace {

// Fields are separated by a unit separator and rows end with a line feed:
// neither occurs in a pattern, so two tables never read as the same text.
constexpr char kField = '\x1f';

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).push_back('=');
  out.append(value).push_back(kField);
}

void AppendProfile(std::string& out, std::string_view level, const Profile& p,
                   const std::map<const Rule*, size_t>& row_of) {
  out.append("profile ").append(level).push_back(kField);
  std::string order;
  for (const Rule* r : p.rules) order += fmt::format("{},", row_of.at(r));
  AppendField(out, "rules", order);
  AppendField(out, "credential_forms", fmt::format("{}", p.credential_forms));
  AppendField(out, "entropy",
              p.entropy == nullptr ? std::string("none") : fmt::format("{}", row_of.at(p.entropy)));
  AppendField(out, "entropy_threshold", fmt::format("{}", p.entropy_threshold));
  AppendField(out, "entropy_min_run", fmt::format("{}", p.entropy_min_run));
  out.push_back('\n');
}

std::string BuildText() {
  std::string out = "strovia redaction tables\n";
  std::map<const Rule*, size_t> row_of;
  // Checks are code, named here by their first use: which rules share one
  // is part of the table.
  std::map<Accept, size_t> check_of;
  const std::vector<const Rule*>& rules = AllRules();
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = *rules[i];
    row_of.emplace(&r, i);
    out += fmt::format("rule {}", i);
    out.push_back(kField);
    AppendField(out, "id", r.id);
    AppendField(out, "severity", r.severity);
    AppendField(out, "pattern", r.pattern);
    AppendField(out, "group", fmt::format("{}", r.group));
    std::string check = "none";
    if (r.accept != nullptr) {
      auto [it, added] = check_of.emplace(r.accept, check_of.size());
      check = fmt::format("check{}", it->second);
    }
    AppendField(out, "accept", check);
    AppendField(out, "deferred", r.deferred ? "1" : "0");
    AppendField(out, "where", fmt::format("{}", r.where));
    AppendField(out, "strict_only", r.strict_only ? "1" : "0");
    AppendField(out, "needles", r.needles);
    AppendField(out, "again", r.again);
    out.push_back('\n');
  }
  AppendProfile(out, "standard", StandardProfile(), row_of);
  AppendProfile(out, "strict", StrictProfile(), row_of);
  // The checks are code, which no text of the table shows: the golden file
  // pins what they decide over every labelled case, so its digest stands
  // for them (a change to a check's decisions changes the file).
  AppendField(out, "golden", STROVIA_REDACT_GOLDEN_DIGEST);
  out.push_back('\n');
  return out;
}

}  // namespace

std::string_view DecisionTablesText() {
  static const std::string* text = new std::string(BuildText());
  return *text;
}

}  // namespace internal

std::string_view RuleTableVersion() {
  static const std::string* version =
      new std::string(base::HexEncode(base::Sha256(internal::DecisionTablesText())).substr(0, 16));
  return *version;
}

}  // namespace strovia::redact
