/*
 * Turns the argument list into one Command plus a request deadline: parse_cli scans every argument
 * once, collecting flags and leaving the rest as words, then picks the verb from the first word
 * and builds the query with join_nonempty. parse_setting checks every numeric flag value, and
 * count_error and timeout_error word its failures. Parsing stops at the first argument that breaks
 * the grammar and returns that argument's UsageError.
 */
#include "cli.hpp"

#include <vector>

#include "text.hpp"

namespace web {
namespace {

// Printed as is by help_text; cli.hpp counts it as 18 lines, so adding a line here changes that
// count.
constexpr std::string_view k_help =
    "tolvan-web — Brave Search module for tolvan\n"
    "\n"
    "usage:\n"
    "  tolvan-web \"query\" [-n N] [--json] [--clip]        web search, one result per line: "
    "title<TAB>url<TAB>description\n"
    "  tolvan-web ask \"question\" [--json]                 AI-grounded answer with source "
    "citations\n"
    "  tolvan-web context \"query\" [-n N] [--json]         LLM-ready content chunks with source "
    "URLs\n"
    "  tolvan-web clip <url> [notebook] [title] [--json]  clip a web page into Joplin\n"
    "  tolvan-web --describe                              one-line module summary\n"
    "\n"
    "options:\n"
    "  -n, --count N    number of results, 1-20 (default 5)\n"
    "      --timeout S  request deadline in seconds, 1-600 (default 20)\n"
    "      --json       machine-readable output (stable, grow-only schema)\n"
    "\n"
    "env:\n"
    "  BRAVE_SEARCH_API_KEY  Brave Search API key (required; never logged, never persisted)\n"
    "  JOPLIN_TOKEN          Joplin Web Clipper token (clip only)\n"
    "  JOPLIN_BASE_URL       Joplin data API base (default http://127.0.0.1:41184)";

constexpr std::string_view k_summary =
    "web — Brave Search: `tolvan-web \"query\"` results, ask (AI answer), context (LLM chunks), "
    "clip (page -> Joplin); -n N, --json";

constexpr std::string_view k_search_usage = "usage: tolvan-web \"query\" [-n N] [--json]";
constexpr std::string_view k_context_usage = "usage: tolvan-web context \"query\" [-n N] [--json]";
constexpr std::string_view k_ask_usage = "usage: tolvan-web ask \"question\" [--json]";
constexpr std::string_view k_clip_usage = "usage: tolvan-web clip <url> [notebook] [title]";

// Names the flag as the user spelled it, so "-n", "--count" and the part before "=" in "--count=x"
// each show up in their own message.
UsageError count_error(std::string_view flag) {
  return {std::string(flag) + " takes a number 1-" + std::to_string(k_max_count) +
          " — e.g. tolvan-web \"query\" -n 10"};
}

UsageError timeout_error() {
  return {"--timeout takes seconds 1-" + std::to_string(k_max_timeout_secs) +
          " — e.g. tolvan-web \"query\" --timeout 30"};
}

// One or more ASCII digits after an optional single "+", fitting 64 bits, within 1..max.
std::optional<unsigned> parse_setting(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  if (value < 1 || value > max) {
    return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

// Joins with exactly one space and adds no trimming, so empty words still add a separator.
std::string join_words(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out.append(words[i]);
  }
  return out;
}

}  // namespace

std::string_view help_text() { return k_help; }

std::string_view summary_line() { return k_summary; }

// Whitespace-only words, such as `ask "  "`, count as empty here and give the verb's usage line.
std::expected<std::string, UsageError> join_nonempty(std::span<const std::string> words,
                                                     std::string_view usage) {
  const std::string joined = join_words(words);
  const std::string_view trimmed = trim_whitespace(joined);
  if (trimmed.empty()) {
    return std::unexpected(UsageError{std::string(usage)});
  }
  return std::string(trimmed);
}

std::expected<ParsedCli, UsageError> parse_cli(std::span<const std::string> args) {
  bool json = false;
  bool clip = false;
  bool help = false;
  bool describe = false;
  unsigned count = k_default_count;
  unsigned timeout_secs = k_default_timeout_secs;
  std::vector<std::string> words;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Checked before any flag test, so an invalid argument fails even where a flag value would go;
    // the index is 1-based among the arguments after the program name.
    if (!is_valid_utf8(arg)) {
      return std::unexpected(UsageError{"argument " + std::to_string(i + 1) +
                                        " is not valid UTF-8 — pass text in UTF-8"});
    }
    const std::string_view a = arg;
    if (a == "--json") {
      json = true;
    } else if (a == "--clip") {
      clip = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--describe") {
      describe = true;
    } else if (a == "-n" || a == "--count") {
      const auto value =
          i + 1 < args.size() ? parse_setting(args[i + 1], k_max_count) : std::nullopt;
      if (!value) {
        return std::unexpected(count_error(a));
      }
      count = *value;
      ++i;
    } else if (a == "--timeout") {
      const auto value =
          i + 1 < args.size() ? parse_setting(args[i + 1], k_max_timeout_secs) : std::nullopt;
      if (!value) {
        return std::unexpected(timeout_error());
      }
      timeout_secs = *value;
      ++i;
    } else if (a.starts_with("--count=") || a.starts_with("-n=")) {
      const std::string_view flag = a.substr(0, a.find('='));
      const auto value = parse_setting(a.substr(flag.size() + 1), k_max_count);
      if (!value) {
        return std::unexpected(count_error(flag));
      }
      count = *value;
    } else if (a.starts_with("--timeout=")) {
      // sizeof includes the terminating NUL, hence the minus one to skip exactly "--timeout=".
      const auto value = parse_setting(a.substr(sizeof("--timeout=") - 1), k_max_timeout_secs);
      if (!value) {
        return std::unexpected(timeout_error());
      }
      timeout_secs = *value;
    } else if (a.size() >= 2 && a.front() == '-') {
      return std::unexpected(UsageError{"unknown flag " + arg +
                                        " — run `tolvan-web --help` for the verb list"});
    } else {
      words.push_back(arg);
    }
  }

  // Flags can appear anywhere, and --describe wins over --help, which wins over any verb or
  // missing query. Both still carry the parsed deadline.
  if (describe) {
    return ParsedCli{Command{Command::Describe{}}, timeout_secs};
  }
  if (help) {
    return ParsedCli{Command{Command::Help{}}, timeout_secs};
  }
  if (words.empty()) {
    return std::unexpected(UsageError{
        "missing query — e.g. tolvan-web \"rust borrow checker\" (or ask/context/clip; --help for "
        "all verbs)"});
  }

  const std::string_view verb = words.front();
  // Everything after the verb word. The "help" verb ignores it.
  const std::span<const std::string> rest = std::span(words).subspan(1);
  if (verb == "help") {
    return ParsedCli{Command{Command::Help{}}, timeout_secs};
  }
  if (verb == "ask" || verb == "answer") {
    auto question = join_nonempty(rest, k_ask_usage);
    if (!question) {
      return std::unexpected(std::move(question.error()));
    }
    return ParsedCli{Command{Command::Ask{std::move(*question), json}}, timeout_secs};
  }
  if (verb == "context" || verb == "ctx" || verb == "ground") {
    auto query = join_nonempty(rest, k_context_usage);
    if (!query) {
      return std::unexpected(std::move(query.error()));
    }
    return ParsedCli{Command{Command::Context{std::move(*query), count, json}}, timeout_secs};
  }
  if (verb == "clip" || verb == "save") {
    if (rest.empty()) {
      return std::unexpected(UsageError{std::string(k_clip_usage)});
    }
    // The URL is taken as given; only its position is fixed. A title can span several words, but
    // the notebook is exactly one word.
    Command::Clip c{rest[0], std::nullopt, std::nullopt, json};
    if (rest.size() >= 2) {
      c.notebook = rest[1];
    }
    if (rest.size() >= 3) {
      c.title = join_words(rest.subspan(2));
    }
    return ParsedCli{Command{std::move(c)}, timeout_secs};
  }
  // An unknown first word is not a verb: it stays part of the query. Only the named aliases are
  // dropped. --clip matters only here; the other verbs ignore it, and ask also ignores -n.
  const bool named = verb == "search" || verb == "web" || verb == "query" || verb == "q";
  auto query = join_nonempty(named ? rest : std::span<const std::string>(words), k_search_usage);
  if (!query) {
    return std::unexpected(std::move(query.error()));
  }
  return ParsedCli{Command{Command::Search{std::move(*query), count, json, clip}}, timeout_secs};
}

}  // namespace web
