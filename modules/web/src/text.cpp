/*
 * Turns fetched bytes into clean UTF-8 text and encodes text for URLs. The strict decoder
 * decode_at returns either one code point or the length of a maximal ill-formed prefix. one_line,
 * trim_whitespace, is_valid_utf8 and to_valid_utf8 all walk their input with it. clean_html_text
 * strips tags byte by byte, decodes seven entities and then folds the result through one_line.
 * percent_encode, utf8_prefix and the ASCII case helpers look only at bytes. No function keeps
 * state between calls: each returns a new string, or for trim_whitespace a view into its argument.
 */
#include "text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace web {
namespace {

// Lies above U+10FFFF, the largest value decode_at can build, so no decoded scalar can be mistaken
// for it.
constexpr char32_t k_invalid = 0xFFFFFFFF;

// Callers advance by len even when cp is k_invalid, and len is at least 1, so every scan over a
// string moves forward and ends.
struct Decoded {
  char32_t cp;      // k_invalid for an ill-formed sequence
  std::size_t len;  // bytes consumed: the sequence, or its maximal ill-formed prefix (at least 1)
};

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes the code point starting at `i`; `i` must be inside `s`.
Decoded decode_at(std::string_view s, std::size_t i) {
  // Bytes below 0x80 are complete ASCII code points of length 1.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // need counts the continuation bytes still to read. lo and hi bound only the first continuation,
  // which is how overlongs after E0 and F0, surrogates after ED and values above U+10FFFF after F4
  // are refused.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // C0, C1 and F5 to FF fall through to the final else and are a one-byte error. For example, C0
  // 80 yields an error of length 1, and then 80 yields another.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;  // excludes the UTF-16 surrogates
    }
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return {k_invalid, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the string consumes the bytes seen so far. E2 82 at the end
    // gives len 2.
    if (i + k >= s.size()) {
      return {k_invalid, k};
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    // A bad continuation is not consumed, so it is decoded afresh. E2 41 gives an error of length
    // 1, then 41 decodes as 'A'.
    if (!in_range(b, lo, hi)) {
      return {k_invalid, k};
    }
    // Later continuations only need the plain 80..BF range.
    lo = 0x80;
    hi = 0xBF;
    // Worked example for E2 82 AC: cp starts at 0x2, becomes 0x82, then (0x82 << 6) | 0x2C =
    // 0x20AC, with len 3.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, need + 1};
}

// Matches the Unicode White_Space set. U+0085 counts only as the decoded pair C2 85, never as a
// lone 0x85 byte.
bool is_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Replaces every non-overlapping occurrence of `from`, scanning left to right, in one pass.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) {
      // No further match: the rest of the text from pos is copied whole.
      out.append(text, pos, std::string::npos);
      return out;
    }
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
}

}  // namespace

std::string clean_html_text(std::string_view html) {
  // '<' and '>' never occur inside a multi-byte UTF-8 sequence, so a byte scan sees exactly the
  // code points a character scan would.
  std::string text;
  text.reserve(html.size());
  // A '>' outside a tag is kept as text. A '<' with no closing '>' drops everything after it.
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      text.push_back(c);
    }
  }
  // Each entity is a separate whole-string pass, starting with &amp;. Because passes do not rescan
  // their own output, "&amp;amp;" ends as "&amp;".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> k_entities = {{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&apos;", "'"},
      {"&nbsp;", " "},
  }};
  for (const auto& [entity, replacement] : k_entities) {
    // The find check skips building a copy for entities that do not occur.
    if (text.find(entity) != std::string::npos) {
      text = replace_all(text, entity, replacement);
    }
  }
  // Folding runs after tag removal and entity decoding, so " <b>A</b>&amp;B\n" becomes " A&B\n"
  // and then "A&B". A &nbsp; turned into a space also folds away.
  return one_line(text);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // gap is set only once a word has been written, so leading whitespace is dropped. The space is
  // written only before the next word, so trailing whitespace leaves nothing.
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.cp != k_invalid && is_whitespace(d.cp)) {
      gap = !out.empty();
    } else {
      if (gap) {
        out.push_back(' ');
        gap = false;
      }
      // Ill-formed bytes count as non-whitespace and are copied unchanged, so the output is valid
      // UTF-8 only if the input was.
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  // Upper-case digits. For example, the two bytes of U+00E9 (C3 A9) become %C3%A9, and a space
  // becomes %20.
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte is the worst case, when every byte is escaped.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(k_hex[b >> 4]);
      out.push_back(k_hex[b & 0x0F]);
    }
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  // The forward scan stops at the first ill-formed or non-whitespace code point.
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (d.cp == k_invalid || !is_whitespace(d.cp)) {
      break;
    }
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes, never below begin, to find the lead byte
    // of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) {
      --start;
    }
    const Decoded d = decode_at(text, start);
    // Trimming stops unless the bytes from start form exactly one sequence ending at end. For
    // example, a trailing E3 80 80 (U+3000) steps back to start 0, decodes with len 3 and is
    // trimmed.
    if (d.cp == k_invalid || start + d.len != end || !is_whitespace(d.cp)) {
      break;
    }
    end = start;
  }
  // The result is a view into `text` and must not outlive it.
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // After one ASCII byte, the code skips whole runs at once.
      ++i;
      // Runs of ASCII, most of a fetched page, are passed over 32 bytes at a time, then eight.
      constexpr std::uint64_t k_high_bits = 0x8080808080808080ULL;
      std::uint64_t words[4];
      // memcpy avoids misaligned reads. A block with any high bit set stops the fast path, and the
      // byte loop resumes at its start.
      while (i + sizeof words <= bytes.size()) {
        std::memcpy(words, bytes.data() + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & k_high_bits) != 0) {
          break;
        }
        i += sizeof words;
      }
      while (i + sizeof words[0] <= bytes.size()) {
        std::memcpy(words, bytes.data() + i, sizeof words[0]);
        if ((words[0] & k_high_bits) != 0) {
          break;
        }
        i += sizeof words[0];
      }
      // Any bytes left after the fast paths are handled one at a time by the top of the loop.
      continue;
    }
    const Decoded d = decode_at(bytes, i);
    // The first ill-formed sequence decides the answer.
    if (d.cp == k_invalid) {
      return false;
    }
    i += d.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.cp == k_invalid) {
      // Each maximal ill-formed prefix becomes one U+FFFD. E2 82 41 gives U+FFFD followed by 'A'.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

Prefix utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  // Counts lead bytes and cuts just before lead byte number max_chars + 1. For "aé b" with max 2,
  // the cut falls at byte 3, giving "aé" with cut true. Exactly max_chars characters returns
  // everything with cut false.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (chars == max_chars) {
        return {text.substr(0, i), true};
      }
      ++chars;
    }
  }
  return {text, false};
}

// Bytes of 0x80 and above are left unchanged, so non-ASCII letters never match across case.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace web
