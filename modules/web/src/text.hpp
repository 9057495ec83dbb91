// Text cleaning and encoding: HTML fragments to one-line plain text, whitespace folding,
// percent-encoding, and the small UTF-8 helpers the rest of the program shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// Plain one-line text from an HTML fragment: tags dropped, seven entities decoded, whitespace
// folded. Never fails.
[[nodiscard]] std::string clean_html_text(std::string_view html);

// The whitespace-separated words of `text` joined by single spaces; empty for all-whitespace.
[[nodiscard]] std::string one_line(std::string_view text);

// Every byte outside A-Z a-z 0-9 - . _ ~ written as %XX with upper-case hex digits.
[[nodiscard]] std::string percent_encode(std::string_view text);

// `text` without leading and trailing Unicode White_Space.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// The first `max_chars` Unicode scalar values of valid UTF-8 `text` (all of it when shorter),
// and whether anything was cut off.
struct Prefix {
  std::string_view text;
  bool cut;
};
[[nodiscard]] Prefix utf8_prefix(std::string_view text, std::size_t max_chars);

// ASCII-only case folding and comparison; all other bytes compare exactly.
[[nodiscard]] char ascii_lower(char c);
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace web
