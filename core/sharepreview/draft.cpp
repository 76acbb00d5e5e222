// Draft edits: the user's own exclusions and selections, applied to the
// redacted message views before anything is shown or published.
#include <algorithm>

#include "core/base/text.h"
#include "core/sharepreview/internal.h"

namespace strovia::sharepreview::internal {
namespace {

constexpr std::string_view kManualMarker = "[REDACTED:manual]";

base::Error NotInRange() {
  return base::NewError("share draft message is not in the selected range");
}
base::Error EmptySelection() { return base::NewError("share draft selection must be non-empty"); }

}  // namespace

// Converts an offset counted in UTF-16 units to a byte offset in UTF-8 text. A character above
// 0xFFFF counts as two units, so in "a😀b" offset 1 gives byte 1, offset 3 gives byte 5, and offset
// 2 fails because it falls inside the emoji.
base::Result<size_t> Utf16OffsetToByte(std::string_view text, int64_t offset) {
  if (offset < 0) return base::Fail(base::NewError("share draft selection offset is invalid"));
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    if (offset == units) return i;
    const base::Rune r = base::DecodeRune(text, i);
    const int64_t width = r.value > 0xFFFF ? 2 : 1;
    if (offset < units + width) {
      return base::Fail(base::NewError("share draft selection splits a character"));
    }
    units += width;
    i += static_cast<size_t>(r.width);
  }
  // The offset just past the last character is valid, so a selection can reach the end of the
  // text.
  if (offset == units) return text.size();
  return base::Fail(base::NewError("share draft selection offset is out of bounds"));
}

// The end is exclusive: 6 to 11 of "hello world" gives "hello [REDACTED:manual]". Both offsets
// refer to the text as passed in, before the marker is added.
base::Result<std::string> RedactSelection(std::string_view text, int64_t start, int64_t end) {
  const size_t from = TRY(Utf16OffsetToByte(text, start));
  const size_t to = TRY(Utf16OffsetToByte(text, end));
  if (from >= to) return base::Fail(EmptySelection());
  std::string out;
  out.reserve(text.size() - (to - from) + kManualMarker.size());
  out.append(text.substr(0, from));
  out.append(kManualMarker);
  out.append(text.substr(to));
  return out;
}

// Edits apply in order, each to the outcome of those before it. After 0 to 5 of "hello world" is
// redacted, "world" starts at 18, because the marker is 17 long. An edit to a message already
// excluded fails as not in range. The first bad edit fails the whole call.
base::Result<Drafted> ApplyDraftEdits(std::vector<MessageView> views,
                                      const std::vector<DraftEdit>& edits) {
  Drafted out{.views = std::move(views), .excluded = {}};
  for (const DraftEdit& edit : edits) {
    const std::string_view id = base::TrimSpace(edit.MessageID);
    if (id.empty()) return base::Fail(base::NewError("share draft message id is required"));
    auto view = std::find_if(out.views.begin(), out.views.end(),
                             [&](const MessageView& v) { return v.ID == id; });
    if (edit.Action == kExcludeMessage) {
      if (view == out.views.end()) return base::Fail(NotInRange());
      // The id is recorded before the erase, which invalidates the iterator.
      out.excluded.insert(view->CanonicalID.empty() ? view->ID : view->CanonicalID);
      out.views.erase(view);
    } else if (edit.Action == kRedactSelection) {
      if (view == out.views.end()) return base::Fail(NotInRange());
      if (edit.Start < 0 || edit.Start >= edit.End) return base::Fail(EmptySelection());
      view->Text = TRY(RedactSelection(view->Text, edit.Start, edit.End));
    } else {
      return base::Fail(base::NewError("unknown share draft action"));
    }
  }
  return out;
}

// Drops whole chunks that cover an excluded message, since their text may include it. The messages
// passed in must still contain the excluded ones, because their sequence numbers are looked up
// there.
std::vector<schema::Chunk> FilterChunksForExcludedMessages(std::vector<schema::Chunk> chunks,
                                                           const std::vector<schema::Message>& kept,
                                                           const std::set<std::string>& excluded) {
  if (excluded.empty()) return chunks;
  std::set<int64_t> seqs;
  for (const schema::Message& m : kept) {
    if (excluded.contains(m.ID)) seqs.insert(m.Seq);
  }
  std::erase_if(chunks, [&](const schema::Chunk& c) {
    // Finds the first excluded number at or after the chunk's start; both ends are inclusive. With
    // 5 excluded, chunk 3 to 6 goes, while 1 to 4 and 6 to 9 stay.
    auto it = seqs.lower_bound(c.MsgStart);
    return it != seqs.end() && *it <= c.MsgEnd;
  });
  return chunks;
}

}  // namespace strovia::sharepreview::internal
