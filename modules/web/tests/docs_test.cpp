// The man page and the shell completions in the source tree: the page renders without a groff
// warning and covers every verb, flag and variable; the completions offer exactly what the
// command line accepts, where it accepts it.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "shipping_support.hpp"

namespace {

// Files are read from the source tree named at build time, not from an installed copy.
const std::string k_root = TOLVAN_WEB_SOURCE_DIR;
const std::string k_man_page = k_root + "/man/tolvan-web.1";
const std::string k_bash_completion = k_root + "/completions/tolvan-web.bash";
const std::string k_zsh_completion = k_root + "/completions/_tolvan-web";

// Kept in sorted order because the completion results are compared with == against sorted lists.
const std::vector<std::string> k_verbs = {"answer", "ask", "clip",  "context", "ctx",    "ground",
                                          "help",   "q",   "query", "save",    "search", "web"};
// Sorted by byte value: "--" sorts before "-h" because '-' is below 'h'.
const std::vector<std::string> k_flags = {"--clip", "--count",   "--describe", "--help",
                                          "--json", "--timeout", "-h",         "-n"};

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;  // the command line, tolvan-web first
  int cword;                       // index of the word being completed
  std::vector<std::string> want;   // sorted
  // bash splits words at "=" and ":" itself. zsh does not, so these cases are skipped there.
  bool bash_only = false;          // bash's own word splitting at "=" and ":"
};

// An empty want means nothing is offered where free text goes. After "-n 3" or "--count=3" the
// next word is the verb again.
const std::vector<CompletionCase> k_completion_cases = {
    {"first word, empty", {"tolvan-web", ""}, 1, k_verbs},
    {"first word, a prefix", {"tolvan-web", "c"}, 1, {"clip", "context", "ctx"}},
    {"a dash at the first word", {"tolvan-web", "-"}, 1, k_flags},
    {"a flag prefix", {"tolvan-web", "--c"}, 1, {"--clip", "--count"}},
    {"a flag after the question", {"tolvan-web", "ask", "why", "--j"}, 3, {"--json"}},
    {"the question itself", {"tolvan-web", "ask", ""}, 2, {}},
    {"a query word", {"tolvan-web", "rust", ""}, 2, {}},
    {"a clip url", {"tolvan-web", "clip", ""}, 2, {}},
    {"a notebook after a url", {"tolvan-web", "save", "https://example.com/", ""}, 3, {}},
    {"the verb after a flag", {"tolvan-web", "--json", ""}, 2, k_verbs},
    {"the verb after a count", {"tolvan-web", "-n", "3", "a"}, 3, {"answer", "ask"}},
    {"the verb after a joined count", {"tolvan-web", "--count=3", "s"}, 2, {"save", "search"}},
    {"the value of -n", {"tolvan-web", "-n", ""}, 2, {}},
    {"the value of --timeout", {"tolvan-web", "--json", "--timeout", ""}, 3, {}},
    {"the value after --count=", {"tolvan-web", "--count", "=", ""}, 3, {}, true},
    {"the verb after --count=3",
     {"tolvan-web", "--count", "=", "3", "a"},
     4,
     {"answer", "ask"},
     true},
    {"a url split at its colon",
     {"tolvan-web", "clip", "https", ":", "//example.com/", ""},
     5,
     {},
     true},
};

}  // namespace

// groff reports warnings on stderr, so an empty stderr means the page rendered cleanly.
TEST(ManPage, RendersWithoutGroffWarnings) {
  const auto r = webtest::groff_check(k_man_page);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Checked by substring in the rendered text, so one mention anywhere is enough. The verb and flag
// lists are appended so that every one of them must appear.
TEST(ManPage, DocumentsEveryVerbFlagVariableAndSection) {
  const auto r = webtest::groff_text(k_man_page);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> wanted = {
      "NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "VAULT COMMAND", "OUTPUT",
      "EXIT STATUS", "EXAMPLES", "FILES",
      // the vault protocol
      "$HOME/.local/bin/secrets get NAME", "/dev/null",
      // variables and defaults
      "BRAVE_SEARCH_API_KEY", "JOPLIN_TOKEN", "JOPLIN_BASE_URL", "HOME", "http://127.0.0.1:41184",
      "Search_Cache",
      // every JSON key
      "\"query\"", "\"count\"", "\"results\"", "\"title\"", "\"url\"", "\"description\"", "\"age\"",
      "\"sources\"", "\"content\"", "\"question\"", "\"answer\"", "\"citations\"", "\"note_id\"",
      "\"notebook\"",
      // examples
      "--json | jq", "--clip", "clip https://example.com/article Reading"};
  wanted.insert(wanted.end(), k_verbs.begin(), k_verbs.end());
  wanted.insert(wanted.end(), k_flags.begin(), k_flags.end());
  for (const std::string& word : wanted) {
    EXPECT_NE(r.out.find(word), std::string::npos) << "the man page never mentions " << word;
  }
}

TEST(BashCompletion, OffersVerbsFirstAndFlagsAnywhereButNothingForFreeText) {
  for (const auto& c : k_completion_cases) {
    SCOPED_TRACE(c.name);
    const auto r = webtest::bash_complete(k_bash_completion, c.words, c.cword);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.offered, c.want);
  }
}

// The registration must be exactly this, with no -o options.
TEST(BashCompletion, RegistersWithoutAFilenameFallback) {
  // "-o default" or "-o bashdefault" would offer file names where a query is typed.
  const auto r = webtest::bash_complete(k_bash_completion, {"tolvan-web", ""}, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.spec, "complete -F _tolvan_web tolvan-web");
}

// The cases' prefix-narrowed lists do not apply here. Any nonempty want becomes the full flag list
// for a dash word and the full verb list otherwise; for example, "c" expects all of k_verbs.
TEST(ZshCompletion, OffersVerbsFirstAndFlagsAnywhereButNothingForFreeText) {
  for (const auto& c : k_completion_cases) {
    if (c.bash_only) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const auto r = webtest::zsh_complete(k_zsh_completion, c.words, c.cword);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // zsh itself narrows the candidates to the typed prefix.
    std::vector<std::string> want = c.want;
    if (!want.empty()) {
      want = c.words[static_cast<std::size_t>(c.cword)].starts_with('-') ? k_flags : k_verbs;
    }
    EXPECT_EQ(r.offered, want);
  }
}

TEST(ZshCompletion, DeclaresItselfForTolvanWeb) {
  // zsh -f skips startup files, and the script prints only the first line of the completion file.
  const auto r = webtest::run_program(
      "/usr/bin/zsh", {"-f", "-c", "read -r line < $1; print -r -- $line", "zsh", k_zsh_completion},
      {webtest::base_env("")});
  EXPECT_EQ(r.out, "#compdef tolvan-web\n");
}

// Each verb is parsed with the argument "x". The search aliases q, query, search and web must
// yield a Search whose query is just "x".
TEST(Completion, EveryOfferedVerbIsThatVerbToTheCommandLine) {
  const auto offered = webtest::bash_complete(k_bash_completion, {"tolvan-web", ""}, 1).offered;
  ASSERT_EQ(offered, k_verbs);
  for (const std::string& verb : offered) {
    SCOPED_TRACE(verb);
    const std::vector<std::string> args = {verb, "x"};
    const auto parsed = web::parse_cli(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto& v = parsed->command.v;
    if (verb == "help") {
      EXPECT_TRUE(std::holds_alternative<web::Command::Help>(v));
    } else if (verb == "ask" || verb == "answer") {
      EXPECT_TRUE(std::holds_alternative<web::Command::Ask>(v));
    } else if (verb == "context" || verb == "ctx" || verb == "ground") {
      EXPECT_TRUE(std::holds_alternative<web::Command::Context>(v));
    } else if (verb == "clip" || verb == "save") {
      EXPECT_TRUE(std::holds_alternative<web::Command::Clip>(v));
    } else {
      // A search alias is consumed as the verb, not searched for.
      const auto* search = std::get_if<web::Command::Search>(&v);
      ASSERT_NE(search, nullptr);
      EXPECT_EQ(search->query, "x");
    }
  }
}

// Flags go after a query. The three that take a value get "3" so that parsing can succeed.
TEST(Completion, EveryOfferedFlagIsAcceptedByTheCommandLine) {
  const auto offered = webtest::bash_complete(k_bash_completion, {"tolvan-web", "-"}, 1).offered;
  ASSERT_EQ(offered, k_flags);
  for (const std::string& flag : offered) {
    SCOPED_TRACE(flag);
    std::vector<std::string> args = {"query", "x", flag};
    if (flag == "-n" || flag == "--count" || flag == "--timeout") {
      args.push_back("3");
    }
    const auto parsed = web::parse_cli(args);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  }
}
