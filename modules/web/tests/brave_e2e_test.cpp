// The Brave verbs end to end: the test-only build of the binary against a fake Brave API on
// loopback, comparing whole outputs and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "brave_fixtures.hpp"
#include "loopback_server.hpp"
#include "subprocess.hpp"
#include "text.hpp"

namespace {

// Passed to the child only through its environment. expect_no_key checks stdout and stderr for it,
// so any echo of the key fails the test.
constexpr std::string_view k_key = "BSA-e2e-key-2b81d0";

// Answers each endpoint with its fixture, and anything else with 404.
std::optional<webtest::HttpResponse> fake_brave(const webtest::HttpRequest& request,
                                                webtest::RawConnection&) {
  // Matching only the prefix ignores the query string. Each test checks the exact target
  // separately through server.requests().
  const std::string_view target = request.target;
  const webtest::HeaderList json = {{"Content-Type", "application/json"}};
  if (target.find("/res/v1/web/search?") == 0) {
    return webtest::HttpResponse{200, json, webtest::brave_data("web_search.json")};
  }
  if (target.find("/res/v1/llm/context?") == 0) {
    return webtest::HttpResponse{200, json, webtest::brave_data("llm_context.json")};
  }
  // The chat route has no query, so its target must match exactly.
  if (target == "/res/v1/chat/completions") {
    return webtest::HttpResponse{200, json, webtest::brave_data("chat_completion.json")};
  }
  // A request to any other path gets an HTTP failure instead of a fixture, which makes a wrong
  // path visible as an error.
  return webtest::HttpResponse{404, {}, "not found"};
}

class BraveEndToEnd : public testing::Test {
 protected:
  // The environment of one run: HOME at an empty folder (no vault), the key unless left out,
  // and the Brave base at `server`.
  [[nodiscard]] std::vector<std::string> env(const webtest::LoopbackServer& server,
                                             bool with_key = true) const {
    std::vector<std::string> e = webtest::base_env(m_home.path());
    if (with_key) {
      e.push_back("BRAVE_SEARCH_API_KEY=" + std::string(k_key));
    }
    // The base ends in /res/v1, so the targets the fake receives carry the same path prefix as the
    // expected targets in the cases.
    e.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=" + server.base() + "/res/v1");
    return e;
  }

  static webtest::RunResult run(const std::vector<std::string>& args,
                                const std::vector<std::string>& environment) {
    // TOLVAN_WEB_TESTBASE_BINARY is a macro the build must define. The environment given here is
    // the only one each test supplies to the child.
    return webtest::run_program(TOLVAN_WEB_TESTBASE_BINARY, args, {environment});
  }

  static void expect_no_key(const webtest::RunResult& r) {
    EXPECT_EQ(r.out.find(k_key), std::string::npos);
    EXPECT_EQ(r.err.find(k_key), std::string::npos);
  }

  // Shared by every run within one test, so all runs see the same empty HOME.
  webtest::TempDir m_home;
};

TEST_F(BraveEndToEnd, EachVerbInTextAndJson) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
    std::string method, target;
  };
  // Each case pairs arguments with the fixture output and the single request the fake must see.
  // The text and JSON forms of a verb expect the same target. This shows that --json may come
  // first or last and that query words are joined by single spaces. Search uses count 3 from -n,
  // and context defaults to 5.
  const Case cases[] = {
      {{"rust", "borrow", "checker", "-n", "3"},
       webtest::k_search_text,
       "GET",
       "/res/v1/web/search?q=rust%20borrow%20checker&count=3"},
      {{"--json", "rust borrow checker", "-n", "3"},
       webtest::k_search_json,
       "GET",
       "/res/v1/web/search?q=rust%20borrow%20checker&count=3"},
      {{"context", "sqlite wal mode"},
       webtest::k_context_text,
       "GET",
       "/res/v1/llm/context?q=sqlite%20wal%20mode&count=5"},
      {{"context", "sqlite", "wal", "mode", "--json"},
       webtest::k_context_json,
       "GET",
       "/res/v1/llm/context?q=sqlite%20wal%20mode&count=5"},
      {{"ask", "why is the sky blue"}, webtest::k_ask_text, "POST", "/res/v1/chat/completions"},
      {{"ask", "--json", "why", "is", "the", "sky", "blue"},
       webtest::k_ask_json,
       "POST",
       "/res/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    // A new server for each case, so requests() holds only this run's request and the size check
    // of 1 is exact.
    webtest::LoopbackServer server(fake_brave);
    const webtest::RunResult r = run(c.args, env(server));
    EXPECT_EQ(r.status, 0);
    // The program adds one newline after the rendered output, which the fixture constants leave
    // off.
    EXPECT_EQ(r.out, std::string(c.want) + "\n");
    EXPECT_EQ(r.err, "");
    expect_no_key(r);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const webtest::HttpRequest& q = requests[0];
    EXPECT_EQ(q.method, c.method);
    EXPECT_EQ(q.target, c.target);
    EXPECT_EQ(q.header("X-Subscription-Token"), std::string(k_key));
    // The program's Accept replaces the client's own; it is not sent twice.
    int accepts = 0;
    for (const auto& [name, value] : q.headers) {
      if (web::equals_ignore_ascii_case(name, "Accept")) {
        ++accepts;
        EXPECT_EQ(value, "application/json");
      }
    }
    EXPECT_EQ(accepts, 1);
    if (c.method == "POST") {
      EXPECT_EQ(q.header("Content-Type"), "application/json");
      // Both ask cases expect this same body, because the split question words are joined back
      // into one string.
      EXPECT_EQ(q.body,
                R"({"model":"brave","messages":[{"role":"user","content":"why is the sky blue"}],)"
                R"("stream":false})");
    }
  }
}

TEST_F(BraveEndToEnd, EmptySearchSucceedsWithTheNoteOnStderr) {
  // One server answers both runs with the empty fixture, so its request log holds two entries.
  webtest::LoopbackServer server(webtest::always(
      {200, {{"Content-Type", "application/json"}}, webtest::brave_data("web_search_empty.json")}));
  const webtest::RunResult text = run({"qzxv", "caf\u00e9", "nothing"}, env(server));
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "");
  // The note quotes the query as typed, with é left raw, while the request target below
  // percent-encodes it.
  EXPECT_EQ(text.err, "no results for \"qzxv caf\u00e9 nothing\"\n");

  const webtest::RunResult json = run({"qzxv", "--json"}, env(server));
  EXPECT_EQ(json.status, 0);
  // The JSON form prints an empty result list with the default count of 5 and writes no note.
  EXPECT_EQ(json.out, "{\"query\":\"qzxv\",\"count\":5,\"results\":[]}\n");
  EXPECT_EQ(json.err, "");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/res/v1/web/search?q=qzxv%20caf%C3%A9%20nothing&count=5");
}

TEST_F(BraveEndToEnd, FailedRequestPrintsOneLineAndNothingOnStdout) {
  // A server that rejects the key and echoes it back in the body.
  webtest::LoopbackServer server([](const webtest::HttpRequest& request, webtest::RawConnection&) {
    return std::optional<webtest::HttpResponse>(webtest::HttpResponse{
        401,
        {{"Content-Type", "application/json"}},
        R"({"type":"ErrorResponse","error":{"code":"SUBSCRIPTION_TOKEN_INVALID","detail":"bad token )" +
            request.header("X-Subscription-Token").value_or("") + R"("}})"});
  });
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const Case cases[] = {
      {{"some query"}, "brave search"},
      {{"context", "some query", "--json"}, "brave context"},
      {{"ask", "a question"}, "brave ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const webtest::RunResult r = run(c.args, env(server));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvan-web: " + c.what +
                         R"( returned HTTP 401: {"type":"ErrorResponse","error":{"code":)"
                         R"("SUBSCRIPTION_TOKEN_INVALID","detail":"bad token ***"}})"
                         "\n");
    expect_no_key(r);
  }
  // One server serves all three cases, and each run sends exactly one request.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(BraveEndToEnd, UndecodableReplyAndRefusedConnectionFailWithOneLine) {
  // Valid JSON without web.results fails the shape check, not the parse.
  webtest::LoopbackServer server(webtest::always({200, {}, R"({"query":{"original":"q"}})"}));
  const webtest::RunResult decode = run({"hello"}, env(server));
  EXPECT_EQ(decode.status, 1);
  EXPECT_EQ(decode.out, "");
  EXPECT_EQ(decode.err,
            "tolvan-web: could not decode brave search response: no web.results array in "
            "response\n");

  // The environment is built by hand because env() needs a running server. Nothing in the test
  // listens on this port.
  const std::uint16_t port = webtest::unused_port();
  std::vector<std::string> refused = webtest::base_env(m_home.path());
  refused.push_back("BRAVE_SEARCH_API_KEY=" + std::string(k_key));
  refused.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=http://127.0.0.1:" + std::to_string(port) +
                    "/res/v1");
  const webtest::RunResult network = run({"ask", "hello"}, refused);
  EXPECT_EQ(network.status, 1);
  EXPECT_EQ(network.out, "");
  // Only the head is compared; the rest is the transport's own error text, whose wording is not
  // fixed here.
  const std::string head =
      "tolvan-web: network failure talking to 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(network.err.substr(0, head.size()), head);
  // The single newline being the last character shows the whole error is one line.
  EXPECT_EQ(network.err.find('\n'), network.err.size() - 1) << network.err;
  expect_no_key(network);
}

TEST_F(BraveEndToEnd, MissingKeySendsNothing) {
  webtest::LoopbackServer server(fake_brave);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hello"}, {"context", "hello"}, {"ask", "hello", "--json"}}) {
    SCOPED_TRACE(args.front());
    const webtest::RunResult r = run(args, env(server, false));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tolvan-web: no Brave key \u2014 `secrets set BRAVE_SEARCH_API_KEY` (vault is read "
              "automatically), or export BRAVE_SEARCH_API_KEY\n");
  }
  // A missing key stops every verb before any connection is made.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
