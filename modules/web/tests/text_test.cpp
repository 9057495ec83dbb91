// Text cleaning and encoding, and the UTF-8 helpers.
#include "text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// One input and the exact output expected from the function under test.
struct Case {
  std::string in;
  std::string want;
};

// Every code point of the whitespace set, as UTF-8.
const std::string k_whitespace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Code points near the set, or counted as space elsewhere, that are not whitespace here.
const std::string k_not_whitespace[] = {
    "\x08",          // BACKSPACE
    "\x0E",          // SHIFT OUT
    "\x1C",          // FILE SEPARATOR (whitespace to some libraries)
    "\x1F",          // UNIT SEPARATOR
    "\x7F",          // DELETE
    "\xC2\x84",      // U+0084
    "\xC2\x86",      // U+0086
    "\xC2\xAD",      // SOFT HYPHEN
    "\xE1\xA0\x8E",  // MONGOLIAN VOWEL SEPARATOR (no longer whitespace)
    "\xE2\x80\x8B",  // ZERO WIDTH SPACE
    "\xE2\x80\x8C",  // ZERO WIDTH NON-JOINER
    "\xE2\x80\x8D",  // ZERO WIDTH JOINER
    "\xE2\x80\xA7",  // U+2027
    "\xE2\x80\xAA",  // U+202A
    "\xE2\x81\xA0",  // WORD JOINER
    "\xE2\x81\x9E",  // U+205E
    "\xE3\x80\x81",  // IDEOGRAPHIC COMMA
    "\xEF\xBB\xBF",  // ZERO WIDTH NO-BREAK SPACE
    "\x85",          // a lone byte 0x85 is no U+0085
    "\xA0",          // a lone byte 0xA0 is no U+00A0
};

// Shows bytes as lowercase hex pairs, each followed by a space, so a failing case with invisible
// or invalid bytes is readable in the trace; for example, bytes 0xC2 0xA0 show as "c2 a0 ".
std::string hex(std::string_view s) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first: b >> 4 picks the first digit and b & 0xF the second.
    out += k_digits[b >> 4];
    out += k_digits[b & 0xF];
    out += ' ';
  }
  return out;
}

// ---- one_line ---------------------------------------------------------------------------------

TEST(OneLine, FoldsEveryWhitespaceCodePoint) {
  // Each entry is tried alone, in runs of two and three, and at both ends, so a run of any length
  // must fold to one space and the ends must be trimmed.
  for (const auto& ws : k_whitespace) {
    SCOPED_TRACE(hex(ws));
    EXPECT_EQ(web::one_line("a" + ws + "b"), "a b");
    EXPECT_EQ(web::one_line(ws + ws + "a" + ws + ws + ws + "b" + ws), "a b");
    // Input made only of whitespace collapses to the empty string.
    EXPECT_EQ(web::one_line(ws), "");
  }
}

TEST(OneLine, KeepsCodePointsOutsideTheWhitespaceSet) {
  // Each listed code point must survive untouched in the middle and at the ends; the second check
  // shows that ordinary spaces around it are still trimmed.
  for (const auto& cp : k_not_whitespace) {
    SCOPED_TRACE(hex(cp));
    EXPECT_EQ(web::one_line(cp + "a" + cp + "b" + cp), cp + "a" + cp + "b" + cp);
    EXPECT_EQ(web::one_line(" " + cp + " "), cp);
  }
}

TEST(OneLine, JoinsTheWordsWithSingleSpaces) {
  // one_line works on bytes, not C strings: the s suffix keeps the embedded NUL in the literal,
  // and the NUL is kept in the output. Incomplete multi-byte sequences are left as they are.
  const Case cases[] = {
      {"", ""},
      {"word", "word"},
      {"  lead and trail  ", "lead and trail"},
      {"line\r\nbreak\n\n\ttab", "line break tab"},
      {"\xE3\x80\x80\xE2\x80\x80 \t", ""},
      {"caf\xC3\xA9  na\xC3\xAFve", "caf\xC3\xA9 na\xC3\xAFve"},
      {"a\0b c"s, "a\0b c"s},
      // Bytes that are not UTF-8 are no whitespace and stay where they are.
      {"a \xFF  b\xE3\x80", "a \xFF b\xE3\x80"},
      {"\xE3\x80 x", "\xE3\x80 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(web::one_line(c.in), c.want);
  }
}

// ---- clean_html_text ----------------------------------------------------------------------------

TEST(CleanHtmlText, StripsTagsWithOneFlag) {
  // Everything from a '<' up to the next '>' is dropped, and then whitespace folds as in one_line.
  // A '<' with no '>' after it drops the rest of the input, while a '>' with no '<' before it
  // stays. For example, in "<<b>>x" the part "<<b>" goes and ">x" is left. Script contents are not
  // special; only the tags go.
  const Case cases[] = {
      {"", ""},
      {"  plain \t text\r\n here  ", "plain text here"},
      {"<b>word</b>", "word"},
      {"one<br>two", "onetwo"},
      {"one <br/> two", "one two"},
      {"a < b and c > d", "a d"},
      {"x > y", "x > y"},
      {">>", ">>"},
      {"<<b>>x", ">x"},
      {"a <unclosed tag", "a"},
      {"<", ""},
      {"text<", "text"},
      // Quotes mean nothing: the first '>' ends the tag.
      {"<a title=\"x>y\">link</a>", "y\">link"},
      {"<!-- note -->kept", "kept"},
      {"<script>var a = 1;</script>after", "var a = 1;after"},
      {"<p>caf\xC3\xA9</p>\xE2\x80\x83<i>ok</i>", "caf\xC3\xA9 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(web::clean_html_text(c.in), c.want);
  }
}

TEST(CleanHtmlText, DecodesSevenEntitiesInOrder) {
  // The seven entities are decoded in separate passes with &amp; first, so "&amp;lt;" becomes
  // "&lt;" and then "<". The &amp; pass runs only once, so "&amp;amp;" yields "&amp;". Decoding is
  // case-sensitive and needs the semicolon. &nbsp; becomes a space and folds with its neighbours.
  const Case cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&quot;q&quot; &#39;s&#39; &apos;t&apos;", "\"q\" 's' 't'"},
      {"a&nbsp;b", "a b"},
      {"a&nbsp;&nbsp;&nbsp;b", "a b"},
      {"&nbsp;&nbsp;", ""},
      // Escaped twice: "&amp;" first, so the later passes see what it produced.
      {"&amp;lt;", "<"},
      {"&amp;quot;", "\""},
      {"&amp;nbsp;x", "x"},
      {"&amp;amp;", "&amp;"},
      {"&amp;&amp;", "&&"},
      // An escaped tag is text, not a tag: tags are gone before entities are decoded.
      {"&lt;b&gt;", "<b>"},
      {"<i>&lt;i&gt;</i>", "<i>"},
      // Nothing else is decoded.
      {"&copy; &#169; &#x26; &#60; &eacute;", "&copy; &#169; &#x26; &#60; &eacute;"},
      {"&AMP; &Lt; &NBSP; &amp &nbsp", "&AMP; &Lt; &NBSP; &amp &nbsp"},
      {"&#38;lt;", "&#38;lt;"},
      {"&", "&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(web::clean_html_text(c.in), c.want);
  }
}

// Whitespace-set code points written straight into the text fold to single spaces and are trimmed
// around removed tags; the last check uses a code point outside the set, which stays between its
// letters.
TEST(CleanHtmlText, FoldsLiteralUnicodeWhitespace) {
  EXPECT_EQ(web::clean_html_text("a\xC2\xA0\xC2\xA0"
                                 "b\xE3\x80\x80"
                                 "c"),
            "a b c");
  EXPECT_EQ(web::clean_html_text("\xE3\x80\x80<b>x</b>\xC2\xA0"), "x");
  EXPECT_EQ(web::clean_html_text("a\xE2\x80\x8B"
                                 "b"),
            "a\xE2\x80\x8B"
            "b");
}

// ---- percent_encode
// -------------------------------------------------------------------------------

TEST(PercentEncode, KeepsOnlyTheUnreservedSet) {
  // Every byte outside A-Z, a-z, 0-9 and -._~ becomes %XX in uppercase hex, byte by byte.
  // Multi-byte UTF-8 therefore gives one triplet per byte, and an existing "%20" is encoded again
  // to "%2520".
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"+&/=%?#", "%2B%26%2F%3D%25%3F%23"},
      {"c++ & rust", "c%2B%2B%20%26%20rust"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"a\0b"s, "a%00b"},
      {"\xFF\xFE", "%FF%FE"},
      {"%20", "%2520"},
      {"\n\t", "%0A%09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(web::percent_encode(c.in), c.want);
  }
}

// Covers all 256 single bytes, with the expected value built independently; for example, b = 32
// gives "%20" and b = 0x7E ('~') stays.
TEST(PercentEncode, EveryByteIsKeptOrWrittenAsUpperCaseHex) {
  static constexpr std::string_view k_unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  for (int b = 0; b < 256; ++b) {
    // in holds exactly one byte, even for b = 0, because the count constructor does not stop at
    // NUL.
    const std::string in(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    std::string want;
    // A one-byte needle makes find a membership test on the unreserved characters.
    if (k_unreserved.find(in) != std::string_view::npos) {
      want = in;
    } else {
      static constexpr char k_upper[] = "0123456789ABCDEF";
      // The two hex digits come from the high and low nibble; for example, b = 0xE9 gives "%E9".
      want = {'%', k_upper[b >> 4], k_upper[b & 0xF]};
    }
    EXPECT_EQ(web::percent_encode(in), want);
  }
}

// ---- trim_whitespace
// ------------------------------------------------------------------------------

TEST(TrimWhitespace, RemovesTheWhitespaceSetAtBothEndsOnly) {
  // Members of the set are removed only at the ends; one between "a" and "b" stays as it is, where
  // one_line would fold it.
  for (const auto& ws : k_whitespace) {
    SCOPED_TRACE(hex(ws));
    EXPECT_EQ(web::trim_whitespace(ws + ws + "a" + ws + "b" + ws + ws), "a" + ws + "b");
    EXPECT_EQ(web::trim_whitespace(ws), "");
  }
  // Code points outside the set are kept even at the ends, once the ASCII spaces around them are
  // gone.
  for (const auto& cp : k_not_whitespace) {
    SCOPED_TRACE(hex(cp));
    EXPECT_EQ(web::trim_whitespace(" " + cp + "a" + cp + " "), cp + "a" + cp);
  }
}

TEST(TrimWhitespace, BytesThatAreNotUtf8StopTheTrim) {
  // A set member at an end counts only as a whole, well-formed sequence. A continuation byte with
  // no valid lead before it, or a sequence that is not well-formed, stops the trim and stays. So
  // "a\x80\x80\x80\x85" comes back whole, while a valid trailing member after a stray byte is
  // still removed.
  const Case cases[] = {
      {"", ""},
      {"x\x80\xE2\x80\x80", "x\x80"},
      {"\xE2\xC2\x85", "\xE2"},
      {"a\x80\x80\x80\x85", "a\x80\x80\x80\x85"},
      {"\x80\x80\x80\x80", "\x80\x80\x80\x80"},
      {"\xE3\x80 ", "\xE3\x80"},
      {" \xE3\x80", "\xE3\x80"},
      {"\xF0\x80\x80\x85", "\xF0\x80\x80\x85"},
      {"\xC2\xA0\xC2\xA0", ""},
      {"\xE2\x80\xA8\xF0\x9F\x98\x80\xE2\x80\xA8", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(web::trim_whitespace(c.in), c.want);
  }
}

// ---- is_valid_utf8 and to_valid_utf8
// --------------------------------------------------------------

const std::string k_fffd = "\xEF\xBF\xBD";

// One input with both expectations: whether is_valid_utf8 accepts it, and what to_valid_utf8 turns
// it into. Both tests below share the table.
struct Utf8Case {
  std::string in;
  bool valid;
  std::string repaired;
};

// Valid entries map to themselves. For invalid ones the count of replacement characters is part of
// the contract: bytes that cannot begin any valid sequence get one each, so three such bytes give
// three, while a valid but unfinished start is replaced once as a whole.
const Utf8Case k_utf8_cases[] = {
    {"", true, ""},
    {"abc", true, "abc"},
    {"nul\0inside"s, true, "nul\0inside"s},
    {"\xC3\xA9", true, "\xC3\xA9"},
    {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"\xF0\x9D\x84\x9E", true, "\xF0\x9D\x84\x9E"},
    {"\xC2\x80", true, "\xC2\x80"},                  // U+0080, smallest two-byte
    {"\xE0\xA0\x80", true, "\xE0\xA0\x80"},          // U+0800, smallest three-byte
    {"\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},  // U+10000, smallest four-byte
    {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
    {"\xEE\x80\x80", true, "\xEE\x80\x80"},          // U+E000, just above them
    {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},          // U+FFFF
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
    // Overlong forms.
    {"\xC0\x80", false, k_fffd + k_fffd},
    {"\xC1\xBF", false, k_fffd + k_fffd},
    {"\xE0\x80\xAF", false, k_fffd + k_fffd + k_fffd},
    {"\xE0\x9F\xBF", false, k_fffd + k_fffd + k_fffd},
    {"\xF0\x8F\xBF\xBF", false, k_fffd + k_fffd + k_fffd + k_fffd},
    // Surrogates, lone and paired.
    {"\xED\xA0\x80", false, k_fffd + k_fffd + k_fffd},
    {"\xED\xBF\xBF", false, k_fffd + k_fffd + k_fffd},
    {"\xED\xA0\xBD\xED\xB8\x80", false, k_fffd + k_fffd + k_fffd + k_fffd + k_fffd + k_fffd},
    // Beyond U+10FFFF and bytes that never occur.
    {"\xF4\x90\x80\x80", false, k_fffd + k_fffd + k_fffd + k_fffd},
    {"\xF5\x80\x80\x80", false, k_fffd + k_fffd + k_fffd + k_fffd},
    {"\xF8\x88\x80\x80\x80", false, k_fffd + k_fffd + k_fffd + k_fffd + k_fffd},
    {"\xFE\xFF", false, k_fffd + k_fffd},
    // Stray continuations and truncated sequences (one replacement per maximal prefix).
    {"\x80", false, k_fffd},
    {"a\xBF"
     "b",
     false, "a" + k_fffd + "b"},
    {"\xC3", false, k_fffd},
    {"\xE2\x82", false, k_fffd},
    {"\xF0\x9D\x84", false, k_fffd},
    {"\xE2\x82"
     "a",
     false, k_fffd + "a"},
    {"\xF0\x9D\x84\xC3\xA9", false, k_fffd + "\xC3\xA9"},
    {"key\xFFrest", false, "key" + k_fffd + "rest"},
};

// Only the valid flag is checked here; the repaired text is checked in the next test.
TEST(IsValidUtf8, RejectsOverlongsSurrogatesAndTruncations) {
  for (const auto& c : k_utf8_cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(web::is_valid_utf8(c.in), c.valid);
  }
}

TEST(ToValidUtf8, ReplacesEachIllFormedPartWithOneReplacementCharacter) {
  for (const auto& c : k_utf8_cases) {
    SCOPED_TRACE(hex(c.in));
    const std::string out = web::to_valid_utf8(c.in);
    EXPECT_EQ(out, c.repaired);
    // Repair must yield valid UTF-8, which also checks that k_fffd itself is accepted.
    EXPECT_TRUE(web::is_valid_utf8(out));
  }
}

// ---- utf8_prefix
// ------------------------------------------------------------------------------------

TEST(Utf8Prefix, CountsScalarValuesNotBytes) {
  // cut tells whether anything was left off. It is false when the whole input fits, including when
  // max equals the length, and true when max 0 meets a non-empty input.
  struct PrefixCase {
    std::string in;
    std::size_t max;
    std::string want;
    bool cut;
  };
  // max counts code points, not bytes. With max 3, characters of two, three and four bytes keep
  // all 9 bytes, and cut is set only when a trailing "x" is dropped.
  const PrefixCase cases[] = {
      {"", 0, "", false},
      {"", 3, "", false},
      {"a", 0, "", true},
      {"abc", 2, "ab", true},
      {"abc", 3, "abc", false},
      {"abc", 9, "abc", false},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9Ex", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", false},
      {"\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", 1, "\xF0\x9D\x84\x9E", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in) + " max " + std::to_string(c.max));
    const web::Prefix p = web::utf8_prefix(c.in, c.max);
    EXPECT_EQ(p.text, c.want);
    EXPECT_EQ(p.cut, c.cut);
  }
}

// ---- ASCII case
// ------------------------------------------------------------------------------------

TEST(EqualsIgnoreAsciiCase, FoldsOnlyAsciiLetters) {
  // Two strings and whether they should match when only A-Z and a-z are folded.
  struct EqCase {
    std::string a, b;
    bool equal;
  };
  // Lengths must match and a leading space counts. Folding by setting bit 0x20 on every byte would
  // wrongly make the [ { and @ ` pairs equal.
  const EqCase cases[] = {
      {"", "", true},
      {"Notes", "nOTES", true},
      {"Search_Cache", "search_cache", true},
      {"a", "ab", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // É vs é
      {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 but are no letters
      {"@", "`", false},
      {" notes", "notes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(web::equals_ignore_ascii_case(c.a, c.b), c.equal);
  }
}

}  // namespace
