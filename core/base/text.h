// Text helpers with the system's rules: Unicode white space and case, Go-style
// quoting, UTF-8 repair and cutting, and number layouts that never hit
// undefined behaviour. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovia::base {

// Removes leading and trailing Unicode white space (Go's TrimSpace set).
std::string_view TrimSpace(std::string_view s);
bool IsSpace(char32_t r);

// Simple per-code-point Unicode case mapping; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only lower-casing, for protocol words and hex.
std::string AsciiLower(std::string_view s);

// Simple Unicode case folding equality (Go strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

// Go strconv.Quote: double quotes; \a \b \f \n \r \t \v \\ \"; \xNN for each
// invalid byte; \uXXXX / \UXXXXXXXX for code points that are not printable;
// printable non-ASCII kept as is.
std::string Quote(std::string_view s);
bool IsPrint(char32_t r);

// UTF-8.
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by one U+FFFD (as ranging over a Go string
// does; runs are not merged).
std::string SanitizeUTF8(std::string_view s);
// Decodes one code point at s[i]; returns U+FFFD with width 1 for an invalid
// byte. REQUIRES: i < s.size().
struct Rune {
  char32_t value;
  int width;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
// The longest prefix of s that is at most max_bytes long and does not end in
// the middle of a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);
// The first max_runes code points of s.
std::string_view TruncateRunes(std::string_view s, size_t max_runes);
size_t RuneCount(std::string_view s);

// Splitting and joining.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::vector<std::string_view> Fields(std::string_view s);  // split on Unicode white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Numbers. Parsing never throws and never overflows: out of range, NaN, Inf,
// empty text and trailing garbage are all "no value".
std::optional<int64_t> ParseInt(std::string_view s);    // base 10, optional sign
std::optional<uint64_t> ParseUint(std::string_view s);  // base 10
std::optional<double> ParseFloat(std::string_view s);   // finite values only
// A double to int64 with truncation; nullopt when NaN, Inf or out of range.
std::optional<int64_t> FloatToInt(double d);

// Go's %v for a float64 ('g' with the shortest digits: exponent form when the
// decimal exponent is below -4 or 6 or more, written "1e+06", "1e-07",
// "1.73123456789e+12"; positional otherwise).
std::string FormatFloatG(double d);
// Go's strconv.FormatFloat(d, 'f', -1, 64): shortest positional.
std::string FormatFloatPositional(double d);
// Go's encoding/json float layout: positional from 1e-6 up to 1e21, otherwise
// exponent form with the exponent's leading zero dropped ("1e-7", "1e+21").
std::string FormatFloatJSON(double d);

}  // namespace strovia::base
