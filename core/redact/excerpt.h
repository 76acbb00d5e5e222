// Excerpts of a stored text as a reader sees them: a window cut from the
// text, with highlighted spans, and every secret redacted. The decision on
// what is secret is made on the whole stored text, never on the window: a
// window or a highlight marker can cut a secret so that no rule matches the
// part that is left, and that part would then be shown in the clear.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redact.h"

namespace strovia::redact {

// The texts written around a highlighted span.
struct HighlightMarks {
  std::string_view open;
  std::string_view close;
};

// `window` as shown: each byte that lies inside one of `findings` (spans of
// `stored`, as Scan returns them) replaced, run by run, by the finding's
// RedactionMarker, and each span of `highlights` (spans of `window`, sorted,
// disjoint) enclosed in `marks`. A finding that the window cuts is redacted
// for the part the window shows. A highlight never encloses a marker or any
// part of what it replaced: it is closed before the marker and opened again
// after it when it goes on past the secret.
//
// `begins` are the offsets in `stored` at which `window` may lie (normally
// one). When the caller knows the window's content but not which of several
// equal places it came from, it passes them all, and a byte is redacted when
// it is secret at any of them. A begin at which `window` does not lie is
// ignored; with none left and any finding in `stored`, the whole window is
// one marker (of the first finding's rule): it cannot be shown safely.
std::string RedactedExcerpt(std::string_view stored, const std::vector<Finding>& findings,
                            std::string_view window, std::span<const size_t> begins,
                            const std::vector<schema::TextSpan>& highlights, HighlightMarks marks);

}  // namespace strovia::redact
