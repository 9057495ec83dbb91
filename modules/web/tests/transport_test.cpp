// HttpTransport and the JSON request functions against real HTTP servers on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "env_guard.hpp"
#include "loopback_server.hpp"
#include "net.hpp"
#include "subprocess.hpp"
#include "text.hpp"

namespace {

using webtest::EnvGuard;

using namespace std::chrono_literals;
using webtest::HttpRequest;
using webtest::HttpResponse;
using webtest::LoopbackServer;
using webtest::RawConnection;
using Response = web::TransportReply::Response;
using Failure = web::TransportReply::Failure;

// Deadline in seconds for each transport; the deadline tests use 1 instead.
constexpr unsigned k_timeout = 10;
// Exact failure text for a body that is not valid UTF-8; unlike the other failures, it does not
// begin with the URL.
constexpr std::string_view k_invalid_utf8 = "stream did not contain valid UTF-8";

// One-line summary of a reply for assertion messages; the body is cut to its first 200 bytes.
std::string describe(const web::TransportReply& reply) {
  if (const auto* f = std::get_if<Failure>(&reply.v)) {
    return "failure: " + f->text;
  }
  const auto& r = std::get<Response>(reply.v);
  return "status " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) +
         " body bytes: " + r.body.substr(0, 200);
}

// The response of `reply`; a test failure (and an empty response) when it is a failure.
Response response_of(const web::TransportReply& reply) {
  if (const auto* r = std::get_if<Response>(&reply.v)) {
    return *r;
  }
  ADD_FAILURE() << "expected a response, got " << describe(reply);
  // A zero status and an empty body make the caller's own checks fail as well, instead of stopping
  // the test.
  return {0, {}};
}

// The failure text of `reply`; a test failure (and an empty text) when it is a response.
std::string failure_of(const web::TransportReply& reply) {
  if (const auto* f = std::get_if<Failure>(&reply.v)) {
    return f->text;
  }
  ADD_FAILURE() << "expected a failure, got " << describe(reply);
  return {};
}

// Names compare without ASCII case, so duplicates are counted whatever their spelling; used to
// show that the transport sends a header once.
int count_headers(const HttpRequest& req, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : req.headers) {
    n += web::equals_ignore_ascii_case(k, name) ? 1 : 0;
  }
  return n;
}

// `plain` compressed by the system's gzip.
std::string gzip(const std::string& plain) {
  // The data goes through a file passed to sh as $1, so it needs no quoting. -n leaves out the
  // name and time, so the output depends only on the input, and -1 is the fastest level.
  webtest::TempDir dir;
  dir.write("plain", plain);
  const auto r = webtest::run_program("/bin/sh", {"-c", "exec gzip -1 -c -n -- \"$1\"", "sh",
                                                  dir.path() + "/plain"},
                                      {webtest::base_env("")});
  // A gzip failure is reported, but the output, possibly empty, is still returned.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// `n` bytes of printable ASCII that differ from one position to the next, so a shifted or
// reordered body does not compare equal.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Character i is '!' + (7i + i/4093) mod 90, which stays between '!' and 'z'; i = 0, 1, 2 give
    // '!', '(', '/'. The i/4093 term shifts the 90-step cycle every 4093 bytes.
    s[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 90);
  }
  return s;
}

// A redirect: the given status, a Location header and an empty body.
HttpResponse redirect(int status, std::string location) {
  return {status, {{"Location", std::move(location)}}, ""};
}


// Sends a response head promising `length` bytes, then one byte every `gap` until the peer is
// gone or `length` bytes are out.
webtest::Handler trickle(std::size_t length, std::chrono::milliseconds gap) {
  // The handler writes on the raw connection itself and returns no HttpResponse.
  return [length, gap](const HttpRequest&, RawConnection& raw) -> std::optional<HttpResponse> {
    if (!raw.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")) {
      return std::nullopt;
    }
    // A failing send ends the loop early, once the client has gone. For scale, 10000 bytes at 50
    // ms each would take over eight minutes.
    for (std::size_t i = 0; i < length && raw.send("a"); ++i) {
      std::this_thread::sleep_for(gap);
    }
    return std::nullopt;
  };
}

// ---- status and body ---------------------------------------------------------------------------

TEST(HttpTransport, ReturnsEveryStatusWithItsBody) {
  struct Case {
    int status;
    std::string body;
    webtest::HeaderList headers;
  };
  // Statuses from 2xx through 5xx all come back as a Response, not a Failure. The body is kept
  // byte for byte, including when it is empty.
  const Case cases[] = {
      {200, "plain body", {}},
      {201, "", {}},
      {299, "{\"x\":1}", {}},
      {301, "moved, but says not where", {}},  // a 3xx without Location is an answer
      {400, "bad request", {}},
      {404, "{\"error\":\"not found\"}", {{"Content-Type", "application/json"}}},
      {429, "slow down\n", {}},
      {500, "<html><body>boom</body></html>", {}},
      {503, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server and transport per case keep the cases independent.
    LoopbackServer server(webtest::always({c.status, c.headers, c.body}));
    web::HttpTransport t(k_timeout);
    const Response r = response_of(t.get(server.base() + "/s", {}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(HttpTransport, ReusesOneConnectionForSuccessiveRequestsToOneServer) {
  // One handler serves every path. connections() == 1 below shows that neither the 404, nor the
  // switch to POST, nor the extra header opened a new connection.
  LoopbackServer server([](const HttpRequest& req, RawConnection&) -> std::optional<HttpResponse> {
    return HttpResponse{req.target == "/missing" ? 404 : 200, {}, "{\"ok\":true}"};
  });
  web::HttpTransport t(k_timeout);
  EXPECT_EQ(response_of(t.get(server.base() + "/a", {})).status, 200);
  EXPECT_EQ(response_of(t.get(server.base() + "/missing", {})).status, 404);
  EXPECT_EQ(response_of(t.post_json(server.base() + "/b", {}, web::Json{{"k", 1}})).status, 200);
  EXPECT_EQ(response_of(t.get(server.base() + "/c?x=1", {{"X-Subscription-Token", "t"}})).status,
            200);
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
}

// ---- request headers and body -------------------------------------------------------------------

TEST(HttpTransport, AddsItsOwnHeadersOnlyWhereTheCallerSetsNone) {
  LoopbackServer server(webtest::always({200, {}, "ok"}));
  web::HttpTransport t(k_timeout);
  // The first request sets no headers, to show the defaults; the second overrides Accept and
  // User-Agent and adds three custom headers in a fixed order.
  response_of(t.get(server.base() + "/plain", {}));
  response_of(t.get(server.base() + "/custom", {{"Accept", "application/json"},
                                                {"User-Agent", "probe/1"},
                                                {"X-One", "1"},
                                                {"X-Empty", ""},
                                                {"X-Two", "2"}}));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);

  const HttpRequest& plain = reqs[0];
  EXPECT_EQ(plain.method, "GET");
  EXPECT_EQ(plain.header("Accept"), "*/*");
  EXPECT_THAT(plain.header("User-Agent").value_or(""),
              ::testing::MatchesRegex("libcurl/[0-9]+\\.[0-9]+\\.[0-9]+.*"));
  EXPECT_EQ(plain.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(plain.header("Content-Type"), std::nullopt);
  EXPECT_EQ(plain.body, "");

  const HttpRequest& custom = reqs[1];
  // The caller's Accept and User-Agent replace the defaults instead of being added next to them,
  // so each appears once.
  EXPECT_EQ(count_headers(custom, "Accept"), 1);
  EXPECT_EQ(custom.header("Accept"), "application/json");
  EXPECT_EQ(count_headers(custom, "User-Agent"), 1);
  EXPECT_EQ(custom.header("User-Agent"), "probe/1");
  // A header with an empty value is still sent.
  EXPECT_EQ(custom.header("X-Empty"), "");
  // Custom headers must arrive in the order the caller gave them.
  std::vector<std::string> order;
  for (const auto& [name, value] : custom.headers) {
    if (name.starts_with("X-")) {
      order.push_back(name + "=" + value);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"X-One=1", "X-Empty=", "X-Two=2"}));
}

TEST(HttpTransport, PostsCompactAsciiJsonWithItsContentType) {
  LoopbackServer server(webtest::always({200, {}, "{}"}));
  web::HttpTransport t(k_timeout);
  web::Json body;
  body["title"] = "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80";  // é, a CJK character, an emoji
  body["n"] = {1, 2.5, nullptr};
  body["a"] = web::Json::object({{"z", true}, {"b", "q\"\\\n"}});
  // The copy taken before sending shows that post_json leaves the caller's document unchanged.
  const web::Json before = body;

  EXPECT_EQ(response_of(t.post_json(server.base() + "/notes", {{"X-Trace", "1"}}, body)).status,
            200);
  EXPECT_EQ(body, before);
  ASSERT_EQ(server.requests().size(), 1u);
  const HttpRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(count_headers(req, "Content-Type"), 1);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Trace"), "1");
  // Content-Length equals the body the server received, so the body arrived in full.
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  // Compact form with no spaces, keys in the order they were set (z before b inside a), and quote,
  // backslash and newline escaped.
  EXPECT_EQ(req.body,
            "{\"title\":\"caf\\u00e9 \\u6f22 \\ud83d\\ude00\",\"n\":[1,2.5,null],"
            "\"a\":{\"z\":true,\"b\":\"q\\\"\\\\\\n\"}}");
  for (const char c : req.body) {
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << req.body;
  }
  // Parsing the sent body gives back the original document, so the escaping loses nothing.
  EXPECT_EQ(web::Json::parse(req.body), before);
}

TEST(HttpTransport, PostFollowsRedirectsAsABrowserDoes) {
  struct Case {
    int status;
    std::string_view method;
    bool keeps_body;
  };
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the POST with its
  // body and Content-Type.
  constexpr Case k_cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.status);
    // The lambda captures the case by reference; the case outlives the server, which is destroyed
    // at the end of each iteration.
    LoopbackServer server([&c](const HttpRequest& req, RawConnection&) {
      return req.target == "/move" ? std::optional(redirect(c.status, "/landed"))
                                   : std::optional(HttpResponse{200, {}, "landed"});
    });
    web::HttpTransport t(k_timeout);
    const Response r = response_of(t.post_json(server.base() + "/move", {}, web::Json{{"k", "v"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "landed");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/landed");
    EXPECT_EQ(reqs[1].method, c.method);
    EXPECT_EQ(reqs[1].body, c.keeps_body ? "{\"k\":\"v\"}" : "");
    if (c.keeps_body) {
      EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    }
  }
}

// ---- body reading: gzip, cap, UTF-8 -------------------------------------------------------------

TEST(HttpTransport, DecodesGzipBodies) {
  // A UTF-8 prefix followed by 100000 patterned bytes; the decoded body must match it byte for
  // byte.
  const std::string plain = "h\xC3\xA9llo from a gzip body\n" + pattern(100000);
  LoopbackServer server(webtest::always({200, {{"Content-Encoding", "gzip"}}, gzip(plain)}));
  web::HttpTransport t(k_timeout);
  const Response r = response_of(t.get(server.base() + "/z", {}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, plain);
  // The transport asked for gzip on its own, without the caller setting the header.
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");
}

TEST(HttpTransport, CorruptGzipIsAFailure) {
  const std::string good = gzip(pattern(5000));
  std::string flipped = good;
  // XOR with 0x55 flips four bits of one byte in the middle, leaving the gzip header intact so
  // that decoding itself has to fail.
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x55);
  struct Case {
    std::string_view name;
    std::string body;
  };
  const Case cases[] = {
      {"not gzip at all", "this is plain text, not gzip"},
      {"flipped byte", flipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(webtest::always({200, {{"Content-Encoding", "gzip"}}, c.body}));
    web::HttpTransport t(k_timeout);
    const std::string url = server.base() + "/bad.gz";
    // Decoding failures start with the URL followed by ": ".
    EXPECT_THAT(failure_of(t.get(url, {})), ::testing::StartsWith(url + ": "));
  }
}

TEST(HttpTransport, KeepsTheBodyUpToTheCapAndDropsTheRest) {
  // One pattern string, cut to each case's size, so the first k_body_cap bytes are the same in
  // every case.
  const std::string big = pattern(web::k_body_cap + 1024 * 1024);
  struct Case {
    std::string_view name;
    std::size_t sent;  // plain bytes the server has
    bool gzipped;
  };
  // Cases on both sides of k_body_cap, plain and gzipped. In each one the reply holds exactly
  // k_body_cap bytes, so the cap counts decoded bytes, not bytes on the wire.
  constexpr Case k_cases[] = {
      {"exactly the cap", web::k_body_cap, false},
      {"one byte over", web::k_body_cap + 1, false},
      {"a mebibyte over", web::k_body_cap + 1024 * 1024, false},
      {"gzip decoding to exactly the cap", web::k_body_cap, true},
      {"gzip decoding to past the cap", web::k_body_cap + 1024 * 1024, true},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = big.substr(0, c.sent);
    // Gzipped cases send the compressed bytes and announce them with Content-Encoding.
    HttpResponse full{200, {}, c.gzipped ? gzip(plain) : plain};
    if (c.gzipped) {
      full.headers.emplace_back("Content-Encoding", "gzip");
    }
    // The lambda captures full by reference, and full outlives the server; only /big gets the
    // large body.
    LoopbackServer server([&full](const HttpRequest& req, RawConnection&) {
      return req.target == "/big" ? full : HttpResponse{200, {}, "small"};
    });
    web::HttpTransport t(k_timeout);
    const Response r = response_of(t.get(server.base() + "/big", {}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), web::k_body_cap);
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print two strings of several
    // mebibytes.
    EXPECT_TRUE(r.body == big.substr(0, web::k_body_cap));
    // The transfer cut short leaves the transport usable.
    EXPECT_EQ(response_of(t.get(server.base() + "/next", {})).body, "small");
  }
}

TEST(HttpTransport, BodyThatIsNotUtf8IsAFailure) {
  // k_body_cap - 2 bytes of 'a', so the characters that follow straddle the cap.
  const std::string cap_minus = std::string(web::k_body_cap - 2, 'a');
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    bool ok;
  };
  // UTF-8 is checked after capping, whatever the status, 500 included. With "a\xC3\xA9" the cap
  // falls between the last character's two bytes, which is a failure. When the two-byte character
  // ends exactly at the cap, only "tail" is dropped and the body is accepted.
  const Case cases[] = {
      {"latin-1 page", 200, "<p>caf\xE9</p>", false},
      {"latin-1 error page", 500, "erreur \xE9", false},
      {"lone continuation byte", 200, "\x80", false},
      {"encoded surrogate", 200, "\xED\xA0\x80", false},
      {"cap splits a two-byte character", 200, cap_minus + "a\xC3\xA9", false},
      {"cap splits a four-byte character", 200, cap_minus + "\xF0\x9F\x98\x80", false},
      {"two-byte character ends at the cap", 200, cap_minus + "\xC3\xA9" + "tail", true},
      {"valid multi-byte text", 200, "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(webtest::always({c.status, {}, c.body}));
    web::HttpTransport t(k_timeout);
    const web::TransportReply reply = t.get(server.base() + "/page", {});
    if (c.ok) {
      const Response r = response_of(reply);
      // An accepted body is the input cut to k_body_cap; for example, the tail case loses its last
      // four bytes.
      EXPECT_EQ(r.body.size(), std::min(c.body.size(), web::k_body_cap));
      EXPECT_TRUE(c.body.starts_with(r.body));
    } else {
      EXPECT_EQ(failure_of(reply), k_invalid_utf8);
    }
  }
}

// ---- failures while reading ---------------------------------------------------------------------

TEST(HttpTransport, ConnectionLostMidBodyIsAFailure) {
  struct Case {
    std::string_view name;
    std::string head;
    bool reset;
  };
  const Case cases[] = {
      {"closed short of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false},
      {"reset short of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true},
      {"closed inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c](const HttpRequest&, RawConnection& raw) -> std::optional<HttpResponse> {
      // The partial body is 21 bytes, far short of the 1000 promised.
      raw.send(c.head + "only part of the body");
      if (c.reset) {
        raw.reset();
      }
      return std::nullopt;
    });
    web::HttpTransport t(k_timeout);
    const std::string url = server.base() + "/cut";
    EXPECT_THAT(failure_of(t.get(url, {})), ::testing::StartsWith(url + ": "));
  }
}

TEST(HttpTransport, RefusedConnectionIsAFailureNamingTheUrl) {
  // A port nothing listens on, so the connection is refused; the failure text starts with the full
  // URL, query included.
  const std::string url = "http://127.0.0.1:" + std::to_string(webtest::unused_port()) + "/x?q=1";
  web::HttpTransport t(k_timeout);
  EXPECT_THAT(failure_of(t.get(url, {})), ::testing::StartsWith(url + ": connection failed: "));
}

TEST(HttpTransport, BodyTrickledPastTheDeadlineFailsInAboutThatTime) {
  LoopbackServer server(trickle(10000, 50ms));
  // A one-second deadline against a body that would need over eight minutes at one byte per 50 ms.
  web::HttpTransport t(1);
  const std::string url = server.base() + "/slow";
  const auto start = std::chrono::steady_clock::now();
  const web::TransportReply reply = t.get(url, {});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(failure_of(reply), ::testing::StartsWith(url + ": deadline passed: "));
  // The lower bound shows the failure did not come before the deadline; the upper bound allows for
  // a slow machine.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 8s);
}

TEST(HttpTransport, DeadlineCoversTheWholeRedirectChain) {
  // Each hop alone fits in the one-second deadline; the two together do not.
  LoopbackServer server([](const HttpRequest& req, RawConnection&) {
    // Two hops take 1300 ms, so a deadline restarted on each hop would let this request succeed.
    std::this_thread::sleep_for(650ms);
    return req.target == "/first" ? redirect(302, "/second") : HttpResponse{200, {}, "late"};
  });
  web::HttpTransport t(1);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = failure_of(t.get(server.base() + "/first", {}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // HasSubstr, because the URL at the start of the text may be either hop's.
  EXPECT_THAT(text, ::testing::HasSubstr(": deadline passed: "));
  EXPECT_LT(elapsed, 8s);
}

// ---- redirects ----------------------------------------------------------------------------------

TEST(HttpTransport, FollowsFourRedirectsAndFailsOnTheFifth) {
  // "/hop/N" redirects to "/hop/N-1"; "/hop/0" is the target.
  LoopbackServer server([](const HttpRequest& req, RawConnection&) {
    // The target is "/hop/N", so substr(5) is N; "/hop/4" gives 4.
    const int n = std::stoi(req.target.substr(5));
    if (n == 0) {
      return HttpResponse{200, {}, "arrived"};
    }
    // Relative and absolute Location values alike.
    const std::string next = "/hop/" + std::to_string(n - 1);
    // Even N gets a relative 302, odd N an absolute 301 built from the Host header.
    return n % 2 == 0 ? redirect(302, next)
                      : redirect(301, "http://" + req.header("Host").value_or("") + next);
  });
  web::HttpTransport t(k_timeout);

  // /hop/4 needs four redirects and five requests, the most that still succeeds.
  const Response r = response_of(t.get(server.base() + "/hop/4", {}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  EXPECT_EQ(server.requests().size(), 5u);

  // Starting at /hop/5 requests hops 5 down to 1; the redirect from /hop/1 is the fifth and is
  // refused, so the failure names /hop/1.
  const std::string text = failure_of(t.get(server.base() + "/hop/5", {}));
  EXPECT_THAT(text, ::testing::StartsWith(server.base() + "/hop/1: "));
  EXPECT_THAT(text, ::testing::HasSubstr("redirect"));
  EXPECT_EQ(server.requests().size(), 10u);  // the fifth Location is not requested
}

TEST(HttpTransport, RefusesSchemesOtherThanHttpAndHttps) {
  // Only /ok answers; every other path redirects to a file: URL, to check the scheme on redirects.
  LoopbackServer server([](const HttpRequest& req, RawConnection&) {
    return req.target == "/ok" ? HttpResponse{200, {}, "ok"}
                               : redirect(302, "file:///etc/passwd");
  });
  web::HttpTransport t(k_timeout);
  const std::string port = std::to_string(server.port());
  const std::string refusal = ": invalid URL: only http:// and https:// URLs are fetched";
  // URLs with another scheme or none at all, the empty string included, fail before any connection
  // is made, and the failure text repeats the URL exactly.
  const std::string cases[] = {
      "file:///etc/passwd",
      "ftp://127.0.0.1:" + port + "/ok",
      "gopher://127.0.0.1:" + port + "/ok",
      "127.0.0.1:" + port + "/ok",
      "example.com/x",
      "",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    // get and post_json refuse in the same words.
    EXPECT_EQ(failure_of(t.get(url, {})), url + refusal);
    EXPECT_EQ(failure_of(t.post_json(url, {}, web::Json::object())), url + refusal);
  }
  // No case reached the server, not even the ftp and gopher ones aimed at its port.
  EXPECT_EQ(server.requests().size(), 0u);

  // The scheme is checked on every redirect too.
  EXPECT_EQ(failure_of(t.get(server.base() + "/away", {})), "file:///etc/passwd" + refusal);
  // Scheme names are case-insensitive.
  EXPECT_EQ(response_of(t.get("HTTP://127.0.0.1:" + port + "/ok", {})).body, "ok");
}

TEST(HttpTransport, SchemelessUrlFailureNamesTheTextBeforeTheFirstSlash) {
  web::HttpTransport t(k_timeout);
  // check_response turns the failure into a network error; the message names the text before the
  // first '/' as the host and adds a hint about the timeout.
  const auto checked = web::check_response("page fetch", "example.com/x",
                                           t.get("example.com/x", {}), {});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "network failure talking to example.com: example.com/x: invalid URL: only http:// "
            "and https:// URLs are fetched (deadline was --timeout; retry or raise it)");
}

// Two servers on different ports are different origins, so redirects between them show when the
// token header is dropped.
class CredentialRedirect : public ::testing::Test {
 protected:
  // `home` keeps redirects on its own origin or sends them to `other` (another port); `other`
  // answers or sends the request back home.
  CredentialRedirect()
      : home([this](const HttpRequest& req, RawConnection&) {
          if (req.target == "/away") {
            return redirect(302, other_base + "/landing");
          }
          if (req.target == "/around") {
            // A 307 keeps the POST and its body on the way to the other origin.
            return redirect(307, other_base + "/bounce");
          }
          if (req.target == "/same") {
            return redirect(301, "/final");
          }
          return HttpResponse{200, {}, "home"};
        }),
        other([this](const HttpRequest& req, RawConnection&) {
          if (req.target == "/bounce") {
            return redirect(307, home_base + "/final");
          }
          return HttpResponse{200, {}, "other"};
        }),
        home_base(home.base()),
        other_base(other.base()) {}

  // Members are built in declaration order, so both servers start before home_base and other_base
  // are set. The handlers read those strings only when a request arrives.
  LoopbackServer home;
  LoopbackServer other;
  std::string home_base;
  std::string other_base;
  // X-Subscription-Token is the secret header; Accept is an ordinary one that must survive the hop
  // to another origin.
  const web::Headers headers{{"X-Subscription-Token", "tok-123"}, {"Accept", "application/json"}};
};

TEST_F(CredentialRedirect, KeepsTheSecretHeaderOnTheAddressedOrigin) {
  web::HttpTransport t(k_timeout);
  // /same redirects with a relative Location on the same origin, so both requests carry the token.
  EXPECT_EQ(response_of(t.get(home_base + "/same", headers)).body, "home");
  const auto reqs = home.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const HttpRequest& req : reqs) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.header("X-Subscription-Token"), "tok-123");
  }
}

TEST_F(CredentialRedirect, DropsTheSecretHeaderOnceARedirectLeavesTheOrigin) {
  web::HttpTransport t(k_timeout);
  EXPECT_EQ(response_of(t.get(home_base + "/away", headers)).body, "other");
  // /around goes home, then other, then home again with 307s, keeping the POST body all the way.
  EXPECT_EQ(response_of(t.post_json(home_base + "/around", headers, web::Json{{"q", 1}})).body,
            "home");

  const auto home_reqs = home.requests();
  ASSERT_EQ(home_reqs.size(), 3u);
  EXPECT_EQ(home_reqs[0].header("X-Subscription-Token"), "tok-123");
  EXPECT_EQ(home_reqs[1].header("X-Subscription-Token"), "tok-123");
  // Back home after a detour: the token is not restored mid-chain.
  EXPECT_EQ(home_reqs[2].target, "/final");
  EXPECT_EQ(home_reqs[2].header("X-Subscription-Token"), std::nullopt);

  const auto other_reqs = other.requests();
  ASSERT_EQ(other_reqs.size(), 2u);
  for (const HttpRequest& req : other_reqs) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.header("X-Subscription-Token"), std::nullopt);
    EXPECT_EQ(req.header("Accept"), "application/json");
    // Every header value is scanned, not only the named one, so the token cannot pass under
    // another name.
    for (const auto& [name, value] : req.headers) {
      EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr("tok-123"))) << name;
    }
  }
  // The 307 to the other origin kept POST and its body while dropping the token.
  EXPECT_EQ(other_reqs[1].method, "POST");
  EXPECT_EQ(other_reqs[1].body, "{\"q\":1}");
}

TEST(HttpTransport, IgnoresProxySettingsInTheEnvironment) {
  LoopbackServer proxy(webtest::always({200, {}, "via proxy"}));
  LoopbackServer target(webtest::always({200, {}, "direct"}));
  const std::string via = proxy.base();
  // Both spellings of every proxy variable point at the proxy server.
  const EnvGuard env({{"http_proxy", via},
                      {"HTTP_PROXY", via},
                      {"https_proxy", via},
                      {"HTTPS_PROXY", via},
                      {"ALL_PROXY", via},
                      {"all_proxy", via},
                      {"no_proxy", "example.invalid"},
                      {"NO_PROXY", "example.invalid"}});
  web::HttpTransport t(k_timeout);
  EXPECT_EQ(response_of(t.get(target.base() + "/p", {})).body, "direct");
  EXPECT_EQ(response_of(t.post_json(target.base() + "/p", {}, web::Json::object())).body,
            "direct");
  // The proxy was never connected to, and the target got both requests directly.
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(target.requests().size(), 2u);
}

// ---- failure texts through check_response -------------------------------------------------------

TEST(HttpTransport, TokenInTheUrlIsScrubbedFromEveryFailureText) {
  const std::string token = "tok-SECRET-41184";
  const std::string query = "/notes?token=" + token;
  // Redirects to itself without end, each Location carrying the token in its query.
  LoopbackServer looping([&query](const HttpRequest&, RawConnection&) {
    return redirect(302, query);
  });
  LoopbackServer cut([](const HttpRequest&, RawConnection& raw) -> std::optional<HttpResponse> {
    // Promises 100 bytes, sends 5, then returns without sending more.
    raw.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    return std::nullopt;
  });
  LoopbackServer bad_gzip(webtest::always({200, {{"Content-Encoding", "gzip"}}, "not gzip"}));
  LoopbackServer slow(trickle(10000, 50ms));
  // A port nothing listens on, for the refused and scheme cases.
  const std::string refused = "127.0.0.1:" + std::to_string(webtest::unused_port());

  struct Case {
    std::string_view name;
    std::string url;
    std::string host;
  };
  // One case per failure path. host is host:port as written in the URL, and check_response must
  // extract it even from the ftp URL.
  const Case cases[] = {
      {"refused", "http://" + refused + query, refused},
      {"scheme", "ftp://" + refused + query, refused},
      {"redirect loop", looping.base() + query, "127.0.0.1:" + std::to_string(looping.port())},
      {"cut body", cut.base() + query, "127.0.0.1:" + std::to_string(cut.port())},
      {"corrupt gzip", bad_gzip.base() + query, "127.0.0.1:" + std::to_string(bad_gzip.port())},
      {"deadline", slow.base() + query, "127.0.0.1:" + std::to_string(slow.port())},
  };
  // A one-second deadline, so the trickle case fails quickly.
  web::HttpTransport t(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = failure_of(t.get(c.url, {}));
    // The raw text names the URL, so it carries the token until it is checked.
    EXPECT_THAT(text, ::testing::HasSubstr(token));
    // check_response gets the raw text wrapped as a failure, plus the token to scrub.
    const auto checked = web::check_response("joplin", c.url, web::TransportReply::failure(text),
                                             {token});
    ASSERT_FALSE(checked.has_value());
    const auto* network = std::get_if<web::WebError::Network>(&checked.error().v);
    ASSERT_NE(network, nullptr) << checked.error().message();
    EXPECT_EQ(network->host, c.host);
    // The error is the raw text run through scrub, which the token=*** substring confirms; the
    // full message must not contain the token.
    EXPECT_EQ(network->error, web::scrub(text, {token}));
    EXPECT_THAT(network->error, ::testing::HasSubstr("token=***"));
    EXPECT_THAT(checked.error().message(), ::testing::Not(::testing::HasSubstr(token)));
  }
}

// ---- JSON requests ------------------------------------------------------------------------------

TEST(HttpGetJson, DecodesOneDocumentWithWhiteSpaceAround) {
  // Whitespace before and after one document is allowed, \r\n included.
  LoopbackServer server(webtest::always({200, {}, " \n {\"z\":1,\"a\":[true,null]} \r\n"}));
  web::HttpTransport t(k_timeout);
  const auto doc = web::http_get_json(t, "joplin", server.base() + "/folders", {}, {"tok"});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // dump keeps the keys in the order received, z before a.
  EXPECT_EQ(doc->dump(), "{\"z\":1,\"a\":[true,null]}");
}

TEST(HttpGetJson, BodyThatIsNotOneDocumentGivesTheReadersDescription) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string message;
  };
  // The parser's message is passed on in full after the service name. The token in the last-read
  // excerpt is scrubbed to ***, and a raw newline there shows as <U+000A>.
  const Case cases[] = {
      {"empty", "",
       "could not decode brave search response: parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"trailing garbage", "{\"a\":1} x",
       "could not decode brave search response: parse error at line 1, column 9: syntax error "
       "while parsing value - invalid literal; last read: '1} x'; expected end of input"},
      {"two documents", "{\"a\":1}\n{\"b\":2}",
       "could not decode brave search response: parse error at line 2, column 1: syntax error "
       "while parsing value - unexpected '{'; expected end of input"},
      {"html", "<!doctype html><p>hi</p>",
       "could not decode brave search response: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '<'"},
      {"secret in what was read", "\"key-SECRET-7\n\"",
       "could not decode brave search response: parse error at line 2, column 0: syntax error "
       "while parsing value - invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n; last read: '\"***<U+000A>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(webtest::always({200, {}, c.body}));
    web::HttpTransport t(k_timeout);
    const auto doc = web::http_get_json(t, "brave search", server.base() + "/res/v1/web/search",
                                        {{"X-Subscription-Token", "key-SECRET-7"}},
                                        {"key-SECRET-7"});
    ASSERT_FALSE(doc.has_value());
    ASSERT_TRUE(std::holds_alternative<web::WebError::Decode>(doc.error().v));
    EXPECT_EQ(doc.error().message(), c.message);
  }
}

TEST(HttpGetJson, ErrorStatusWithJsonBodyIsNotDecoded) {
  // A non-2xx status becomes an Http error carrying the scrubbed body, even when that body is
  // valid JSON.
  const std::string body = "{\"error\":\"no such key key-SECRET-7\"}";
  LoopbackServer server(webtest::always({404, {{"Content-Type", "application/json"}}, body}));
  web::HttpTransport t(k_timeout);
  const auto doc = web::http_get_json(t, "brave search", server.base() + "/x", {},
                                      {"key-SECRET-7"});
  ASSERT_FALSE(doc.has_value());
  ASSERT_TRUE(std::holds_alternative<web::WebError::Http>(doc.error().v));
  EXPECT_EQ(doc.error().message(),
            "brave search returned HTTP 404: {\"error\":\"no such key ***\"}");
}

TEST(HttpPostJson, SendsTheBodyAndDecodesTheReply) {
  LoopbackServer server([](const HttpRequest& req, RawConnection&) {
    // Echoes the request body inside an object, so the reply shows that the body arrived and was
    // decoded.
    return HttpResponse{200, {}, "{\"echo\":" + req.body + "}"};
  });
  web::HttpTransport t(k_timeout);
  const web::Json body{{"title", "\xE2\x86\x92 note"}, {"parent_id", "abc"}};
  const auto doc = web::http_post_json(t, "joplin", server.base() + "/notes?token=t", {}, body,
                                       {"t"});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ((*doc)["echo"], body);
  EXPECT_EQ(server.requests().at(0).body, "{\"title\":\"\\u2192 note\",\"parent_id\":\"abc\"}");
}

}  // namespace
