// Texts cut from stored messages (chunks, and the symbols, paths and
// commands taken from them) as a reader sees them. What is secret in a piece
// is decided on the whole messages it was cut from: a cut can leave a part of
// a secret that no rule matches on its own (the tail of a PEM block, eleven
// characters of a token), and that part is as secret as the rest.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redact.h"

namespace strovia::redact {

// One text a piece was cut from, with the findings of that whole text (as
// Scan returns them).
struct PieceSource {
  std::string_view text;
  std::span<const Finding> findings;
  // Where to look for the piece in `text` first, when the caller knows
  // about where it was cut (the parts of one text come in order): the first
  // place at or after it that holds the piece is taken as the one. Without
  // it, or when no such place exists, every place counts.
  std::optional<size_t> from;
};

// The findings of `piece` in its own offsets. A piece either lies inside a
// source (a part of a long message) or holds a source's text, trimmed (a
// group of short messages with their headers); each source's findings count
// for its part of the piece, at every place the two meet. A finding the cut
// crosses counts for the part of it the piece holds.
//
// A source that meets the piece nowhere (the two have drifted apart) still
// counts with each secret the piece holds whole, and with the longest end
// of one (at least 4 bytes) that the piece begins or ends with. Nullopt when
// the piece meets none of its sources (the caller then has nothing but the
// piece itself to decide on).
std::optional<std::vector<Finding>> PieceFindings(std::string_view piece,
                                                  std::span<const PieceSource> sources);

// The findings of pieces cut from numbered texts (a session's messages by
// seq), each text scanned once however many pieces it gives. With
// `in_order`, pieces are asked for in the order they were cut, so each part
// of a long text is looked for after the part before.
class PieceSecrets {
 public:
  explicit PieceSecrets(bool in_order = false) : in_order_(in_order) {}

  bool Has(int64_t seq) const { return texts_.contains(seq); }
  // Keeps the first text given a number. A view must outlive this.
  void Add(int64_t seq, std::string text);
  void AddView(int64_t seq, std::string_view text);
  // As AddView, with the text's findings already scanned (by another
  // thread, say): they must be the standard scanner's of `text`.
  void AddScanned(int64_t seq, std::string_view text, std::vector<Finding> findings);
  void Clear() { texts_.clear(); }

  // Merged findings of `piece`, cut from the texts numbered `first` to
  // `last`. Its own text is scanned too: a piece may hold text that none of
  // its texts does (they are gone, or it was written apart from them).
  std::vector<Finding> Of(std::string_view piece, int64_t first, int64_t last);
  // As Of, with the piece's own findings already scanned.
  std::vector<Finding> Of(std::string_view piece, int64_t first, int64_t last,
                          std::vector<Finding> own);

 private:
  struct Text {
    std::string owned;
    std::string_view text;
    std::vector<Finding> findings;
    size_t next_at = 0;  // where the next part of it is looked for first
  };
  std::map<int64_t, Text> texts_;
  bool in_order_;
};

// True when `part` (an element taken from `piece`, such as a symbol) lies
// over a finding of the piece at any place it occurs. A part the piece does
// not hold is decided on its own text.
bool PartTouchesFinding(std::string_view piece, std::span<const Finding> findings,
                        std::string_view part);

// `part` (taken from `piece`) with the bytes that are secret at any place
// it occurs in `piece` replaced by markers. A part the piece does not hold
// is redacted on its own text.
std::string RedactPart(std::string_view piece, const std::vector<Finding>& findings,
                       std::string_view part);

// Findings as stored beside a piece: one line "start end severity rule_id"
// each. Decoding gives nullopt when a line does not read.
std::string EncodeFindings(std::span<const Finding> findings);
std::optional<std::vector<Finding>> DecodeFindings(std::string_view text);

}  // namespace strovia::redact
