// The command-line grammar: verbs, aliases, flags, values, usage messages and the fixed texts.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Every test reaches parse_cli through this wrapper. It yields either a ParsedCli or a UsageError,
// and tests compare the error's message byte for byte.
std::expected<web::ParsedCli, web::UsageError> parse(const Args& args) {
  return web::parse_cli(args);
}

// Each argument is wrapped in brackets so empty and blank arguments stay visible in trace output.
// For example, {"a", "", " "} becomes "[a][][ ]".
std::string join_args(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    out += "[" + a + "]";
  }
  return out;
}

// The usage error of `args`, or a failure naming what came back instead.
std::string usage_error_of(const Args& args) {
  auto r = parse(args);
  if (r.has_value()) {
    // If the parse succeeds, this records a nonfatal failure and returns an empty string, so the
    // caller's EXPECT_EQ fails too instead of calling error() on an expected that holds a value.
    ADD_FAILURE() << "expected a usage error for " << join_args(args);
    return {};
  }
  return r.error().message;
}

// The expected messages are exact byte strings, em dash included, because every comparison is a
// whole-string EXPECT_EQ. Any change to the wording parse_cli produces must be mirrored here.
const std::string k_missing_query =
    "missing query — e.g. tolvan-web \"rust borrow checker\" (or ask/context/clip; --help for "
    "all verbs)";
const std::string k_search_usage = "usage: tolvan-web \"query\" [-n N] [--json]";
const std::string k_context_usage = "usage: tolvan-web context \"query\" [-n N] [--json]";
const std::string k_ask_usage = "usage: tolvan-web ask \"question\" [--json]";
const std::string k_clip_usage = "usage: tolvan-web clip <url> [notebook] [title]";
// The count error names the spelling the user typed. "-n" and "--count" give different first
// words, but both carry the same "-n 10" example.
const std::string k_count_error_n = "-n takes a number 1-20 — e.g. tolvan-web \"query\" -n 10";
const std::string k_count_error_long =
    "--count takes a number 1-20 — e.g. tolvan-web \"query\" -n 10";
const std::string k_timeout_error =
    "--timeout takes seconds 1-600 — e.g. tolvan-web \"query\" --timeout 30";

// The offending argument is spliced in whole. For example, unknown_flag("--json=1") gives "unknown
// flag --json=1 — run `tolvan-web --help` for the verb list".
std::string unknown_flag(const std::string& arg) {
  return "unknown flag " + arg + " — run `tolvan-web --help` for the verb list";
}

// ---- verbs and aliases ---------------------------------------------------------------------

enum class Kind { Search, Ask, Context, Clip, Help, Describe };

// The cast turns the variant index straight into a Kind. It means something only while Kind lists
// its values in the same order as the alternatives of Command::v, with Search at index 0 through
// Describe at index 5.
Kind kind_of(const web::Command& c) { return static_cast<Kind>(c.v.index()); }

// One accepted input with its expected command kind. The text is compared only when the command is
// Search, Ask or Context.
struct VerbCase {
  Args args;
  Kind kind;
  std::string text;  // query or question; empty for the others
};

// Alias matching is exact and case-sensitive, so "Ask" and "SEARCH" fall through to a search and
// stay in the query. The remaining words join with one space. Help ignores any words and flags
// after it, and every row runs with the defaults.
TEST(ParseCli, VerbsAndAliasesChooseTheCommand) {
  const VerbCase cases[] = {
      {{"search", "rust", "lang"}, Kind::Search, "rust lang"},
      {{"web", "rust"}, Kind::Search, "rust"},
      {{"query", "rust"}, Kind::Search, "rust"},
      {{"q", "rust"}, Kind::Search, "rust"},
      {{"rust", "lang"}, Kind::Search, "rust lang"},
      {{"Ask", "why"}, Kind::Search, "Ask why"},
      {{"SEARCH", "x"}, Kind::Search, "SEARCH x"},
      {{"-"}, Kind::Search, "-"},
      {{"searching"}, Kind::Search, "searching"},
      {{"ask", "why", "not"}, Kind::Ask, "why not"},
      {{"answer", "why"}, Kind::Ask, "why"},
      {{"ask", "-"}, Kind::Ask, "-"},
      {{"context", "rust"}, Kind::Context, "rust"},
      {{"ctx", "rust"}, Kind::Context, "rust"},
      {{"ground", "rust"}, Kind::Context, "rust"},
      {{"clip", "http://a"}, Kind::Clip, ""},
      {{"save", "http://a"}, Kind::Clip, ""},
      {{"help"}, Kind::Help, ""},
      {{"help", "me", "now"}, Kind::Help, ""},
      {{"help", "-n", "3"}, Kind::Help, ""},
      {{"--help"}, Kind::Help, ""},
      {{"-h"}, Kind::Help, ""},
      {{"--describe"}, Kind::Describe, ""},
      // The verb is only ever the first word.
      {{"rust", "ask"}, Kind::Search, "rust ask"},
      {{"search", "ask", "x"}, Kind::Search, "ask x"},
      {{"ask", "search", "x"}, Kind::Ask, "search x"},
      {{"q", "help"}, Kind::Search, "help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_args(c.args));
    auto r = parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(kind_of(r->command), c.kind);
    // No row passes --timeout, so each parse must carry the default deadline of 20 seconds.
    EXPECT_EQ(r->timeout_secs, 20u);
    if (const auto* s = std::get_if<web::Command::Search>(&r->command.v)) {
      EXPECT_EQ(s->query, c.text);
      // Search and context default to 5 results; json and clip default to false.
      EXPECT_EQ(s->count, 5u);
      EXPECT_FALSE(s->json);
      EXPECT_FALSE(s->clip);
    } else if (const auto* a = std::get_if<web::Command::Ask>(&r->command.v)) {
      EXPECT_EQ(a->question, c.text);
      EXPECT_FALSE(a->json);
    } else if (const auto* x = std::get_if<web::Command::Context>(&r->command.v)) {
      EXPECT_EQ(x->query, c.text);
      EXPECT_EQ(x->count, 5u);
      EXPECT_FALSE(x->json);
    }
  }
}

struct ErrorCase {
  Args args;
  std::string message;
};

// Each row must fail with exactly its message. usage_error_of turns an unexpected success into a
// recorded failure plus an empty string, so the comparison fails as well.
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(join_args(c.args));
    EXPECT_EQ(usage_error_of(c.args), c.message);
  }
}

// Flags alone, valid ones included, give the missing-query error rather than a verb's usage. A
// value consumed by "-n", "--timeout" or an "=" form is not a word, so "3" and "9" don't count.
TEST(ParseCli, NoWordsIsTheMissingQueryError) {
  expect_errors({
      {{}, k_missing_query},
      {{"--json"}, k_missing_query},
      {{"--clip", "--json", "-n", "3", "--timeout", "9"}, k_missing_query},
      {{"--count=4", "--timeout=30"}, k_missing_query},
  });
}

// A word that is present but blank gives the chosen verb's usage, not the missing-query text.
// Blank arguments are not verbs, so rows made only of them are searches with an empty query. A
// "--json" before "ask" doesn't stop "ask" from being the verb.
TEST(ParseCli, VerbWithoutTextIsTheUsageErrorOfThatVerb) {
  expect_errors({
      // A single empty argument is a word, so the query is empty rather than missing.
      {{""}, k_search_usage},
      {{"", "", ""}, k_search_usage},
      {{"  ", "\t"}, k_search_usage},
      {{"\xE3\x80\x80"}, k_search_usage},
      {{"search"}, k_search_usage},
      {{"web"}, k_search_usage},
      {{"query"}, k_search_usage},
      {{"q"}, k_search_usage},
      {{"q", " ", "--json"}, k_search_usage},
      {{"ask"}, k_ask_usage},
      {{"answer"}, k_ask_usage},
      {{"ask", ""}, k_ask_usage},
      {{"--json", "ask", "\n"}, k_ask_usage},
      {{"context"}, k_context_usage},
      {{"ctx"}, k_context_usage},
      {{"ground", "  "}, k_context_usage},
      {{"clip"}, k_clip_usage},
      {{"save"}, k_clip_usage},
      {{"clip", "--json", "-n", "3"}, k_clip_usage},
  });
}

// ---- flags and values -------------------------------------------------------------------------

TEST(ParseCli, FlagsStandAnywhereAmongTheWords) {
  // "-n 3" is lifted out and the words on either side join as "weather today".
  auto r = parse({"weather", "-n", "3", "today"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto& s = std::get<web::Command::Search>(r->command.v);
  EXPECT_EQ(s.query, "weather today");
  EXPECT_EQ(s.count, 3u);

  // The verb is the first word left once flags and their values are removed, so "context" still
  // selects Context after "--json --timeout 7". "--clip" is accepted even though Context has no
  // clip field.
  r = parse({"--json", "--timeout", "7", "context", "--count=9", "rust", "--clip", "lang"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto& x = std::get<web::Command::Context>(r->command.v);
  EXPECT_EQ(x.query, "rust lang");
  EXPECT_EQ(x.count, 9u);
  EXPECT_TRUE(x.json);
  EXPECT_EQ(r->timeout_secs, 7u);

  // The joined "-n=20" form reaches the top of the 1-20 range, and both bare flags set their
  // booleans after the query.
  r = parse({"q", "x", "--clip", "--json", "-n=20"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto& q = std::get<web::Command::Search>(r->command.v);
  EXPECT_EQ(q.query, "x");
  EXPECT_EQ(q.count, 20u);
  EXPECT_TRUE(q.json);
  EXPECT_TRUE(q.clip);

  r = parse({"ask", "--json", "why"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Ask>(r->command.v).question, "why");
  EXPECT_TRUE(std::get<web::Command::Ask>(r->command.v).json);
}

// Flags that the chosen verb doesn't use still parse and validate but change nothing. Context
// keeps its default count of 5 despite "--clip".
TEST(ParseCli, FlagsAVerbHasNoFieldForAreAcceptedAndIgnored) {
  auto r = parse({"ask", "q", "--clip", "-n", "3"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Ask>(r->command.v).question, "q");

  r = parse({"context", "q", "--clip"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Context>(r->command.v).count, 5u);

  r = parse({"clip", "u", "--clip", "--count", "4"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Clip>(r->command.v).url, "u");
}

TEST(ParseCli, RepeatedSettingsAllMustBeValidAndTheLastWins) {
  auto r = parse({"-n", "5", "-n", "7", "x"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Search>(r->command.v).count, 7u);

  // The last setting wins: count 2 from the final "-n", timeout 6 from the joined "--timeout=6". A
  // repeated "--json" is harmless.
  r = parse({"--count=9", "x", "-n", "2", "--timeout", "5", "--timeout=6", "--json", "--json"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Search>(r->command.v).count, 2u);
  EXPECT_TRUE(std::get<web::Command::Search>(r->command.v).json);
  EXPECT_EQ(r->timeout_secs, 6u);

  // An invalid later repeat fails the parse even when an earlier setting of the same flag was
  // valid.
  expect_errors({
      {{"-n", "7", "-n", "0", "x"}, k_count_error_n},
      {{"--timeout", "9", "x", "--timeout=601"}, k_timeout_error},
  });
}

struct ValueCase {
  std::string value;
  // A want of nullopt means every form of this value must be rejected with the count error.
  std::optional<unsigned> want;  // nullopt: rejected
};

// Each value is tried in four forms: separate and "=" joined, short and long. The accepted shape
// is at most one leading "+" followed by ASCII digits, leading zeros allowed, with a value from 1
// to 20. The 30-digit zero-padded 7 shows that length alone doesn't reject a value, while the
// 20-digit rows require overflow to be caught rather than wrapped.
TEST(ParseCli, CountValuesInEveryFlagForm) {
  const ValueCase cases[] = {
      {"1", 1},
      {"20", 20},
      {"+7", 7},
      {"007", 7},
      {"+007", 7},
      {"000000000000000000000000000007", 7},  // 30 digits, value 7: fits
      {"0", std::nullopt},
      {"00", std::nullopt},
      {"21", std::nullopt},
      {"-3", std::nullopt},
      {"++7", std::nullopt},
      {"+-7", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"7a", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"1e1", std::nullopt},
      {"0x5", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"123456789012345678901234567890", std::nullopt},
      {"18446744073709551615", std::nullopt},  // fits 64 bits, outside 1-20
      {"18446744073709551616", std::nullopt},  // does not fit 64 bits
      {"18446744073709551621", std::nullopt},  // wraps to 5 if overflow went unnoticed
      {"--json", std::nullopt},
  };
  struct Form {
    std::string flag;
    bool joined;
  };
  const Form forms[] = {{"-n", false}, {"--count", false}, {"-n", true}, {"--count", true}};
  for (const auto& c : cases) {
    for (const auto& f : forms) {
      // The query word "x" comes first, so a successful parse must leave the query as exactly "x".
      const Args args = f.joined ? Args{"x", f.flag + "=" + c.value} : Args{"x", f.flag, c.value};
      SCOPED_TRACE(join_args(args));
      auto r = parse(args);
      if (c.want) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const auto& s = std::get<web::Command::Search>(r->command.v);
        EXPECT_EQ(s.count, *c.want);
        EXPECT_EQ(s.query, "x");
      } else {
        ASSERT_FALSE(r.has_value());
        // The expected message depends only on the flag's spelling, not on whether the value was
        // joined with "=".
        EXPECT_EQ(r.error().message, f.flag == "-n" ? k_count_error_n : k_count_error_long);
      }
    }
  }
}

// Timeout uses the same number shape with the range 1-600. Checking that count stays 5 confirms a
// timeout never touches the count.
TEST(ParseCli, TimeoutValuesInBothFlagForms) {
  const ValueCase cases[] = {
      {"1", 1},
      {"600", 600},
      {"+600", 600},
      {"0030", 30},
      {"0", std::nullopt},
      {"601", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"++5", std::nullopt},
      {"5s", std::nullopt},
      {"18446744073709551617", std::nullopt},  // wraps to 1 if overflow went unnoticed
  };
  for (const auto& c : cases) {
    for (const bool joined : {false, true}) {
      const Args args =
          joined ? Args{"x", "--timeout=" + c.value} : Args{"x", "--timeout", c.value};
      SCOPED_TRACE(join_args(args));
      auto r = parse(args);
      if (c.want) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->timeout_secs, *c.want);
        EXPECT_EQ(std::get<web::Command::Search>(r->command.v).count, 5u);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, k_timeout_error);
      }
    }
  }
}

// A value flag as the last argument has nothing to consume and fails with its own error. That
// happens even with no query at all: {"-n"} gives the count error, not missing query.
TEST(ParseCli, FlagWithoutItsValueAtTheEnd) {
  expect_errors({
      {{"x", "-n"}, k_count_error_n},
      {{"x", "--count"}, k_count_error_long},
      {{"x", "--timeout"}, k_timeout_error},
      {{"-n"}, k_count_error_n},
  });
}

TEST(ParseCli, AConsumedValueIsNeverAFlagOrWord) {
  // "-n" takes "--help" as its value and rejects it; it never becomes the help mark.
  expect_errors({
      {{"-n", "--help"}, k_count_error_n},
      {{"--timeout", "--describe", "x"}, k_timeout_error},
      {{"x", "--count", "-n"}, k_count_error_long},
      // The consumed value is no word of the question.
      {{"ask", "-n", "3"}, k_ask_usage},
      {{"-n", "3"}, k_missing_query},
  });
  // A value that reads like a verb never becomes the first word.
  auto r = parse({"--count", "4", "x"});
  // "4" is consumed by "--count", so "x" is the first word and the whole query.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Search>(r->command.v).query, "x");
}

// The whole argument is echoed. Short flags are not split ("-hn"), attached values are not
// accepted ("-n5", "--count5"), and matching is case-sensitive ("-N", "--Count"). A bare "--" is
// an unknown flag too.
TEST(ParseCli, UnrecognisedFlagsAreQuotedWhole) {
  const std::string args[] = {"--", "-n5",      "--json=1",  "--Count", "--count5",
                              "-x", "--help=1", "-hn",       "--ask",   "--timeout5",
                              "-N", "--clip=",  "-\xC3\xA9", "---json", "-n-3"};
  for (const auto& a : args) {
    SCOPED_TRACE(a);
    EXPECT_EQ(usage_error_of({"x", a}), unknown_flag(a));
  }
}

// ---- precedence and order ---------------------------------------------------------------------

TEST(ParseCli, DescribeBeatsHelpAndHelpBeatsTheVerb) {
  // Whatever the positions, "--describe" outranks help and help outranks any verb. Neither needs a
  // query, and a blank word after "--help" is ignored.
  const VerbCase cases[] = {
      {{"--help", "--describe"}, Kind::Describe, ""},
      {{"--describe", "--help"}, Kind::Describe, ""},
      {{"ask", "why", "--describe"}, Kind::Describe, ""},
      {{"clip", "--describe"}, Kind::Describe, ""},
      {{"ask", "why", "--help"}, Kind::Help, ""},
      {{"-h", "ask"}, Kind::Help, ""},
      {{"--help", "clip"}, Kind::Help, ""},
      {{"--help", ""}, Kind::Help, ""},
      {{"--describe", "--describe"}, Kind::Describe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_args(c.args));
    auto r = parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(kind_of(r->command), c.kind);
  }
  // The deadline travels beside every command, the fixed ones included.
  auto r = parse({"--timeout", "45", "--help"});
  // The timeout set before "--help" is kept on the parsed result.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->timeout_secs, 45u);
}

// Arguments are checked left to right and the first one that fails decides the message. Seeing
// "--help" or "--describe" earlier does not skip checks on later arguments.
TEST(ParseCli, TheFirstFailingArgumentWins) {
  expect_errors({
      {{"-n", "0", "--bogus"}, k_count_error_n},
      {{"--bogus", "-n", "0"}, unknown_flag("--bogus")},
      {{"--timeout", "0", "-n", "0"}, k_timeout_error},
      {{"x", "--count=0", "--timeout=0"}, k_count_error_long},
      // Marks set earlier do not prevent a later error.
      {{"--describe", "-n", "0"}, k_count_error_n},
      {{"--help", "--bogus"}, unknown_flag("--bogus")},
      {{"--describe", "--help", "--timeout=601"}, k_timeout_error},
      // A malformed flag after a complete command still fails.
      {{"clip", "http://a", "--nope"}, unknown_flag("--nope")},
  });
}

// ---- clip ---------------------------------------------------------------------------------------

struct ClipCase {
  // The notebook and title are nullopt when their word is absent, and hold the string, even an
  // empty one, when it is present.
  Args args;
  std::string url;
  std::optional<std::string> notebook;
  std::optional<std::string> title;
  bool json;
};

// The first word is the URL, the second the notebook, and the rest join with single spaces as the
// title, untrimmed. Extra empty words still add spaces: "U", "", "", "" gives notebook "" and
// title " ". An empty URL is accepted, unlike an empty search query.
TEST(ParseCli, ClipTakesItsWordsByPosition) {
  const ClipCase cases[] = {
      {{"clip", "U"}, "U", std::nullopt, std::nullopt, false},
      {{"clip", "U", "N"}, "U", "N", std::nullopt, false},
      {{"save", "U", "N", "my", "page", "title"}, "U", "N", "my page title", false},
      {{"clip", "--json", "U", "N", "T"}, "U", "N", "T", true},
      {{"clip", ""}, "", std::nullopt, std::nullopt, false},
      // Nothing is trimmed and empty words are kept.
      {{"clip", "  U  ", " N ", " a ", "", "b"}, "  U  ", " N ", " a   b", false},
      {{"clip", "U", "", ""}, "U", "", "", false},
      {{"clip", "U", "", "", ""}, "U", "", " ", false},
      {{"clip", "U", "N", "--timeout", "3", "x"}, "U", "N", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_args(c.args));
    auto r = parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const auto* clip = std::get_if<web::Command::Clip>(&r->command.v);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->url, c.url);
    EXPECT_EQ(clip->notebook, c.notebook);
    EXPECT_EQ(clip->title, c.title);
    EXPECT_EQ(clip->json, c.json);
  }
}

// ---- arguments that are not UTF-8 or are very long ----------------------------------------------

TEST(ParseCli, AnArgumentThatIsNotUtf8IsAUsageError) {
  // The message gives the argument's 1-based position, counting flags too. The encoding is checked
  // when the argument's turn comes, so an earlier unknown flag wins, and bytes given as a "-n"
  // value get the count error instead. An earlier "--help" does not bypass the check.
  expect_errors({
      {{"\xFF"}, "argument 1 is not valid UTF-8 — pass text in UTF-8"},
      {{"x", "\xC0\x80"}, "argument 2 is not valid UTF-8 — pass text in UTF-8"},
      {{"ask", "a\xED\xA0\x80"}, "argument 2 is not valid UTF-8 — pass text in UTF-8"},
      {{"--json", "--help", "\xE2\x82"}, "argument 3 is not valid UTF-8 — pass text in UTF-8"},
      {{"clip", "http://a/\xF5"}, "argument 2 is not valid UTF-8 — pass text in UTF-8"},
      // The earlier failing argument still wins.
      {{"--bogus", "\xFF"}, unknown_flag("--bogus")},
      // A value is judged as a value.
      {{"-n", "\xFF"}, k_count_error_n},
  });
  // Well-formed multi-byte words pass through unchanged and join with one space.
  auto r = parse({"caf\xC3\xA9", "\xF0\x9F\x98\x80"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::get<web::Command::Search>(r->command.v).query, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(ParseCli, TenMegabyteArguments) {
  // 10 * 1024 * 1024 is 10485760 bytes. The rows show there is no length limit on a query, on
  // echoing an unknown flag, on rejecting a count value, or on finding a query blank.
  const std::string big(10 * 1024 * 1024, 'a');
  auto r = parse({big});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<web::Command::Search>(r->command.v).query, big);

  EXPECT_EQ(usage_error_of({"-" + big}), unknown_flag("-" + big));
  EXPECT_EQ(usage_error_of({"-n", big}), k_count_error_n);
  EXPECT_EQ(usage_error_of({"q", std::string(10 * 1024 * 1024, ' ')}), k_search_usage);
}

// ---- join_nonempty
// --------------------------------------------------------------------------------

TEST(JoinNonempty, JoinsWithOneSpaceAndTrimsOnlyTheEnds) {
  // Words join with exactly one space and only the ends of the result are trimmed. For example, "
  // a  " and "b" give "  a   b", trimmed to "a   b". Inner whitespace, tabs included, is kept, and
  // a multi-byte character trimmed at an end stays when it sits inside.
  struct Case {
    Args words;
    std::string want;
  };
  const Case cases[] = {
      {{"  a  ", "b"}, "a   b"},
      {{"a", "", "b"}, "a  b"},
      {{"", "a", ""}, "a"},
      {{"\t\na\xC2\xA0"}, "a"},
      {{"\xE3\x80\x80x\xE3\x80\x80y\xE2\x80\xA9"}, "x\xE3\x80\x80y"},
      {{"\xC2\x85"
        "a"},
       "a"},
      {{"\xE2\x80\x8B"}, "\xE2\x80\x8B"},  // ZERO WIDTH SPACE is no whitespace
      {{"\xE1\xA0\x8E"
        "a"},
       "\xE1\xA0\x8E"
       "a"},  // MONGOLIAN VOWEL SEPARATOR neither
      {{"a\tb"}, "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_args(c.words));
    // "U" is the usage text that would come back only if nothing remained; every row here expects
    // a value.
    auto r = web::join_nonempty(c.words, "U");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(JoinNonempty, NothingLeftIsTheGivenUsageUnchanged) {
  // An empty list, empty words, or words made only of characters trimmed as whitespace all leave
  // nothing.
  const Args cases[] = {{}, {""}, {"", ""}, {" ", "\t"}, {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(join_args(words));
    auto r = web::join_nonempty(words, "usage: anything — at all");
    ASSERT_FALSE(r.has_value());
    // The given usage text is returned as the message exactly, with nothing added.
    EXPECT_EQ(r.error().message, "usage: anything — at all");
  }
}

// ---- the fixed texts
// --------------------------------------------------------------------------------

TEST(HelpText, IsTheEighteenLinesByteForByte) {
  // The lines are joined with '\n' and the final line feed is dropped. "<TAB>" in the search line
  // is literal text, not a tab character.
  const std::string lines[] = {
      "tolvan-web — Brave Search module for tolvan",
      "",
      "usage:",
      "  tolvan-web \"query\" [-n N] [--json] [--clip]        web search, one result per line: "
      "title<TAB>url<TAB>description",
      "  tolvan-web ask \"question\" [--json]                 AI-grounded answer with source "
      "citations",
      "  tolvan-web context \"query\" [-n N] [--json]         LLM-ready content chunks with "
      "source URLs",
      "  tolvan-web clip <url> [notebook] [title] [--json]  clip a web page into Joplin",
      "  tolvan-web --describe                              one-line module summary",
      "",
      "options:",
      "  -n, --count N    number of results, 1-20 (default 5)",
      "      --timeout S  request deadline in seconds, 1-600 (default 20)",
      "      --json       machine-readable output (stable, grow-only schema)",
      "",
      "env:",
      "  BRAVE_SEARCH_API_KEY  Brave Search API key (required; never logged, never persisted)",
      "  JOPLIN_TOKEN          Joplin Web Clipper token (clip only)",
      "  JOPLIN_BASE_URL       Joplin data API base (default http://127.0.0.1:41184)",
  };
  std::string want;
  for (const auto& line : lines) {
    want += line;
    want += '\n';
  }
  want.pop_back();  // no line feed after the last line
  EXPECT_EQ(web::help_text(), want);
  // No real tab byte may appear anywhere, so column alignment rests on spaces alone.
  EXPECT_EQ(web::help_text().find('\t'), std::string_view::npos);
  EXPECT_NE(web::help_text().back(), '\n');
}

TEST(SummaryLine, IsOneLineByteForByte) {
  // The one-line summary must match exactly, backticks and the ASCII "->" included.
  EXPECT_EQ(web::summary_line(),
            "web — Brave Search: `tolvan-web \"query\"` results, ask (AI answer), context (LLM "
            "chunks), clip (page -> Joplin); -n N, --json");
}

}  // namespace
