/*
 * Reads text such as "5-9" into an applied range, checking the form first, then the start, the end
 * and their order, so the first problem met decides the error.
 */
#include <optional>

#include "core/base/text.h"
#include "core/sharepreview/sharepreview.h"

namespace strovia::sharepreview {
namespace {

// Text that is no number and a negative number both give nullopt, so each caller needs just one
// error for the two.
std::optional<int64_t> NonNegative(std::string_view piece) {
  std::optional<int64_t> v = base::ParseInt(base::TrimSpace(piece));
  if (!v || *v < 0) return std::nullopt;
  return v;
}

}  // namespace

base::Result<MessageRange> ParseMessageRange(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return MessageRange{};
  const std::vector<std::string_view> pieces = base::Split(text, "-");
  if (pieces.size() != 2) return base::Fail(base::NewError("range must be start-end"));
  std::optional<int64_t> start = NonNegative(pieces[0]);
  if (!start) return base::Fail(base::NewError("range start must be a non-negative integer"));
  std::optional<int64_t> end = NonNegative(pieces[1]);
  if (!end) return base::Fail(base::NewError("range end must be a non-negative integer"));
  if (*end < *start) {
    return base::Fail(base::NewError("range end must be greater than or equal to start"));
  }
  return MessageRange{.Start = *start, .End = *end, .Applied = true};
}

}  // namespace strovia::sharepreview
