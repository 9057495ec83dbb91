// Faults injected through the binary: every failing peer (Brave, the page, Joplin) must end the
// run with exactly one error line, status 1, nothing on standard output, and neither the Brave key
// nor the Joplin token in either stream. Every peer is a server on 127.0.0.1 started here, or an
// address that cannot answer (a closed port, a name under the reserved .invalid domain).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "subprocess.hpp"

// Declared here for posix_spawnp below, which takes the environment explicitly; passing it gives
// the python3 child this test process's own environment.
extern char** environ;

namespace {

using webtest::HttpRequest;
using webtest::HttpResponse;
using webtest::LoopbackServer;
using webtest::RawConnection;

// The secrets are handed to the program through its environment. Every row checks that neither
// string appears in standard output or error, and scrub_secrets maps both to "***" when an
// expected URL is built.
const std::string k_key = "BSAfaultKey_0123456789-abcdefXYZ";
const std::string k_token = "joplinFaultToken9f8e7d6c5b4a3210";
// The program ends every network failure message with this suffix. The network_kind rows require
// standard error to end with it, and the detail is cut from between the prefix and this suffix.
const std::string k_deadline_hint = " (deadline was --timeout; retry or raise it)\n";

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate, which no client trusts.
// It completes no handshake a verifying client would accept; that is all it is for.
class UntrustedTlsServer {
 public:
  // Each step can fail: no openssl, no pipe, no python3, or no port line. Every failure returns
  // early and leaves m_port at 0, which the TLS rows report instead of hanging.
  UntrustedTlsServer() {
    const std::string cert = m_dir.path() + "/cert.pem";
    const std::string key = m_dir.path() + "/key.pem";
    const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                            "-nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key + " -out " + cert +
                            " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) {
      return;
    }
    // Serves at most 20 connections or 60 seconds, whichever ends first.
    const std::string script =
        "import socket, ssl, sys, time\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain('" + cert + "', '" + key + "')\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8); s.settimeout(60)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "end = time.time() + 60\n"
        "for _ in range(20):\n"
        "    if time.time() > end: break\n"
        "    try:\n"
        "        c, _ = s.accept()\n"
        "    except OSError:\n"
        "        break\n"
        "    try:\n"
        "        t = ctx.wrap_socket(c, server_side=True); t.recv(1); t.close()\n"
        "    except (OSError, ssl.SSLError):\n"
        "        c.close()\n";
    // The pipe carries the one line the child prints first: the port the kernel chose when it
    // bound to port 0.
    int fds[2];
    if (::pipe(fds) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the write end and the read end is closed. Standard
    // error goes to /dev/null so Python errors stay out of the test log.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"python3", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      m_pid = -1;
      ::close(fds[0]);
      return;
    }
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the newline, at most 16 characters; a port has at most five
    // digits, so the cap only stops runaway output.
    while (line.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    ::close(fds[0]);
    // An empty line, from a child that exited silently, keeps port 0; otherwise a line such as
    // "43121" becomes 43121.
    if (!line.empty()) {
      m_port = static_cast<std::uint16_t>(std::stoi(line));
    }
  }
  // Stops and reaps the child so no server outlives the test. m_pid stays -1 when spawning failed,
  // so nothing is signalled then.
  ~UntrustedTlsServer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  // Copies are deleted because two owners of one pid would both kill and wait on it.
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

  // 0 when openssl or python3 could not start it.
  [[nodiscard]] std::uint16_t port() const { return m_port; }

 private:
  // Declared first, so the directory exists before the constructor body writes the key and
  // certificate into it. It is removed only after the destructor body has killed the server.
  webtest::TempDir m_dir;
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

// ---- misbehaving handlers -------------------------------------------------------------------------

webtest::Handler reply(int status, std::string body, webtest::HeaderList headers = {}) {
  // Wraps one fixed response into a handler that returns it for every request, whatever the method
  // or target.
  return webtest::always({status, std::move(headers), std::move(body)});
}

webtest::Handler reset_mid_body() {
  // Promises 4000 bytes of JSON and sends a few dozen, then pauses so they reach the client before
  // the reset. Returning nullopt tells the server no response of its own follows; the program must
  // report "connection lost".
  return [](const HttpRequest&, RawConnection& conn) -> std::optional<HttpResponse> {
    conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n"
              "{\"web\":{\"results\":[{\"url\":\"https://a.example/\",\"title\":\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn.reset();
    return std::nullopt;
  };
}

// The head at once, then one body byte every 100 ms: 60 bytes at most, far past one second.
webtest::Handler trickle() {
  return [](const HttpRequest&, RawConnection& conn) -> std::optional<HttpResponse> {
    // A failed send means the client has closed the connection, so the handler stops early instead
    // of writing on.
    if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n")) {
      return std::nullopt;
    }
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!conn.send(" ")) {
        break;
      }
    }
    return std::nullopt;
  };
}

// The header claims gzip while the body is plain text, so decompression must fail with "body
// decoding failed".
webtest::Handler corrupt_gzip() {
  return reply(200, "this is not gzip data, whatever the header says",
               {{"Content-Encoding", "gzip"}});
}

// 3 for "/r3...", 0 for any other target.
int redirect_hop(std::string_view target) {
  // Only one digit is read. "/r3?key=..." gives 3, while "/" and "/res/v1/web/search" give 0, so
  // the first request of a run starts the chain at /r1.
  if (target.size() > 2 && target.starts_with("/r") && target[2] >= '1' && target[2] <= '9') {
    return target[2] - '0';
  }
  return 0;
}

// Every request is sent on to /r1, /r2, ... with the secret in the Location when one is given.
webtest::Handler endless_redirects(std::string secret_param = "") {
  // The secret is appended after the hop number, as in "/r2?token=...". Every later request and
  // the final error therefore carry it unless the program masks it.
  return [secret_param](const HttpRequest& req, RawConnection&) -> std::optional<HttpResponse> {
    // Five requests arrive at /res/..., /r1, /r2, /r3 and /r4. The answer to the fifth names /r5,
    // the fifth redirect in a row, which the program refuses.
    const int hop = redirect_hop(req.target) + 1;
    return HttpResponse{302, {{"Location", "/r" + std::to_string(hop) + secret_param}}, ""};
  };
}

// 17 MiB of small JSON items: the cap cuts the document in the middle of one, right after the
// "{" of an item, so the reader reports the end of input at column 2^24 + 1.
std::string seventeen_mib_json() {
  // Worked numbers: the prefix is 19 bytes and each item 29. 19 + 578524 × 29 = 16777215 bytes end
  // on a comma, so byte 2^24 is the "{" of the next item.
  std::string body = "{\"web\":{\"results\":[";
  const std::string item = "{\"url\":\"https://a.example/\"},";
  while (body.size() < 17u * 1024 * 1024) {
    body += item;
  }
  // The closing item makes the uncut document valid JSON, so the only parse error can come from
  // the cut.
  body += "{\"url\":\"u\"}]}}";
  return body;
}

// 17 MiB of the three-byte character U+20AC: the cap at 2^24 bytes splits one.
std::string seventeen_mib_of_euros() {
  std::string body;
  body.reserve(17u * 1024 * 1024 + 3);
  // 2^24 = 3 × 5592405 + 1, so the cap keeps the first byte of character 5592406 and drops its
  // other two, leaving a broken sequence at the very end.
  while (body.size() < 17u * 1024 * 1024) {
    body += "\xE2\x82\xAC";
  }
  return body;
}

// ---- the table ---------------------------------------------------------------------------------------

enum class Side { Search, Context, Ask, Page, Joplin };
// How the failing peer is reached: a server started here, a port nothing listens on, a name that
// cannot resolve, or the self-signed TLS server.
enum class Peer { Loopback, Refused, Unresolvable, UntrustedTls };

// One row of the table. Each row sets exactly one of want or network_kind: want for an exact
// comparison, network_kind for a prefix and suffix check around libcurl's wording.
struct FaultCase {
  std::string name;
  Side side;
  Peer peer;
  webtest::Handler fault;              // the faulty peer, when it is a loopback server
  std::vector<std::string> extra;      // appended to the arguments
  std::string want;                    // the whole standard error; {host} and {url} filled in
  std::string network_kind;            // when set: a network failure with libcurl's own detail
};

std::vector<FaultCase> fault_cases() {
  // The echo bodies hold the raw secrets, so their expected messages show "***" where the program
  // must have masked them.
  const std::string key_echo = "{\"message\":\"bad key " + k_key + "\"}";
  const std::string token_echo = "{\"error\":\"Invalid \\\"token\\\": " + k_token + "\"}";
  const std::string html = "<!DOCTYPE html><html><body>Service Unavailable</body></html>";
  const std::string net = "tolvan-web: network failure talking to {host}: ";
  // Every HTML reply gets this parse error, because the first byte, '<', cannot start a JSON
  // value.
  const std::string html_decode =
      " response: parse error at line 1, column 1: syntax error while parsing value - invalid "
      "literal; last read: '<'\n";
  // {url} becomes the URL of the last request made, which the test loop computes from what the
  // server recorded.
  const std::string redirects = "{url}: too many redirects: more than 4 in a row";
  const std::string not_utf8 = "stream did not contain valid UTF-8";
  // Both "--timeout 1" and "--timeout=1" are used. The context row answers 203 and still expects a
  // decode error. The last row passes "Fault Book" as an extra argument, so the Joplin side looks
  // up a notebook and fails at /folders instead of /notes.
  return {
      {"brave refused", Side::Search, Peer::Refused, {}, {}, "", "connection failed"},
      {"page refused", Side::Page, Peer::Refused, {}, {}, "", "connection failed"},
      {"joplin refused", Side::Joplin, Peer::Refused, {}, {}, "", "connection failed"},
      {"brave name unresolvable", Side::Search, Peer::Unresolvable, {}, {}, "",
       "name resolution failed"},
      {"page name unresolvable", Side::Page, Peer::Unresolvable, {}, {}, "",
       "name resolution failed"},
      {"joplin name unresolvable", Side::Joplin, Peer::Unresolvable, {}, {}, "",
       "name resolution failed"},
      {"brave untrusted certificate", Side::Search, Peer::UntrustedTls, {}, {}, "", "TLS failure"},
      {"page untrusted certificate", Side::Page, Peer::UntrustedTls, {}, {}, "", "TLS failure"},
      {"brave reset mid-body", Side::Search, Peer::Loopback, reset_mid_body(), {}, "",
       "connection lost"},
      {"page reset mid-body", Side::Page, Peer::Loopback, reset_mid_body(), {}, "",
       "connection lost"},
      {"joplin reset mid-body", Side::Joplin, Peer::Loopback, reset_mid_body(), {}, "",
       "connection lost"},
      {"brave body trickled past --timeout 1", Side::Search, Peer::Loopback, trickle(),
       {"--timeout", "1"}, "", "deadline passed"},
      {"page body trickled past --timeout 1", Side::Page, Peer::Loopback, trickle(),
       {"--timeout=1"}, "", "deadline passed"},
      {"brave corrupt gzip", Side::Search, Peer::Loopback, corrupt_gzip(), {}, "",
       "body decoding failed"},
      {"page corrupt gzip", Side::Page, Peer::Loopback, corrupt_gzip(), {}, "",
       "body decoding failed"},
      {"brave five redirects", Side::Search, Peer::Loopback, endless_redirects(), {},
       net + redirects + k_deadline_hint, ""},
      {"page five redirects", Side::Page, Peer::Loopback, endless_redirects(), {},
       net + redirects + k_deadline_hint, ""},
      {"joplin five redirects carrying the token", Side::Joplin, Peer::Loopback,
       endless_redirects("?token=" + k_token), {}, net + redirects + k_deadline_hint, ""},
      {"brave five redirects carrying the key", Side::Search, Peer::Loopback,
       endless_redirects("?key=" + k_key), {}, net + redirects + k_deadline_hint, ""},
      {"brave 17 MiB body cut at the cap", Side::Search, Peer::Loopback,
       reply(200, seventeen_mib_json()), {},
       "tolvan-web: could not decode brave search response: parse error at line 1, column "
       "16777217: syntax error while parsing object key - unexpected end of input; expected "
       "string literal\n",
       ""},
      {"page 17 MiB cut inside a character", Side::Page, Peer::Loopback,
       reply(200, seventeen_mib_of_euros()), {}, net + not_utf8 + k_deadline_hint, ""},
      {"brave invalid UTF-8", Side::Search, Peer::Loopback,
       reply(200, "{\"web\":{\"results\":[{\"url\":\"caf\xE9\"}]}}"), {},
       net + not_utf8 + k_deadline_hint, ""},
      {"page invalid UTF-8", Side::Page, Peer::Loopback,
       reply(200, "<html><title>Caf\xE9</title></html>"), {}, net + not_utf8 + k_deadline_hint,
       ""},
      {"joplin invalid UTF-8", Side::Joplin, Peer::Loopback, reply(200, "{\"id\":\"\xFF\"}"), {},
       net + not_utf8 + k_deadline_hint, ""},
      {"brave 2xx with HTML", Side::Search, Peer::Loopback, reply(200, html), {},
       "tolvan-web: could not decode brave search" + html_decode, ""},
      {"brave context 2xx with HTML", Side::Context, Peer::Loopback, reply(203, html), {},
       "tolvan-web: could not decode brave context" + html_decode, ""},
      {"brave ask 2xx with HTML", Side::Ask, Peer::Loopback, reply(200, html), {},
       "tolvan-web: could not decode brave ask" + html_decode, ""},
      {"joplin 2xx with HTML", Side::Joplin, Peer::Loopback, reply(200, html), {},
       "tolvan-web: could not decode joplin" + html_decode, ""},
      {"brave 401 echoing the key", Side::Search, Peer::Loopback, reply(401, key_echo), {},
       "tolvan-web: brave search returned HTTP 401: {\"message\":\"bad key ***\"}\n", ""},
      {"brave 500 status page echoing the key", Side::Ask, Peer::Loopback,
       reply(500, "<h1>500</h1>\n<p>key=" + k_key + "</p>\n"), {},
       "tolvan-web: brave ask returned HTTP 500: <h1>500</h1>\n<p>key=***</p>\n\n", ""},
      {"page 404 echoing the token", Side::Page, Peer::Loopback,
       reply(404, "no page for token " + k_token), {},
       "tolvan-web: page fetch returned HTTP 404: no page for token ***\n", ""},
      {"joplin 401 echoing the token", Side::Joplin, Peer::Loopback, reply(401, token_echo), {},
       "tolvan-web: joplin returned HTTP 401: {\"error\":\"Invalid \\\"token\\\": ***\"}\n", ""},
      {"joplin 500 echoing the token over two lines", Side::Joplin, Peer::Loopback,
       reply(500, "Internal Server Error\nrequest /notes?token=" + k_token), {},
       "tolvan-web: joplin returned HTTP 500: Internal Server Error\nrequest /notes?token=***\n",
       ""},
      {"joplin note created without id", Side::Joplin, Peer::Loopback,
       reply(200, "{\"title\":\"x\",\"ID\":\"upper\",\"id\":7}"), {},
       "tolvan-web: could not decode joplin response: created note has no id\n", ""},
      {"joplin folder created without id", Side::Joplin, Peer::Loopback,
       [](const HttpRequest& req, RawConnection&) -> std::optional<HttpResponse> {
         // A GET lists no folders, so the notebook is missing and must be created; the POST that
         // creates it gets back an object without an id.
         if (req.method == "GET") {
           return HttpResponse{200, {}, "{\"items\":[],\"has_more\":false}"};
         }
         return HttpResponse{200, {}, "{\"parent_id\":\"\",\"title\":\"Fault Book\"}"};
       },
       {"Fault Book"}, "tolvan-web: could not decode joplin response: created folder has no id\n",
       ""},
  };
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Masks both secrets as the program is expected to, so a recorded request target can be turned
// into the URL the error message must name.
std::string scrub_secrets(std::string text) {
  replace_all(text, k_token, "***");
  replace_all(text, k_key, "***");
  return text;
}

// The program's own version of a page: plain, titled, and free of anything to neutralise.
webtest::Handler good_page() {
  return reply(200, "<html><head><title>Fault page</title></head><body>ok</body></html>");
}

// A healthy Joplin for rows where another peer fails: GETs list no folders and POSTs return a note
// id.
webtest::Handler good_joplin() {
  return [](const HttpRequest& req, RawConnection&) -> std::optional<HttpResponse> {
    if (req.method == "GET") {
      return HttpResponse{200, {}, "{\"items\":[],\"has_more\":false}"};
    }
    return HttpResponse{200, {}, "{\"id\":\"n0000000000000000000000000000001\"}"};
  };
}

}  // namespace

// For each row: choose the failing peer's base URL, start a healthy page and Joplin, and run the
// binary. Then check status 1, empty stdout, the stderr text, the absence of both secrets, and
// which peers were reached.
TEST(Faults, EveryFailingPeerGivesOneErrorLineAndLeaksNoSecret) {
  // Started once for all rows. If it could not start, the ASSERT in the first TLS row ends the
  // whole test, and later rows do not run.
  UntrustedTlsServer tls;
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    // Engaged only for loopback rows and recreated each iteration, so each row gets a fresh server
    // and a fresh request log.
    std::optional<LoopbackServer> faulty;
    std::string base;
    switch (c.peer) {
      case Peer::Loopback:
        faulty.emplace(c.fault);
        base = faulty->base();
        break;
      case Peer::Refused:
        // A port nothing listens on, so the connection is refused.
        base = "http://127.0.0.1:" + std::to_string(webtest::unused_port());
        break;
      case Peer::Unresolvable:
        // The .invalid top-level domain is reserved and never resolves.
        base = "http://no-such-host.invalid";
        break;
      case Peer::UntrustedTls:
        ASSERT_NE(tls.port(), 0) << "openssl and python3 are needed for the TLS server";
        base = "https://127.0.0.1:" + std::to_string(tls.port());
        break;
    }
    const std::string host = base.substr(base.find("://") + 3);
    // Both healthy peers run for every row, so a row can fail only at its own peer.
    LoopbackServer page(good_page());
    LoopbackServer joplin(good_joplin());

    // The page and Joplin rows use the normal binary. The Brave rows switch to the build run with
    // TOLVAN_WEB_TEST_BRAVE_BASE, so Brave requests go to base.
    std::string binary = TOLVAN_WEB_BINARY;
    std::vector<std::string> args;
    std::vector<std::string> env = webtest::base_env("");
    env.push_back("BRAVE_SEARCH_API_KEY=" + k_key);
    env.push_back("JOPLIN_TOKEN=" + k_token);
    std::string url;  // the request that fails, as the message must name it
    switch (c.side) {
      case Side::Search:
      case Side::Context:
      case Side::Ask:
        binary = TOLVAN_WEB_TESTBASE_BINARY;
        env.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=" + base + "/res/v1");
        env.push_back("JOPLIN_BASE_URL=" + joplin.base());
        if (c.side == Side::Search) {
          args = {"fault query"};
          // The URL the program should build, with the query percent-encoded and count=5.
          url = base + "/res/v1/web/search?q=fault%20query&count=5";
        } else if (c.side == Side::Context) {
          args = {"context", "fault query"};
          url = base + "/res/v1/llm/context?q=fault%20query&count=5";
        } else {
          args = {"ask", "fault question"};
          url = base + "/res/v1/chat/completions";
        }
        break;
      case Side::Page:
        env.push_back("JOPLIN_BASE_URL=" + joplin.base());
        url = base + "/page";
        args = {"clip", url};
        break;
      case Side::Joplin:
        env.push_back("JOPLIN_BASE_URL=" + base);
        // The page is healthy and the note request fails. The expected URL shows the token already
        // masked; the notebook row fails at /folders instead.
        args = {"clip", page.base() + "/page"};
        url = base + (c.extra.empty() ? "/notes?token=" : "/folders?token=") + "***";
        break;
    }
    // Extra arguments go after the verb's own, giving for example "clip <url> Fault Book" or
    // "fault query --timeout 1".
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    // Wall time of the run, checked only for the trickle rows.
    const auto started = std::chrono::steady_clock::now();
    const webtest::RunResult r = webtest::run_program(binary, args, {env});
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The last redirect answer names the URL it came from.
    const std::string last_hop = faulty && !faulty->requests().empty()
                                      ? base + scrub_secrets(faulty->requests().back().target)
                                      : url;
    if (c.network_kind.empty()) {
      std::string want = c.want;
      replace_all(want, "{host}", host);
      replace_all(want, "{url}", last_hop);
      EXPECT_EQ(r.err, want);
    } else {
      const std::string prefix = "tolvan-web: network failure talking to " + host + ": " + url +
                                 ": " + c.network_kind + ": ";
      ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
      ASSERT_TRUE(r.err.ends_with(k_deadline_hint)) << r.err;
      // The detail between prefix and hint varies with libcurl, so only its shape is checked:
      // non-empty and without a newline, which keeps the message on one line.
      const std::string detail =
          r.err.substr(prefix.size(), r.err.size() - prefix.size() - k_deadline_hint.size());
      EXPECT_FALSE(detail.empty()) << r.err;
      EXPECT_EQ(detail.find('\n'), std::string::npos) << r.err;
    }
    // Checked in every row, including those whose peer echoed a secret or redirected with one.
    for (const std::string& secret : {k_key, k_token}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    // A failed page fetch must stop the clip before any folder or note request.
    if (c.side == Side::Page) {
      EXPECT_EQ(joplin.requests().size(), 0u) << "a failed page fetch must not reach Joplin";
    }
    // Joplin rows must have fetched the page exactly once, so the failure really came from Joplin.
    if (c.side == Side::Joplin) {
      EXPECT_EQ(page.requests().size(), 1u);
    }
    // The trickle rows must end at the one-second deadline, not when the server gives up.
    if (c.name.find("trickled") != std::string::npos) {
      // The trickle handler would run for about 6 s (60 bytes at 100 ms each). The 5 s bound
      // leaves slack above the 1 s deadline and still catches a run that waited for the server.
      EXPECT_LT(took, std::chrono::seconds(5));
    }
  }
}

// Four redirects are within the limit. Requests go to /res/..., then /r1 to /r4, and the fifth
// answer is 200, so exactly five requests arrive and the search prints its one result.
TEST(Faults, FourRedirectsStillReachTheirTarget) {
  LoopbackServer server([](const HttpRequest& req, RawConnection&) -> std::optional<HttpResponse> {
    const int hop = redirect_hop(req.target) + 1;
    if (hop <= 4) {
      return HttpResponse{302, {{"Location", "/r" + std::to_string(hop)}}, ""};
    }
    return HttpResponse{200, {}, "{\"web\":{\"results\":[{\"url\":\"https://a.example/\"}]}}"};
  });
  std::vector<std::string> env = webtest::base_env("");
  env.push_back("BRAVE_SEARCH_API_KEY=" + k_key);
  env.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=" + server.base() + "/res/v1");
  const auto r = webtest::run_program(TOLVAN_WEB_TESTBASE_BINARY, {"four hops"}, {env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\thttps://a.example/\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requests().size(), 5u);
}

// A Brave reply that redirects to another host: the key stays with the host it was meant for,
// for the GET verbs and for the POST of ask alike.
TEST(Faults, BraveKeyIsNeverSentToASecondHostAfterARedirect) {
  struct Row {
    std::string verb;
    int status;
    std::string reply;
    std::string want_out;
  };
  // Covers 301 and 302 for the GET verbs, and 307 and 308, which keep the method and body, for the
  // POST of ask.
  const Row rows[] = {
      {"search", 302, "{\"web\":{\"results\":[{\"url\":\"https://b.example/\"}]}}",
       "\thttps://b.example/\n"},
      {"context", 301, "{\"sources\":[{\"url\":\"u\",\"text\":\"t\"}]}", "u\tt\n"},
      {"ask", 307, "{\"choices\":[{\"message\":{\"content\":\"yes\"}}]}", "yes\n"},
      {"ask", 308, "{\"choices\":[{\"message\":{\"content\":\"yes\"}}]}", "yes\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb + " " + std::to_string(row.status));
    LoopbackServer second(reply(200, row.reply));
    const std::string second_base = second.base();
    // first answers every request with a redirect to the same target on second, so only the host
    // changes. second is declared earlier and outlives this handler, which refers to second_base
    // and row.
    LoopbackServer first(
        [&](const HttpRequest& req, RawConnection&) -> std::optional<HttpResponse> {
          return HttpResponse{row.status, {{"Location", second_base + req.target}}, ""};
        });
    std::vector<std::string> env = webtest::base_env("");
    env.push_back("BRAVE_SEARCH_API_KEY=" + k_key);
    env.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=" + first.base() + "/res/v1");
    const auto r = webtest::run_program(TOLVAN_WEB_TESTBASE_BINARY, {row.verb, "where"}, {env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.want_out);
    ASSERT_EQ(first.requests().size(), 1u);
    // The key went to the host it was meant for, in the X-Subscription-Token header.
    EXPECT_EQ(first.requests()[0].header("X-Subscription-Token"), k_key);
    const std::vector<HttpRequest> arrived = second.requests();
    ASSERT_EQ(arrived.size(), 1u);
    const HttpRequest& moved = arrived[0];
    // On the second host the key must be absent from that header, the target, the body and every
    // other header value.
    EXPECT_EQ(moved.header("X-Subscription-Token"), std::nullopt);
    EXPECT_EQ(moved.target.find(k_key), std::string::npos);
    EXPECT_EQ(moved.body.find(k_key), std::string::npos);
    for (const auto& [name, value] : moved.headers) {
      EXPECT_EQ(value.find(k_key), std::string::npos) << name;
    }
    EXPECT_EQ(r.err.find(k_key), std::string::npos);
  }
}
