// The properties every fuzz target checks, shared by the libFuzzer targets and by the unit test
// that replays the seed corpora and the kept findings. Each check takes the raw input and returns
// an empty text when every property holds, or a description of the first one that failed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brave.hpp"
#include "cli.hpp"
#include "joplin.hpp"
#include "net.hpp"
#include "text.hpp"

namespace fuzzcheck {

// ---- an independent UTF-8 reading, so the checks do not trust the code they check -------------

struct CodePoint {
  std::uint32_t value;  // 0xFFFFFFFF for a byte that starts no well-formed sequence
  // Bytes consumed: 1 for ASCII and for every ill-formed position, otherwise the full sequence
  // length (2 to 4), so callers always advance.
  std::size_t len;
};

// Decodes the sequence that starts at s[i], which must be inside the string. The lead byte's mask
// sets how many continuation bytes follow and the smallest code point that length may hold.
// Overlong forms, values above U+10FFFF and surrogates all read as ill-formed. For example, C0 80
// builds 0, which is under the 0x80 minimum for two bytes, so it is rejected.
inline CodePoint next_code_point(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  const std::uint32_t b0 = b(i);
  std::size_t need = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    return {b0, 1};
  }
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFFFFFF, 1};
  }
  // The last continuation byte sits at i + need, so that index must be inside the string; a
  // sequence cut off at the end is ill-formed.
  if (i + need >= s.size()) {
    return {0xFFFFFFFF, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      return {0xFFFFFFFF, 1};
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0xFFFFFFFF, 1};
  }
  return {cp, need + 1};
}

// Walks s one code point at a time and stops at the first ill-formed position; an empty text is
// valid.
inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint c = next_code_point(s, i);
    if (c.value == 0xFFFFFFFF) {
      return false;
    }
    i += c.len;
  }
  return true;
}

// The Unicode White_Space set.
inline bool white_space(std::uint32_t cp) {
  static constexpr std::uint32_t k_set[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                            0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                            0x3000};
  // A linear search over the 25 listed code points; 0xFFFFFFFF never matches, so ill-formed bytes
  // are never White_Space.
  return std::find(std::begin(k_set), std::end(k_set), cp) != std::end(k_set);
}

// Ill-formed bytes come out as 0xFFFFFFFF, one entry per byte, so every position that was read has
// an entry.
inline std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint c = next_code_point(s, i);
    out.push_back(c.value);
    i += c.len;
  }
  return out;
}

// `s` without any White_Space code point (valid UTF-8 only).
inline std::string without_white_space(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint c = next_code_point(s, i);
    // Keeps each code point's original bytes, so the result is a byte-for-byte subsequence of s.
    if (!white_space(c.value)) {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// The shape one_line promises: no White_Space but U+0020, none at either end, no two in a row.
inline std::string folded_problem(std::string_view s, std::string_view name) {
  // Works on code points, so multi-byte spaces such as U+00A0 are caught. Any White_Space other
  // than U+0020 fails at once. A U+0020 fails when it is first, last or followed by another space;
  // for example, "a  b" fails at its first space.
  const std::vector<std::uint32_t> cps = code_points(s);
  for (std::size_t k = 0; k < cps.size(); ++k) {
    if (!white_space(cps[k])) {
      continue;
    }
    if (cps[k] != 0x20) {
      return std::string(name) + ": White_Space other than U+0020 in the output";
    }
    if (k == 0 || k + 1 == cps.size()) {
      return std::string(name) + ": space at an end of the output";
    }
    if (cps[k + 1] == 0x20) {
      return std::string(name) + ": two spaces in a row in the output";
    }
  }
  return {};
}

// True for an empty text; otherwise neither the first nor the last code point may be White_Space.
inline bool trimmed(std::string_view s) {
  const std::vector<std::uint32_t> cps = code_points(s);
  return cps.empty() || (!white_space(cps.front()) && !white_space(cps.back()));
}

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

inline bool contains_ignore_ascii_case(std::string_view hay, std::string_view needle) {
  // Only ASCII A-Z are folded, so bytes outside that range must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != hay.end();
}

// ---- parse_cli ----------------------------------------------------------------------------------

// The input split at NUL bytes is the argument vector.
inline std::string check_cli(std::string_view data) {
  std::vector<std::string> args;
  std::size_t start = 0;
  // An empty input gives one empty argument, and a trailing NUL adds a final empty one ("a\0"
  // gives "a" and ""). Splitting stops once 64 arguments are held, and the rest of the input is
  // ignored.
  for (std::size_t i = 0; i <= data.size() && args.size() < 64; ++i) {
    if (i == data.size() || data[i] == '\0') {
      args.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  const auto parsed = web::parse_cli(args);
  // A rejected command line passes as long as its usage message is usable.
  if (!parsed) {
    const std::string& m = parsed.error().message;
    // An unknown flag is quoted whole, line breaks and all, so only these two hold.
    if (m.empty() || !valid_utf8(m)) {
      return "usage error message is empty or not UTF-8";
    }
    return {};
  }
  // An accepted command line must carry a timeout between 1 and 600 seconds, and every argument
  // must be UTF-8.
  if (parsed->timeout_secs < 1 || parsed->timeout_secs > 600) {
    return "timeout outside 1-600";
  }
  const bool all_valid = std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return valid_utf8(a);
  });
  if (!all_valid) {
    return "an argument that is not UTF-8 was accepted";
  }
  // Proves that a value was taken verbatim from one whole argument rather than assembled from
  // pieces.
  const auto is_arg = [&](std::string_view s) {
    return std::find(args.begin(), args.end(), s) != args.end();
  };
  // Queries and questions are only required to be non-empty and trimmed, not to equal a single
  // argument.
  const auto text_ok = [](const std::string& t) { return !t.empty() && trimmed(t); };
  const web::Command& c = parsed->command;
  if (const auto* s = std::get_if<web::Command::Search>(&c.v)) {
    if (!text_ok(s->query) || s->count < 1 || s->count > 20) {
      return "search query empty or untrimmed, or count outside 1-20";
    }
  } else if (const auto* a = std::get_if<web::Command::Ask>(&c.v)) {
    if (!text_ok(a->question)) {
      return "ask question empty or untrimmed";
    }
  } else if (const auto* x = std::get_if<web::Command::Context>(&c.v)) {
    if (!text_ok(x->query) || x->count < 1 || x->count > 20) {
      return "context query empty or untrimmed, or count outside 1-20";
    }
  } else if (const auto* p = std::get_if<web::Command::Clip>(&c.v)) {
    // Both the URL and the notebook, when there is one, must equal one argument exactly.
    if (!is_arg(p->url) || (p->notebook && !is_arg(*p->notebook))) {
      return "clip url or notebook is not one of the arguments";
    }
  } else if (std::holds_alternative<web::Command::Describe>(c.v)) {
    if (!is_arg("--describe")) {
      return "describe without --describe";
    }
  } else if (!is_arg("--help") && !is_arg("-h") && !is_arg("help")) {
    return "help without --help, -h or help";
  }
  return {};
}

// ---- clean_html_text, one_line, percent_encode ---------------------------------------------------

inline bool unreserved(unsigned char c) {
  // These are the only bytes that percent_encode's output may carry unescaped.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Lower-case hex digits give -1, so any escape written in lower case fails the check.
inline int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes the output on its own terms. Each byte must be unreserved or part of a %XX escape of a
// byte that is not unreserved, and the decoded bytes must equal the input. For example, "a b" must
// become "a%20b", while "a%2Db" fails because '-' needs no escape.
inline std::string check_percent_encode(std::string_view in) {
  const std::string out = web::percent_encode(in);
  std::string decoded;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (unreserved(c)) {
      decoded.push_back(out[i]);
      continue;
    }
    // A % needs two more bytes after it, so it must sit at least three bytes from the end.
    if (c != '%' || i + 2 >= out.size()) {
      return "percent_encode: a byte that is neither unreserved nor a %XX escape";
    }
    const int hi = upper_hex_value(out[i + 1]);
    const int lo = upper_hex_value(out[i + 2]);
    if (hi < 0 || lo < 0) {
      return "percent_encode: % not followed by two upper-case hex digits";
    }
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    if (unreserved(byte)) {
      return "percent_encode: an unreserved byte was escaped";
    }
    decoded.push_back(static_cast<char>(byte));
    // Skips the two hex digits; the loop's ++i then steps past the %.
    i += 2;
  }
  if (decoded != in) {
    return "percent_encode: the output does not decode back to the input";
  }
  return {};
}

inline std::string check_one_line(std::string_view in) {
  const std::string out = web::one_line(in);
  // Ill-formed input is checked for ASCII spacing only, because its stray bytes cannot be judged
  // as White_Space.
  if (!valid_utf8(in)) {
    // Ill-formed bytes are no White_Space; only the ASCII shape can be checked independently.
    if (contains(out, "  ") || (!out.empty() && (out.front() == ' ' || out.back() == ' '))) {
      return "one_line: stray spaces around ill-formed input";
    }
    return {};
  }
  if (!valid_utf8(out)) {
    return "one_line: output is not UTF-8";
  }
  if (auto p = folded_problem(out, "one_line"); !p.empty()) {
    return p;
  }
  // Compares both texts with all White_Space removed, so only spacing may differ; " a\tb " and "a
  // b" both reduce to "ab".
  if (without_white_space(out) != without_white_space(in)) {
    return "one_line: the words changed";
  }
  // Folding text that is already folded must leave it unchanged.
  if (web::one_line(out) != out) {
    return "one_line: not idempotent";
  }
  return {};
}

inline std::string check_clean_html_text(std::string_view in) {
  const std::string out = web::clean_html_text(in);
  // Ill-formed input is only run, not checked.
  if (!valid_utf8(in)) {
    return {};
  }
  if (!valid_utf8(out)) {
    return "clean_html_text: output is not UTF-8";
  }
  if (auto p = folded_problem(out, "clean_html_text"); !p.empty()) {
    return p;
  }
  // Cleaning may only remove or shorten, never grow the text.
  if (out.size() > in.size()) {
    return "clean_html_text: output longer than input";
  }
  // Input with no '<', '>' or '&' holds no tags or entities, so cleaning must amount to one_line
  // alone.
  if (in.find_first_of("<>&") == std::string_view::npos && out != web::one_line(in)) {
    return "clean_html_text: text without markup changed beyond folding";
  }
  return {};
}

inline std::string check_text(std::string_view data) {
  // Runs the three text checks on the same input and returns the first failure.
  for (auto* check : {&check_percent_encode, &check_one_line, &check_clean_html_text}) {
    if (auto p = check(data); !p.empty()) {
      return p;
    }
  }
  return {};
}

// ---- reply parsers and renderers -------------------------------------------------------------------

inline std::optional<web::Json> parse_back(const std::string& text) {
  // Any parser exception becomes nullopt, so output that does not parse is reported as a failure
  // rather than a crash.
  try {
    return web::Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline bool is_string_equal(const web::Json& j, std::string_view key, std::string_view want) {
  const auto it = j.find(key);
  // False when the key is missing or holds a non-string, so a mistyped member fails the
  // comparison.
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The rendered JSON: compact, one line, and written again byte for byte the same.
inline std::string compact_problem(const std::string& out, const web::Json& doc,
                                   std::string_view name) {
  // Dumping the parsed document again must give the same bytes. This also rules out
  // pretty-printing and any newline.
  if (web::to_compact_json(doc) != out || contains(out, "\n")) {
    return std::string(name) + ": output is not the compact form of what it parses to";
  }
  return {};
}

inline std::string check_search_render(std::string_view query, unsigned count,
                                       const std::vector<web::SearchResult>& rs) {
  const std::string out = web::render_search_json(query, count, rs);
  const auto doc = parse_back(out);
  if (!doc || !doc->is_object()) {
    return "render_search_json: output does not parse back";
  }
  if (auto p = compact_problem(out, *doc, "render_search_json"); !p.empty()) {
    return p;
  }
  const auto results = doc->find("results");
  if (!is_string_equal(*doc, "query", query) || !doc->contains("count") ||
      (*doc)["count"] != count || results == doc->end() || !results->is_array() ||
      results->size() != rs.size()) {
    return "render_search_json: query, count or results changed";
  }
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const web::Json& r = (*results)[i];
    // An absent age must leave the key out entirely, rather than writing null or an empty string.
    const bool age_ok = rs[i].age ? is_string_equal(r, "age", *rs[i].age) : !r.contains("age");
    if (!is_string_equal(r, "title", rs[i].title) || !is_string_equal(r, "url", rs[i].url) ||
        !is_string_equal(r, "description", rs[i].description) || !age_ok) {
      return "render_search_json: a result changed";
    }
  }
  const std::string text = web::render_search_text(rs);
  // A URL holding a newline would add lines, so the line count is tested only when no URL holds a
  // tab or newline. Titles and descriptions already pass through one_line.
  const bool plain_urls = std::none_of(rs.begin(), rs.end(), [](const web::SearchResult& r) {
    return r.url.find_first_of("\t\n") != std::string::npos;
  });
  if (plain_urls && !rs.empty() &&
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1 != rs.size()) {
    return "render_search_text: not one line per result";
  }
  return {};
}

inline std::string check_context_render(std::string_view query,
                                        const std::vector<web::ContextSource>& ss) {
  const std::string out = web::render_context_json(query, ss);
  const auto doc = parse_back(out);
  if (!doc || !doc->is_object()) {
    return "render_context_json: output does not parse back";
  }
  if (auto p = compact_problem(out, *doc, "render_context_json"); !p.empty()) {
    return p;
  }
  const auto sources = doc->find("sources");
  if (!is_string_equal(*doc, "query", query) || sources == doc->end() || !sources->is_array() ||
      sources->size() != ss.size()) {
    return "render_context_json: query or sources changed";
  }
  for (std::size_t i = 0; i < ss.size(); ++i) {
    const web::Json& s = (*sources)[i];
    const bool title_ok =
        ss[i].title ? is_string_equal(s, "title", *ss[i].title) : !s.contains("title");
    if (!is_string_equal(s, "url", ss[i].url) || !is_string_equal(s, "content", ss[i].content) ||
        !title_ok) {
      return "render_context_json: a source changed";
    }
  }
  const std::string text = web::render_context_text(ss);
  // Content goes through one_line, so only a URL can bring in extra newlines.
  const bool plain_urls = std::none_of(ss.begin(), ss.end(), [](const web::ContextSource& s) {
    return s.url.find('\n') != std::string::npos;
  });
  if (plain_urls && !ss.empty() &&
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1 != ss.size()) {
    return "render_context_text: not one line per source";
  }
  return {};
}

inline std::string check_answer_render(std::string_view question, const web::Answer& a) {
  const std::string out = web::render_answer_json(question, a);
  const auto doc = parse_back(out);
  if (!doc || !doc->is_object()) {
    return "render_answer_json: output does not parse back";
  }
  if (auto p = compact_problem(out, *doc, "render_answer_json"); !p.empty()) {
    return p;
  }
  const auto cites = doc->find("citations");
  if (!is_string_equal(*doc, "question", question) || !is_string_equal(*doc, "answer", a.text) ||
      cites == doc->end() || !cites->is_array() || cites->size() != a.citations.size()) {
    return "render_answer_json: question, answer or citations changed";
  }
  for (std::size_t i = 0; i < a.citations.size(); ++i) {
    if (!(*cites)[i].is_string() || (*cites)[i] != a.citations[i]) {
      return "render_answer_json: a citation changed";
    }
  }
  // Numbered citations follow the answer text, so the text alone must be a prefix of the output.
  if (!web::render_answer_text(a).starts_with(a.text)) {
    return "render_answer_text: does not start with the answer";
  }
  return {};
}

inline std::string check_clip_render(const web::Clip& clip) {
  const std::string out = web::render_clip_json(clip);
  const auto doc = parse_back(out);
  if (!doc || !doc->is_object()) {
    return "render_clip_json: output does not parse back";
  }
  if (auto p = compact_problem(out, *doc, "render_clip_json"); !p.empty()) {
    return p;
  }
  const auto nb = doc->find("notebook");
  // The notebook key must always be present: a string equal to the clip's notebook, or null when
  // there is none.
  const bool nb_ok = nb != doc->end() && (clip.notebook ? nb->is_string() && *nb == *clip.notebook
                                                        : nb->is_null());
  if (!is_string_equal(*doc, "note_id", clip.note_id) || !is_string_equal(*doc, "url", clip.url) ||
      !is_string_equal(*doc, "title", clip.title) || !nb_ok) {
    return "render_clip_json: a field changed";
  }
  return {};
}

inline std::string string_member(const web::Json& j, std::string_view key) {
  // Gives an empty string unless j is an object whose member is a string.
  if (j.is_object()) {
    const auto it = j.find(key);
    if (it != j.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return {};
}

// The input is a reply body; the first line of it (made valid UTF-8) doubles as the query.
inline std::string check_replies(std::string_view data) {
  // The query is at most the first 24 bytes of the first line. With no newline, find returns npos
  // and min picks 24.
  const std::string query = web::to_valid_utf8(data.substr(0, std::min<std::size_t>(data.find('\n'), 24)));
  // Input that does not decode must fail with the fixed decode prefix, and nothing more can be
  // checked.
  const auto reply = web::decode_json("brave search", data, {});
  if (!reply) {
    const std::string m = reply.error().message();
    if (!m.starts_with("could not decode brave search response: ")) {
      return "decode_json: unexpected message";
    }
    return {};
  }
  // Each parser may reject the reply, but only with its exact fixed message.
  const auto decode_message = [](const web::WebError& e, std::string_view want) {
    return e.message() == want ? std::string()
                               : "parser error message differs: " + e.message();
  };
  // Parsed titles must already be folded. The render check uses a fixed count of 7, because the
  // count is only echoed back.
  if (auto rs = web::parse_web_results(*reply)) {
    for (const auto& r : *rs) {
      if (auto p = folded_problem(r.title, "result title"); !p.empty()) {
        return p;
      }
    }
    if (auto p = check_search_render(query, 7, *rs); !p.empty()) {
      return p;
    }
  } else if (auto p = decode_message(rs.error(),
                                     "could not decode brave search response: no web.results "
                                     "array in response");
             !p.empty()) {
    return p;
  }
  if (auto ss = web::parse_context_sources(*reply)) {
    if (auto p = check_context_render(query, *ss); !p.empty()) {
      return p;
    }
  } else if (auto p = decode_message(ss.error(),
                                     "could not decode brave context response: no "
                                     "results/sources/context array in response");
             !p.empty()) {
    return p;
  }
  if (auto a = web::parse_answer(*reply)) {
    if (auto p = check_answer_render(query, *a); !p.empty()) {
      return p;
    }
  } else if (auto p = decode_message(a.error(),
                                     "could not decode brave ask response: no "
                                     "choices[0].message.content in response");
             !p.empty()) {
    return p;
  }
  // The clip takes the reply's id and url members. The notebook is set only when the key exists,
  // and is empty when it is not a string, so both notebook forms get rendered.
  web::Clip clip{string_member(*reply, "id"), string_member(*reply, "url"), query, std::nullopt};
  if (reply->is_object() && reply->contains("notebook")) {
    clip.notebook = string_member(*reply, "notebook");
  }
  return check_clip_render(clip);
}

// ---- page title and file: neutralising ---------------------------------------------------------

inline bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Checks title extraction and file: neutralising on the same page text. A title must be non-empty,
// must come from a page holding both tags, and must be folded UTF-8 when the page is UTF-8.
inline std::string check_page(std::string_view page) {
  const auto title = web::extract_page_title(page);
  if (title) {
    if (title->empty()) {
      return "extract_page_title: empty title";
    }
    if (!contains_ignore_ascii_case(page, "<title") || !contains_ignore_ascii_case(page, "</title")) {
      return "extract_page_title: a title without both tags";
    }
    // Title shape is judged only for valid pages, since ill-formed bytes cannot be classed as
    // White_Space.
    if (valid_utf8(page)) {
      if (!valid_utf8(*title)) {
        return "extract_page_title: title is not UTF-8";
      }
      if (auto p = folded_problem(*title, "extract_page_title"); !p.empty()) {
        return p;
      }
    }
  }

  constexpr std::string_view k_zwsp = "\xE2\x80\x8B";
  const std::string out = web::neutralize_file_urls(std::string(page));
  // Only zero-width spaces were inserted: walk both texts side by side.
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t inserted = 0;
  // A greedy side-by-side walk: equal bytes advance both texts, otherwise out must hold U+200B at
  // j; any other difference fails.
  while (j < out.size()) {
    if (i < page.size() && out[j] == page[i]) {
      ++i;
      ++j;
    } else if (std::string_view(out).substr(j, 3) == k_zwsp) {
      j += 3;
      ++inserted;
    } else {
      return "neutralize_file_urls: changed something besides inserting U+200B";
    }
  }
  // The walk must also have used every byte of the page.
  if (i != page.size()) {
    return "neutralize_file_urls: dropped bytes";
  }
  if (web::neutralize_file_urls(out) != out) {
    return "neutralize_file_urls: a second pass still finds a file: spelling";
  }
  // No literal "file:" that could start a URL survives, in any letter case.
  for (std::size_t at = 0; at + 5 <= out.size(); ++at) {
    // A match preceded by a scheme character, as in "xfile:", is part of another scheme name and
    // is allowed.
    if ((at == 0 || !scheme_char(out[at - 1])) &&
        contains_ignore_ascii_case(std::string_view(out).substr(at, 5), "file:")) {
      return "neutralize_file_urls: a literal file: is left";
    }
  }
  // With nothing inserted, the walk has already matched every byte, so the output must equal the
  // page.
  if (inserted == 0 && out != page) {
    return "neutralize_file_urls: changed a page with nothing to neutralise";
  }
  return {};
}

// ---- check_response, decode_json and scrub --------------------------------------------------------

// Fixed texts of the error messages. A secret inside one of them would show through the fixed
// text itself, not through a leak, so such secrets are not tried.
inline bool inside_fixed_text(std::string_view secret) {
  static constexpr std::string_view k_fixed[] = {
      "network failure talking to : (deadline was --timeout; retry or raise it)",
      "brave search brave context brave ask page fetch joplin returned HTTP : ",
      "could not decode response: stream did not contain valid UTF-8 127.0.0.1:41184"};
  return std::any_of(std::begin(k_fixed), std::end(k_fixed),
                     [&](std::string_view f) { return contains(f, secret); });
}

// Layout: byte 0 picks the secret's length (16-47), the next bytes spell it in [A-Za-z0-9_-]
// like real keys and tokens; then two status bytes, a byte picking the URL shape and the reply
// kind, and the rest is the body or failure text, in which 0x01 stands for the secret, 0x02 for
// its first half and 0x03 for its second half.
inline std::string check_response_secrets(std::string_view data) {
  static constexpr std::string_view k_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  if (data.size() < 4) {
    return {};
  }
  // For example, a first byte of 37 gives 16 + 37 % 32 = 21 characters.
  const std::size_t len = 16 + static_cast<unsigned char>(data[0]) % 32;
  // The input must hold the length byte, every secret byte and the three control bytes.
  if (data.size() < 1 + len + 3) {
    return {};
  }
  std::string secret;
  for (std::size_t k = 0; k < len; ++k) {
    secret.push_back(k_alphabet[static_cast<unsigned char>(data[1 + k]) % 64]);
  }
  // A secret found inside a fixed message could appear in an error without leaking, so such inputs
  // are skipped.
  if (inside_fixed_text(secret)) {
    return {};
  }
  std::size_t at = 1 + len;
  // The status spans 0 to 1020 (255 * 3 + 255), which covers 2xx as well as codes outside it.
  const auto status = static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) * 3 +
                                                 static_cast<unsigned char>(data[at + 1]));
  // One byte makes three choices: shape % 5 picks the URL, (shape / 5) % 5 the label, and (shape /
  // 25) % 2 failure or response. For example, 57 gives URL 2, "brave context" and a response.
  const auto shape = static_cast<unsigned char>(data[at + 2]);
  at += 3;
  std::string body;
  // The markers place the whole secret, or either half of it, anywhere in the body.
  for (const char c : data.substr(at)) {
    if (c == '\x01') {
      body += secret;
    } else if (c == '\x02') {
      body += secret.substr(0, len / 2);
    } else if (c == '\x03') {
      body += secret.substr(len / 2);
    } else {
      body.push_back(c);
    }
  }
  static const std::string k_urls[] = {
      "http://127.0.0.1:41184/notes?token=", "https://example.invalid/page?key=",
      "example.invalid/", "http://127.0.0.1:41184//folders?token=",
      "http://a.invalid/x://b.invalid/?t="};
  // The secret sits inside the URL as well as possibly in the body, so both routes into an error
  // message are exercised.
  const std::string url = k_urls[shape % 5] + secret + "&page=1";
  const web::Secrets secrets{secret};
  static constexpr std::string_view k_labels[] = {"brave search", "brave context", "brave ask",
                                                  "page fetch", "joplin"};
  const std::string_view what = k_labels[(shape / 5) % 5];
  const bool failure = (shape / 25) % 2 == 1;

  const web::TransportReply reply =
      failure ? web::TransportReply::failure(body) : web::TransportReply::response(status, body);
  auto checked = web::check_response(what, url, reply, secrets);
  if (checked) {
    // Success is allowed only for a 2xx response, and the body must come back unchanged.
    if (failure || status < 200 || status > 299 || *checked != body) {
      return "check_response: success for a failure, or the body changed";
    }
    auto decoded = web::decode_json(what, *checked, secrets);
    if (!decoded && contains(decoded.error().message(), secret)) {
      return "decode_json: the secret is in the error";
    }
  } else {
    const std::string m = checked.error().message();
    if (contains(m, secret)) {
      return "check_response: the secret is in the error";
    }
    if (valid_utf8(body) && !valid_utf8(m)) {
      return "check_response: the error is not UTF-8";
    }
    const auto* h = std::get_if<web::WebError::Http>(&checked.error().v);
    if (h != nullptr && valid_utf8(body)) {
      // An HTTP error's detail may hold at most 2000 code points plus the one ellipsis.
      if (code_points(h->detail).size() > 2001) {
        return "check_response: detail longer than 2000 characters and the ellipsis";
      }
    }
  }
  const std::string scrubbed = web::scrub(body, secrets);
  // scrub must remove every occurrence of the secret and leave text without it untouched.
  if (contains(scrubbed, secret) || (!contains(body, secret) && scrubbed != body)) {
    return "scrub: secret left, or a text without it changed";
  }
  return {};
}

// ---- the Joplin client on arbitrary replies -------------------------------------------------------

// Answers every request with the same 200 reply and counts the requests.
class EchoTransport final : public web::Transport {
 public:
  explicit EchoTransport(std::string body) : m_body(std::move(body)) {}
  web::TransportReply get(std::string_view, const web::Headers&) override {
    // Counts GET and POST requests together in the same counter.
    ++m_requests;
    return web::TransportReply::response(200, m_body);
  }
  web::TransportReply post_json(std::string_view, const web::Headers&, const web::Json&) override {
    ++m_requests;
    return web::TransportReply::response(200, m_body);
  }
  [[nodiscard]] int requests() const { return m_requests; }

 private:
  // Returned as the body of every reply, whatever the URL or payload.
  std::string m_body;
  int m_requests = 0;
};

// The input's first line is the notebook name, the rest every reply Joplin gives.
inline std::string check_joplin_replies(std::string_view data) {
  const std::size_t nl = data.find('\n');
  const std::string name(data.substr(0, std::min(nl, data.size())));
  // With no newline, the whole input is the name and the body is empty.
  const std::string body(nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1));
  const std::string token = "tok0123456789abcdefTOKEN";
  const web::JoplinSettings settings{"http://127.0.0.1:41184", token};
  const web::Secrets secrets{token};
  EchoTransport transport(body);
  const auto found = web::find_folder(transport, settings, secrets, name);
  // Every request gets the same body, so a listing that keeps requesting would pass this bound.
  if (transport.requests() > 50) {
    return "find_folder: more than 50 list requests";
  }
  if (!found) {
    if (contains(found.error().message(), token)) {
      return "find_folder: the token is in the error";
    }
  } else if (*found) {
    // The id must be that of a listed folder whose title matches the name.
    const auto reply = parse_back(body);
    bool listed = false;
    // Walks the items array of the echoed body looking for a folder with this id whose title
    // matches the name, ignoring ASCII case.
    if (reply && reply->is_object() && reply->contains("items") && (*reply)["items"].is_array()) {
      for (const web::Json& item : (*reply)["items"]) {
        listed = listed || (item.is_object() && item.contains("id") &&
                            string_member(item, "id") == **found &&
                            web::equals_ignore_ascii_case(string_member(item, "title"), name));
      }
    }
    if (!listed) {
      return "find_folder: an id that no matching folder holds";
    }
  }
  EchoTransport once(body);
  // A fresh transport, so the count covers create_note alone; the body doubles as the note body
  // and as the reply.
  const auto note = web::create_note(once, settings, secrets, name, std::string(body),
                                     "http://page.invalid/", std::nullopt);
  if (once.requests() != 1) {
    return "create_note: not exactly one request";
  }
  if (!note && contains(note.error().message(), token)) {
    return "create_note: the token is in the error";
  }
  return {};
}

}  // namespace fuzzcheck
