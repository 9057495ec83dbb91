/*
 * Unit tests of the Brave verbs: first through web::execute, with a FakeTransport in place of the
 * network, then of the three reply parsers and the text and JSON renderers on their own. The
 * ExecuteBrave fixture sets HOME and the key variable through EnvGuard members, so execute finds
 * the key in the environment. Each execute case queues one reply on a transport, runs the command
 * and checks the recorded request, the output and notes, or the error message. Parser results pass
 * through show(), which flattens every field into one bracketed string so a single comparison
 * covers them all.
 */
#include "brave.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brave_fixtures.hpp"
#include "env_guard.hpp"
#include "fake_transport.hpp"
#include "subprocess.hpp"

namespace {

using webtest::EnvGuard;

using web::Answer;
using web::Command;
using web::ContextSource;
using web::Json;
using web::SearchResult;

// Different from the end-to-end key. The failure cases check that error messages never contain it.
constexpr std::string_view k_key = "BSA-unit-key-7f3e9c";


// Builds a Search command with count 5 and text output by default. The last field is always false
// in these tests.
Command search(std::string query, unsigned count = 5, bool json = false) {
  return {Command::Search{std::move(query), count, json, false}};
}
Command context(std::string query, unsigned count = 5, bool json = false) {
  return {Command::Context{std::move(query), count, json}};
}
Command ask(std::string question, bool json = false) {
  return {Command::Ask{std::move(question), json}};
}

// The key in the environment, HOME at an empty folder so that no vault command is ever found.
class ExecuteBrave : public testing::Test {
 protected:
  webtest::TempDir m_home;
  // Declared after m_home, so the folder exists when its path is read during construction.
  EnvGuard m_home_env{"HOME", m_home.path()};
  EnvGuard m_key_env{"BRAVE_SEARCH_API_KEY", std::string(k_key)};
  // Shared by tests that send one request. Looping tests make a new transport per case so recorded
  // requests do not pile up.
  webtest::FakeTransport m_fake;
};

TEST_F(ExecuteBrave, SendsEachVerbsRequestToTheFixedBase) {
  struct Case {
    const char* name;
    Command command;
    std::string reply;
    std::string method, url, body;
  };
  const Case cases[] = {
      {"search: query encoded, q first, count second", search("caf\u00e9 & cr\u00e8me/1+1", 3),
       R"({"web":{"results":[]}})", "GET",
       "https://api.search.brave.com/res/v1/web/search?q=caf%C3%A9%20%26%20cr%C3%A8me%2F1%2B1"
       "&count=3",
       ""},
      {"context", context("sqlite wal ~mode_x.y-z", 20), R"({"results":[]})", "GET",
       "https://api.search.brave.com/res/v1/llm/context?q=sqlite%20wal%20~mode_x.y-z&count=20", ""},
      {"ask: body as ASCII-only compact JSON, keys in order",
       ask("say \"hi\"\n\u2192 caf\u00e9 \U0001F600 a/b\t\x01\\"),
       R"({"choices":[{"message":{"content":"ok"}}]})", "POST",
       "https://api.search.brave.com/res/v1/chat/completions",
       R"({"model":"brave","messages":[{"role":"user","content":"say \"hi\"\n\u2192 caf\u00e9 )"
       R"(\ud83d\ude00 a/b\t\u0001\\"}],"stream":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webtest::FakeTransport fake;
    fake.reply(200, c.reply);
    auto out = web::execute(c.command, fake);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(fake.requests().size(), 1u);
    const webtest::RecordedRequest& r = fake.requests()[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
    // Exactly two headers, Accept first and the token second. SendsTheKeyVerbatim relies on this
    // order.
    EXPECT_EQ(r.headers, (web::Headers{{"Accept", "application/json"},
                                       {"X-Subscription-Token", std::string(k_key)}}));
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ExecuteBrave, SendsTheKeyVerbatim) {
  // Overrides the fixture's key for this test. The leading space and trailing tab must reach the
  // header, showing that the key is not trimmed.
  EnvGuard spaced("BRAVE_SEARCH_API_KEY", " key with spaces\t");
  m_fake.reply(200, R"({"web":{"results":[]}})");
  ASSERT_TRUE(web::execute(search("q"), m_fake).has_value());
  ASSERT_EQ(m_fake.requests().size(), 1u);
  // Index 1 is the token header, by the order checked in the previous test.
  EXPECT_EQ(m_fake.requests()[0].headers.at(1),
            (std::pair<std::string, std::string>{"X-Subscription-Token", " key with spaces\t"}));
}

TEST_F(ExecuteBrave, RendersEachVerbInTextAndJson) {
  struct Case {
    const char* name;
    Command command;
    const char* fixture;
    std::string_view want;
  };
  // The queries come from the fixture header, so the rendered query fields match the expected
  // constants.
  const std::string q(webtest::k_search_query), cq(webtest::k_context_query),
      question(webtest::k_ask_question);
  const Case cases[] = {
      {"search text", search(q, 3), "web_search.json", webtest::k_search_text},
      {"search json", search(q, 3, true), "web_search.json", webtest::k_search_json},
      {"context text", context(cq), "llm_context.json", webtest::k_context_text},
      {"context json", context(cq, 5, true), "llm_context.json", webtest::k_context_json},
      {"ask text", ask(question), "chat_completion.json", webtest::k_ask_text},
      {"ask json", ask(question, true), "chat_completion.json", webtest::k_ask_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webtest::FakeTransport fake;
    fake.reply(200, webtest::brave_data(c.fixture));
    auto out = web::execute(c.command, fake);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_text, c.want);
    // A successful run with results writes no notes.
    EXPECT_EQ(out->notes, std::vector<std::string>{});
  }
}

TEST_F(ExecuteBrave, NoResultsNoteOnlyForAnEmptyTextSearch) {
  struct Case {
    const char* name;
    Command command;
    std::string reply;
    std::string want_stdout;
    std::vector<std::string> want_notes;
  };
  const std::string empty_search = webtest::brave_data("web_search_empty.json");
  // The note quotes the query raw, with its inner quotes unescaped. A reply whose items are all
  // dropped (one url is a number, one has no url) counts as empty. The JSON form writes no note
  // and keeps count 7. An empty context reply writes no note in either form.
  const Case cases[] = {
      {"empty text search quotes the query unencoded",
       search("caf\u00e9 \"au\" lait"),
       empty_search,
       "",
       {"no results for \"caf\u00e9 \"au\" lait\""}},
      {"every item dropped counts as empty",
       search("x y", 2),
       R"({"web":{"results":[{"url":1},{"title":"no url"}]}})",
       "",
       {"no results for \"x y\""}},
      {"empty json search has no note and keeps the count",
       search("caf\u00e9", 7, true),
       empty_search,
       "{\"query\":\"caf\u00e9\",\"count\":7,\"results\":[]}",
       {}},
      {"empty context has no note", context("x"), R"({"grounding":{"generic":[]}})", "", {}},
      {"empty json context",
       context("x", 5, true),
       R"({"sources":[]})",
       R"({"query":"x","sources":[]})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webtest::FakeTransport fake;
    fake.reply(200, c.reply);
    auto out = web::execute(c.command, fake);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_text, c.want_stdout);
    EXPECT_EQ(out->notes, c.want_notes);
  }
}

TEST_F(ExecuteBrave, MissingKeyFailsBeforeAnyRequest) {
  const std::string want =
      "no Brave key \u2014 `secrets set BRAVE_SEARCH_API_KEY` (vault is read automatically), or "
      "export BRAVE_SEARCH_API_KEY";
  // Both an unset variable and an empty value count as missing, for all three verbs.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard env("BRAVE_SEARCH_API_KEY", key);
    for (const Command& command : {search("q"), context("q"), ask("q")}) {
      // Command has no name member, so the trace shows the variant index instead.
      SCOPED_TRACE(std::string(key ? "empty key, verb " : "no key, verb ") +
                   std::to_string(command.v.index()));
      webtest::FakeTransport fake;
      auto out = web::execute(command, fake);
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(std::holds_alternative<web::WebError::NoBraveKey>(out.error().v));
      EXPECT_EQ(out.error().message(), want);
      // Nothing recorded proves the key check runs before any request is built.
      EXPECT_TRUE(fake.requests().empty());
    }
  }
}

TEST_F(ExecuteBrave, HelpAndDescribeNeedNoKeyAndSendNothing) {
  // nullopt unsets the variable, so help and describe must work with no key at all.
  EnvGuard no_key("BRAVE_SEARCH_API_KEY", std::nullopt);
  auto help = web::execute({Command::Help{}}, m_fake);
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->stdout_text, web::help_text());
  auto describe = web::execute({Command::Describe{}}, m_fake);
  ASSERT_TRUE(describe.has_value());
  EXPECT_EQ(describe->stdout_text, web::summary_line());
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(ExecuteBrave, RequestFailuresBecomeTheVerbsErrorWithoutTheKey) {
  const std::string key(k_key);
  struct Case {
    const char* name;
    Command command;
    web::TransportReply reply;
    std::string want;
  };
  // Non-2xx replies are reported with their body verbatim, HTML newlines included, and an empty
  // body leaves the message ending at ": ". A 2xx body that is not exactly one JSON document
  // carries the parser's line and column; 204 is parsed like 200. Shape errors name the missing
  // path. Transport failures name the host and end with the --timeout hint. In every case the key
  // becomes ***.
  const Case cases[] = {
      {"401 with a body that echoes the key", search("q"),
       web::TransportReply::response(
           401, R"({"type":"ErrorResponse","error":{"detail":"token )" + key + R"( is invalid"}})"),
       R"(brave search returned HTTP 401: {"type":"ErrorResponse","error":{"detail":"token *** )"
       R"(is invalid"}})"},
      {"429 with an empty body", context("q"), web::TransportReply::response(429, ""),
       "brave context returned HTTP 429: "},
      {"500 html page", ask("q"),
       web::TransportReply::response(500, "<html>\n<h1>oops</h1>\n</html>"),
       "brave ask returned HTTP 500: <html>\n<h1>oops</h1>\n</html>"},
      {"2xx with an empty body", search("q"), web::TransportReply::response(200, ""),
       "could not decode brave search response: parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"2xx that is not one document", context("q"), web::TransportReply::response(204, "{} {}"),
       "could not decode brave context response: parse error at line 1, column 4: syntax error "
       "while parsing value - unexpected '{'; expected end of input"},
      {"search reply without the array", search("q"),
       web::TransportReply::response(200, R"({"query":{"original":"q"},"web":{"type":"search"}})"),
       "could not decode brave search response: no web.results array in response"},
      {"context reply with sources keyed by URL only", context("q"),
       web::TransportReply::response(200, R"({"sources":{"https://a/":{"title":"A"}}})"),
       "could not decode brave context response: no results/sources/context array in response"},
      {"ask reply with no choices", ask("q"),
       web::TransportReply::response(200, R"({"object":"chat.completion","choices":[]})"),
       "could not decode brave ask response: no choices[0].message.content in response"},
      {"network failure names the host", search("q"),
       web::TransportReply::failure("Could not resolve host: api.search.brave.com (token " + key +
                                    ")"),
       "network failure talking to api.search.brave.com: Could not resolve host: "
       "api.search.brave.com (token ***) (deadline was --timeout; retry or raise it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webtest::FakeTransport fake;
    fake.reply(c.reply);
    auto out = web::execute(c.command, fake);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
    // Checks the key is absent even in cases whose input never contained it.
    EXPECT_EQ(out.error().message().find(key), std::string::npos);
    // One recorded request per case: failures are reported without a retry.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// ---- parsing ----------------------------------------------------------------------------------

Json parse(std::string_view text) { return Json::parse(text); }

// A missing age shows as "-". An error becomes "error: " plus its message, so success and failure
// compare in one form.
std::string show(const web::WebResult<std::vector<SearchResult>>& r) {
  if (!r) {
    return "error: " + r.error().message();
  }
  std::string out;
  for (const SearchResult& s : *r) {
    out += "[" + s.title + "|" + s.url + "|" + s.description + "|" + s.age.value_or("-") + "]";
  }
  return out;
}

// A missing title shows as "-", which separates it from an empty title.
std::string show(const web::WebResult<std::vector<ContextSource>>& r) {
  if (!r) {
    return "error: " + r.error().message();
  }
  std::string out;
  for (const ContextSource& s : *r) {
    out += "[" + s.url + "|" + s.title.value_or("-") + "|" + s.content + "]";
  }
  return out;
}

// The answer text followed by each citation in brackets, in order.
std::string show(const web::WebResult<Answer>& r) {
  if (!r) {
    return "error: " + r.error().message();
  }
  std::string out = r->text;
  for (const std::string& c : r->citations) {
    out += "[" + c + "]";
  }
  return out;
}

// The reply and expected view are literals, so the cases stay plain data.
struct ParseCase {
  const char* name;
  std::string_view reply;
  std::string_view want;
};

constexpr std::string_view k_no_web_results =
    "error: could not decode brave search response: no web.results array in response";

// web.results is read when web is an object holding a results array. Top-level results is read
// only when web is not an object or has no results key at all. A results key that is present but
// null or not an array blocks the fallback and is an error.
TEST(ParseWebResults, FindsTheListAndFallsBackOnlyWhenWebResultsIsAbsent) {
  const std::string_view no_web = k_no_web_results;
  const ParseCase cases[] = {
      {"empty web.results", R"({"type":"search","web":{"type":"search","results":[]}})", ""},
      {"top-level results without web", R"({"results":[{"url":"u","title":"t"}]})", "[t|u||-]"},
      {"web without results", R"({"web":{"type":"search"},"results":[{"url":"u"}]})", "[|u||-]"},
      {"web as an array is not looked into", R"({"web":[{"results":[]}],"results":[{"url":"u"}]})",
       "[|u||-]"},
      {"web.results null beats a top-level array",
       R"({"web":{"results":null},"results":[{"url":"u"}]})", no_web},
      {"web.results an object", R"({"web":{"results":{"url":"u"}}})", no_web},
      {"top-level results not an array", R"({"results":"u"})", no_web},
      {"reply is an array", R"([{"url":"u"}])", no_web},
      {"reply is a string", R"("search")", no_web},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(web::parse_web_results(parse(c.reply))), c.want);
  }
}

// The empty-list rule needs type to be exactly the string "search", web absent or null, and no
// top-level results key. A top-level results array is still read when present. Any results value
// that is not an array is an error, and so is a web member of another type.
TEST(ParseWebResults, SearchWithoutWebMemberIsAnEmptyList) {
  const std::string_view no_web = k_no_web_results;
  const ParseCase cases[] = {
      {"web left out", R"({"type":"search","query":{"original":"q"}})", ""},
      {"web null", R"({"type":"search","web":null,"mixed":{"main":[]}})", ""},
      {"top-level results still read", R"({"type":"search","web":null,"results":[{"url":"u"}]})",
       "[|u||-]"},
      {"top-level results null", R"({"type":"search","results":null})", no_web},
      {"top-level results a string", R"({"type":"search","results":"none"})", no_web},
      {"web object without results", R"({"type":"search","web":{"type":"search"}})", no_web},
      {"web.results null", R"({"type":"search","web":{"results":null}})", no_web},
      {"web a string", R"({"type":"search","web":"none"})", no_web},
      {"no type", R"({"query":{"original":"q"}})", no_web},
      {"other type", R"({"type":"news","web":null})", no_web},
      {"type not a string", R"({"type":["search"]})", no_web},
      {"type in other case", R"({"type":"Search"})", no_web},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(web::parse_web_results(parse(c.reply))), c.want);
  }
  // The empty fixture from the live API falls under this rule.
  EXPECT_EQ(show(web::parse_web_results(parse(webtest::brave_data("web_search_empty.json")))), "");
}

// Items need a string url, and an empty one is allowed. A non-string title or description becomes
// empty, and a non-string age is absent. Non-object entries and nested arrays are skipped.
TEST(ParseWebResults, DropsItemsWithoutAStringUrlAndCleansText) {
  const auto results = web::parse_web_results(parse(R"({"web":{"results":[
      {"url":7,"title":"dropped"},
      {"url":"","title":"kept with an empty url"},
      {"url":"a"},
      {"url":"b","title":null,"description":["x"],"age":3},
      {"url":"c d","title":" <b>A</b>&amp;B\n","description":"x &lt;b&gt; y&nbsp;&nbsp;z","age":" 2 days ago "},
      "not an object", null, [{"url":"nested"}]]}})"));
  // Titles and descriptions are cleaned: tags stripped first, then entities decoded, then folded.
  // So "x &lt;b&gt; y&nbsp;&nbsp;z" keeps a literal <b> and becomes "x <b> y z". The url "c d" and
  // the padded age are stored raw.
  EXPECT_EQ(show(results),
            "[kept with an empty url|||-][|a||-][|b||-][A&B|c d|x <b> y z| 2 days ago ]");
}

// The live fixture yields the same fields that the fixture's text form prints.
TEST(ParseWebResults, ReadsTheLiveReply) {
  const auto results = web::parse_web_results(parse(webtest::brave_data("web_search.json")));
  EXPECT_EQ(show(results),
            "[References and Borrowing - The Rust Programming Language|"
            "https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html|"
            "The borrow checker ensures that references are always valid & that you can't have "
            "a mutable reference while an immutable one exists.|May 2, 2024]"
            "[Understanding the \"borrow checker\" \u2014 a Rust primer|"
            "https://blog.example.org/posts/borrow-checker?lang=en&ref=brave|"
            "Lifetimes <'a> explained: why the borrow checker rejects your code, and how to fix "
            "it. Caf\u00e9-style notes.|November 20, 2023]"
            "[rust-lang/rust: Empowering everyone to build reliable software|"
            "https://github.com/rust-lang/rust||-]");
}

constexpr std::string_view k_no_context =
    "error: could not decode brave context response: no results/sources/context array in "
    "response";

// The first array among results, sources, context and chunks wins, in that fixed key order
// regardless of reply order. Non-arrays are skipped. Only then is grounding.generic read; its
// snippets are joined by newlines and its title is cleaned. Anything else is an error.
TEST(ParseContextSources, TakesTheFirstArrayThenGroundingGeneric) {
  const std::string_view none = k_no_context;
  const ParseCase cases[] = {
      {"results a string, sources an array",
       R"({"results":"x","sources":[{"url":"u","content":"c"}]})", "[u|-|c]"},
      {"key order decides, not reply order",
       R"({"chunks":[{"url":"d","text":"4"}],"context":[{"url":"c","text":"3"}],)"
       R"("sources":[{"url":"b","text":"2"}],"results":[{"url":"a","text":"1"}]})",
       "[a|-|1]"},
      {"non-arrays skipped", R"({"results":{},"sources":null,"context":[{"url":"c","text":"3"}]})",
       "[c|-|3]"},
      {"chunks last", R"({"results":1,"chunks":[{"url":"d","text":"4"}]})", "[d|-|4]"},
      {"the four keys win over grounding",
       R"({"grounding":{"generic":[{"url":"g","snippets":["s"]}]},"sources":[{"url":"b","text":"2"}]})",
       "[b|-|2]"},
      {"live shape: grounding.generic, sources keyed by url",
       R"({"grounding":{"generic":[{"url":"g","title":"<b>T</b> &amp; U","snippets":["s1","s2"]}],)"
       R"("map":[],"poi":null},"sources":{"g":{"title":"T","hostname":"g"}}})",
       "[g|T & U|s1\ns2]"},
      {"empty grounding.generic", R"({"grounding":{"generic":[]},"sources":{}})", ""},
      {"grounding.generic not an array", R"({"grounding":{"generic":{"url":"g"}},"sources":{}})",
       none},
      {"grounding an array", R"({"grounding":[{"generic":[]}]})", none},
      {"generic at the top level is not read", R"({"generic":[{"url":"g","text":"t"}]})", none},
      {"empty object", "{}", none},
      {"reply an array", R"([{"url":"u","text":"t"}])", none},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(web::parse_context_sources(parse(c.reply))), c.want);
  }
}

// The url is the first string among url, source and link. Content comes from the first usable
// member of content, chunks, snippets, extra_snippets, text, description. The array members must
// be arrays and the others strings; an empty string still wins. Array content joins only its
// strings. Titles are cleaned once, content is kept verbatim, and items lacking url or content are
// dropped.
TEST(ParseContextSources, ItemFallbacks) {
  const ParseCase cases[] = {
      {"empty content wins over chunks", R"({"url":"a","content":"","chunks":["x"]})", "[a|-|]"},
      {"chunks: strings joined, others skipped", R"({"url":"b","chunks":["a",1,"b",null,"c"]})",
       "[b|-|a\nb\nc]"},
      {"chunks a string, snippets used", R"({"url":"c","chunks":"no","snippets":["x"]})",
       "[c|-|x]"},
      {"extra_snippets", R"({"url":"h","content":null,"extra_snippets":["p","q"],"text":"t"})",
       "[h|-|p\nq]"},
      {"array without strings gives empty content", R"({"url":"g","chunks":[1,{"s":"x"}]})",
       "[g|-|]"},
      {"link and text", R"({"link":"d","text":"t"})", "[d|-|t]"},
      {"source after a non-string url", R"({"url":5,"source":"e","link":"l","description":"d"})",
       "[e|-|d]"},
      {"every wrong type skipped down to description",
       R"({"url":"k","content":5,"chunks":null,"snippets":{},"extra_snippets":"x","text":null,)"
       R"("description":"d"})",
       "[k|-|d]"},
      {"content copied verbatim", R"({"url":"m","content":"  <b>raw</b> &amp;\n"})",
       "[m|-|  <b>raw</b> &amp;\n]"},
      {"title cleaned once", R"({"url":"i","title":" A &amp;amp; <i>B</i> ","text":"t"})",
       "[i|A &amp; B|t]"},
      {"title not a string", R"({"url":"j","title":7,"content":"c"})", "[j|-|c]"},
      {"url without content dropped", R"({"url":"f","title":"t"})", ""},
      {"content without url dropped", R"({"content":"c","url":null})", ""},
      {"not an object dropped", R"("https://example.com/")", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapping each item in a results array lets the first-array rule pick it directly.
    const std::string reply = "{\"results\":[" + std::string(c.reply) + "]}";
    EXPECT_EQ(show(web::parse_context_sources(parse(reply))), c.want);
  }
}

constexpr std::string_view k_no_answer =
    "error: could not decode brave ask response: no choices[0].message.content in response";

// Only choices[0].message.content counts. A string is trimmed of Unicode whitespace. An array
// concatenates the string text of its object parts, untrimmed, and may be empty. An object with a
// "0" member also serves as choices. Any other shape, or a first choice without content, is an
// error.
TEST(ParseAnswer, ReadsTheFirstChoicesContent) {
  const std::string_view none = k_no_answer;
  const ParseCase cases[] = {
      {"string trimmed", R"({"choices":[{"message":{"content":"\n  Hi  there  \n"}}]})",
       "Hi  there"},
      {"unicode whitespace trimmed",
       "{\"choices\":[{\"message\":{\"content\":\"\u00a0\u3000x\u2028 \u2029\"}}]}", "x"},
      {"parts concatenated, bare strings skipped, not trimmed",
       R"({"choices":[{"message":{"content":[{"text":"Hel"},"bare",{"text":"lo "},)"
       R"({"type":"image"},{"text":5}]}}]})",
       "Hello "},
      {"no parts gives an empty answer", R"({"choices":[{"message":{"content":[]}}]})", ""},
      {"choices as an object with member 0", R"({"choices":{"0":{"message":{"content":"x"}}}})",
       "x"},
      {"empty choices", R"({"choices":[]})", none},
      {"only the first choice counts",
       R"({"choices":[{"message":{}},{"message":{"content":"x"}}]})", none},
      {"content null", R"({"choices":[{"message":{"content":null}}]})", none},
      {"content a number", R"({"choices":[{"message":{"content":1}}]})", none},
      {"content an object", R"({"choices":[{"message":{"content":{"text":"x"}}}]})", none},
      {"choice a string", R"({"choices":["x"]})", none},
      {"no choices", R"({"content":"x"})", none},
      {"reply an array", R"([{"choices":[]}])", none},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(web::parse_answer(parse(c.reply))), c.want);
  }
}

// Citations are read only from the top level. An entry is kept if it is a string or an object with
// a string url; others are skipped, duplicates kept, and a non-array list is ignored.
TEST(ParseAnswer, CitationsFromTheTopLevelOnly) {
  const ParseCase cases[] = {
      {"strings and url objects, duplicates kept",
       R"({"choices":[{"message":{"content":"A"}}],)"
       R"("citations":["a",{"url":"b"},{"title":"c"},7,"a",{"url":8},null,["d"]]})",
       "A[a][b][a]"},
      {"citations an object", R"({"choices":[{"message":{"content":"A"}}],"citations":{"a":"b"}})",
       "A"},
      {"citations on the message are not read",
       R"({"choices":[{"message":{"content":"A","citations":["m"]}}]})", "A"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(web::parse_answer(parse(c.reply))), c.want);
  }
  const auto live = web::parse_answer(parse(webtest::brave_data("chat_completion.json")));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->citations,
            (std::vector<std::string>{"https://en.wikipedia.org/wiki/Rayleigh_scattering",
                                      "https://www.nasa.gov/sky-blue",
                                      "https://en.wikipedia.org/wiki/Rayleigh_scattering"}));
}

// ---- rendering --------------------------------------------------------------------------------

TEST(RenderSearch, TextAndJsonBytes) {
  // Text lines are title, tab, url, then tab and description, with title and description folded
  // and the url raw. The last tab is left off only when the stored description is empty, so " \n"
  // folds to "" but keeps its tab: "\tu\t". JSON keeps every string raw and adds age last only
  // when present.
  struct Case {
    const char* name;
    unsigned count;
    std::vector<SearchResult> results;
    std::string_view text, json;
  };
  const Case cases[] = {
      {"empty", 10, {}, "", R"({"query":"q","count":10,"results":[]})"},
      {"age only in json, last",
       3,
       {{"T", "https://a/", "D", "2 days ago"}},
       "T\thttps://a/\tD",
       R"({"query":"q","count":3,"results":[{"title":"T","url":"https://a/","description":"D","age":"2 days ago"}]})"},
      {"empty description: no trailing tab",
       5,
       {{"T", "u", "", std::nullopt}},
       "T\tu",
       R"({"query":"q","count":5,"results":[{"title":"T","url":"u","description":""}]})"},
      {"blank description keeps its tab",
       5,
       {{"", "u", " \n", std::nullopt}},
       "\tu\t",
       R"({"query":"q","count":5,"results":[{"title":"","url":"u","description":" \n"}]})"},
      {"title and description folded, url as stored",
       5,
       {{" a\n\tb ", "u v\tw", "c  \u00a0 d\r\n", std::nullopt}, {"x", "y", "z", ""}},
       "a b\tu v\tw\tc d\nx\ty\tz",
       R"({"query":"q","count":5,"results":[{"title":" a\n\tb ","url":"u v\tw",)"
       "\"description\":\"c  \u00a0 d\\r\\n\"},"
       R"({"title":"x","url":"y","description":"z","age":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web::render_search_text(c.results), c.text);
    EXPECT_EQ(web::render_search_json("q", c.count, c.results), c.json);
  }
}

// Text lines are url, tab, folded content, with no title; the tab stays even for empty content, as
// in "u2\t". JSON adds a title key only when a title is set, even if it is empty.
TEST(RenderContext, TextAndJsonBytes) {
  struct Case {
    const char* name;
    std::vector<ContextSource> sources;
    std::string_view text, json;
  };
  const Case cases[] = {
      {"empty", {}, "", R"({"query":"q","sources":[]})"},
      {"chunks fold to one line in text, kept in json",
       {{"https://a/", "A", "first  chunk\nsecond\t chunk "}},
       "https://a/\tfirst chunk second chunk",
       R"({"query":"q","sources":[{"url":"https://a/","title":"A","content":"first  chunk\nsecond\t chunk "}]})"},
      {"no title: no key",
       {{"u1", std::nullopt, "c1"}, {"u2", "", ""}},
       "u1\tc1\nu2\t",
       R"({"query":"q","sources":[{"url":"u1","content":"c1"},{"url":"u2","title":"","content":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web::render_context_text(c.sources), c.text);
    EXPECT_EQ(web::render_context_json("q", c.sources), c.json);
  }
}

// Text is the answer unchanged, then "\n[n] url" for each citation, so an empty answer starts with
// a newline.
TEST(RenderAnswer, TextAndJsonBytes) {
  struct Case {
    const char* name;
    Answer answer;
    std::string_view text, json;
  };
  const Case cases[] = {
      {"no citations",
       {"Line one\n\nline  two", {}},
       "Line one\n\nline  two",
       R"({"question":"q","answer":"Line one\n\nline  two","citations":[]})"},
      {"numbered citations, duplicates kept",
       {"A", {"a", "b", "a"}},
       "A\n[1] a\n[2] b\n[3] a",
       R"({"question":"q","answer":"A","citations":["a","b","a"]})"},
      {"empty answer", {"", {"u"}}, "\n[1] u", R"({"question":"q","answer":"","citations":["u"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web::render_answer_text(c.answer), c.text);
    EXPECT_EQ(web::render_answer_json("q", c.answer), c.json);
  }
  // Twelve citations make the numbering cross into two digits.
  std::vector<std::string> many(12, "u");
  const std::string text = web::render_answer_text({"A", many});
  EXPECT_EQ(text.substr(text.size() - 14), "\n[11] u\n[12] u");
}

// Every byte 0x00-0x7F, then non-ASCII: only the quote, the backslash and the controls are
// escaped; "/" and DEL stay, and non-ASCII stays UTF-8.
TEST(RenderJson, EscapesOnlyQuoteBackslashAndControls) {
  std::string raw;
  for (int b = 0; b < 0x80; ++b) {
    raw.push_back(static_cast<char>(b));
  }
  raw += "\u00e9\u2028\U0001F600";
  const std::string escaped =
      R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
      R"(\u001e\u001f !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`)"
      "abcdefghijklmnopqrstuvwxyz{|}~\x7f\u00e9\u2028\U0001F600";
  const std::string q = "\"" + escaped + "\"";

  // Every string field of all three renderers uses the same escaping, so one expected form q
  // serves for each.
  EXPECT_EQ(web::render_search_json(raw, 1, {{raw, raw, raw, raw}}),
            R"({"query":)" + q + R"(,"count":1,"results":[{"title":)" + q + R"(,"url":)" + q +
                R"(,"description":)" + q + R"(,"age":)" + q + "}]}");
  EXPECT_EQ(web::render_context_json(raw, {{raw, raw, raw}}),
            R"({"query":)" + q + R"(,"sources":[{"url":)" + q + R"(,"title":)" + q +
                R"(,"content":)" + q + "}]}");
  EXPECT_EQ(web::render_answer_json(raw, {raw, {raw}}),
            R"({"question":)" + q + R"(,"answer":)" + q + R"(,"citations":[)" + q + "]}");
}

}  // namespace
