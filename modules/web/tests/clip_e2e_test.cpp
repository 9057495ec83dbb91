// The clip verb and --clip after a search, end to end through the built binaries: a page server
// and a fake Joplin data API on loopback, JOPLIN_BASE_URL pointing at the fake.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.hpp"
#include "net.hpp"
#include "subprocess.hpp"

namespace {

using webtest::HttpRequest;
using webtest::HttpResponse;
using webtest::LoopbackServer;
using webtest::RawConnection;

// The token the fake Joplin accepts and the client sends by default; expect_no_token checks that
// it never reaches stdout or stderr.
constexpr std::string_view k_token = "e2e-Token-77";

// Returns the raw value of the first pair whose key equals `name` exactly, or an empty string when
// there is no '?' or no such key; nothing is percent-decoded. Matching on `name` plus "=" keeps
// "page" from matching "pages=1". Example: "/folders?token=t&page=3" with "page" gives "3".
std::string query_param(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return {};
  }
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // When no '&' is left, amp is npos and substr takes the rest of the query as the last pair.
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(std::string(name) + "=")) {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return {};
}

// With no '?', find returns npos and the whole target is the path.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The three endpoints of the Joplin data API that clipping uses, with folders listed 100 a page
// and has_more true on every full page, as Joplin does.
class FakeJoplin {
 public:
  // Seeded folders get ids in 1-based order, so titles[205] becomes "folder-206".
  explicit FakeJoplin(std::string token, std::vector<std::string> folder_titles = {})
      : m_token(std::move(token)) {
    for (std::string& title : folder_titles) {
      m_folders.emplace_back("folder-" + std::to_string(m_folders.size() + 1), std::move(title));
    }
  }

  [[nodiscard]] std::string base() const { return m_server.base(); }
  [[nodiscard]] std::vector<HttpRequest> requests() const { return m_server.requests(); }
  [[nodiscard]] int connections() const { return m_server.connections(); }
  [[nodiscard]] std::vector<web::Json> notes() const {
    const std::lock_guard lock(m_mutex);
    return m_notes;
  }

 private:
  // The token is checked before the path, so every endpoint answers 403 to a wrong token. The
  // error body echoes the rejected token twice, and the tests expect the client to print it with
  // the token masked as ***. The lock is the one notes() takes, so the test reads the note list
  // only between whole updates.
  HttpResponse handle(const HttpRequest& r) {
    const std::lock_guard lock(m_mutex);
    const std::string token = query_param(r.target, "token");
    if (token != m_token) {
      return {403, {}, "{\"error\":\"Invalid \\\"token\\\" parameter: " + token +
                           "\\n\\nError: Invalid \\\"token\\\" parameter: " + token + "\"}"};
    }
    const std::string_view path = path_of(r.target);
    if (r.method == "GET" && path == "/folders") {
      // Pages are 1-based. Page 1 covers indexes 0–99 and page 3 of 230 folders covers 200–229.
      // The client's query must carry a numeric page.
      const std::size_t page = std::stoul(query_param(r.target, "page"));
      web::Json items = web::Json::array();
      const std::size_t first = (page - 1) * 100;
      for (std::size_t i = first; i < m_folders.size() && i < first + 100; ++i) {
        items.push_back({{"id", m_folders[i].first}, {"title", m_folders[i].second}});
      }
      // has_more is true only on a full page. With exactly 100 folders, page 1 says true and page
      // 2 comes back empty with false.
      const bool full = items.size() == 100;
      web::Json reply = {{"items", std::move(items)}, {"has_more", full}};
      return {200, {}, reply.dump()};
    }
    // Both creation endpoints answer with the posted object plus its new id.
    if (r.method == "POST" && (path == "/folders" || path == "/notes")) {
      // With no callback and exceptions off, unparsable input yields a discarded value instead of
      // throwing.
      web::Json body = web::Json::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        return {500, {}, R"({"error":"bad json"})"};
      }
      std::string id;
      if (path == "/folders") {
        // New folders continue the seeded numbering, so one seeded folder makes the first created
        // one "folder-2".
        id = "folder-" + std::to_string(m_folders.size() + 1);
        m_folders.emplace_back(id, body.value("title", ""));
      } else {
        id = "note-" + std::to_string(m_notes.size() + 1);
        m_notes.push_back(body);
      }
      web::Json reply = body;
      reply["id"] = id;
      return {200, {}, reply.dump()};
    }
    return {404, {}, R"({"error":"Not Found"})"};
  }

  std::string m_token;
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_folders;
  std::vector<web::Json> m_notes;
  // Declared after the state the handler uses, so the server is built after that state and
  // destroyed before it.
  LoopbackServer m_server{[this](const HttpRequest& r, RawConnection&) {
    return std::optional<HttpResponse>(handle(r));
  }};
};

// Serves fixed pages by path; anything else is a 404.
class PageServer {
 public:
  explicit PageServer(std::vector<std::pair<std::string, std::string>> pages)
      : m_pages(std::move(pages)) {}
  [[nodiscard]] std::string url(std::string_view path) const { return m_server.base() + std::string(path); }
  [[nodiscard]] std::vector<HttpRequest> requests() const { return m_server.requests(); }

 private:
  std::vector<std::pair<std::string, std::string>> m_pages;
  // The whole target, query included, must equal a page's path exactly.
  LoopbackServer m_server{[this](const HttpRequest& r, RawConnection&) -> std::optional<HttpResponse> {
    for (const auto& [path, body] : m_pages) {
      if (r.target == path) {
        return HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, body};
      }
    }
    return HttpResponse{404, {}, "no such page"};
  }};
};

// The title holds an entity, a newline and indentation. The head holds a style element, and the
// body holds non-ASCII bytes.
const std::string k_page =
    "<!doctype html><html><head><title>Caf\xC3\xA9 &amp; Co\n  Guide</title>"
    "<style>p{color:red}</style></head><body><p>\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80</p>"
    "</body></html>";
// The title the client is expected to extract: the entity decoded, and the newline with its
// indentation collapsed to one space.
const std::string k_page_title = "Caf\xC3\xA9 & Co Guide";

class ClipE2E : public ::testing::Test {
 protected:
  webtest::TempDir m_home;
  // "/plain" has no title element, so clips of it fall back to the URL as the note title.
  PageServer m_pages{{{"/article", k_page}, {"/plain", "<p>no title here</p>"}}};

  // A nullopt token leaves JOPLIN_TOKEN unset. The binary and extra variables let SearchClipE2E
  // reuse this with the test-base build.
  webtest::RunResult run(const FakeJoplin& joplin, const std::vector<std::string>& args,
                         std::optional<std::string_view> token = k_token,
                         const char* binary = TOLVAN_WEB_BINARY,
                         std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = webtest::base_env(m_home.path());
    if (token) {
      env.push_back("JOPLIN_TOKEN=" + std::string(*token));
    }
    env.push_back("JOPLIN_BASE_URL=" + joplin.base());
    for (std::string& e : extra_env) {
      env.push_back(std::move(e));
    }
    return webtest::run_program(binary, args, {env});
  }

  static void expect_no_token(const webtest::RunResult& r) {
    EXPECT_EQ(r.out.find(k_token), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(k_token), std::string::npos) << r.err;
  }
};

// With no notebook argument there is no folder lookup, so the only Joplin request is the note POST
// with no parent_id.
TEST_F(ClipE2E, TextWithoutNotebookPostsTheWholePage) {
  FakeJoplin joplin{std::string(k_token), {"Existing"}};
  const std::string url = m_pages.url("/article");
  const auto r = run(joplin, {"clip", url});
  EXPECT_EQ(r.status, 0);
  // Text output is the note id, URL and title, separated by tabs.
  EXPECT_EQ(r.out, "note-1\t" + url + "\t" + k_page_title + "\n");
  EXPECT_EQ(r.err, "");

  const auto page_requests = m_pages.requests();
  ASSERT_EQ(page_requests.size(), 1u);
  EXPECT_EQ(page_requests[0].header("Accept"), "text/html,application/xhtml+xml,*/*");

  const auto requests = joplin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/notes?token=" + std::string(k_token));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  web::Json want = web::Json::object();
  want["title"] = k_page_title;
  want["body_html"] = k_page;
  want["source_url"] = url;
  // Compared byte for byte against the client's own serializer, so key order and escaping must
  // match it.
  EXPECT_EQ(requests[0].body, web::serialize_request_body(want));
  // Every byte on the wire is ASCII, so the page's non-ASCII text must go out escaped.
  for (const char c : requests[0].body) {
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "non-ASCII byte on the wire";
  }
}

// 230 folders span three pages. The lookup matches "rEADING lIST" to "Reading List" regardless of
// case, joins the trailing words into the title "My title", and the JSON echoes the notebook as
// typed.
TEST_F(ClipE2E, JsonWithNotebookFoundOnALaterPageOverOneConnection) {
  std::vector<std::string> titles;
  for (int i = 0; i < 230; ++i) {
    titles.push_back("Notebook " + std::to_string(i));
  }
  titles[205] = "Reading List";
  FakeJoplin joplin{std::string(k_token), titles};
  const std::string url = m_pages.url("/plain");
  const auto r = run(joplin, {"clip", url, "rEADING lIST", "My", "title", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"note_id\":\"note-1\",\"url\":\"" + url +
                       "\",\"title\":\"My title\",\"notebook\":\"rEADING lIST\"}\n");
  EXPECT_EQ(r.err, "");

  const auto requests = joplin.requests();
  // Index 205 lies on page 3, so the lookup makes three GETs before the one note POST.
  ASSERT_EQ(requests.size(), 4u);
  for (unsigned page = 1; page <= 3; ++page) {
    EXPECT_EQ(requests[page - 1].method, "GET");
    EXPECT_EQ(requests[page - 1].target, "/folders?token=" + std::string(k_token) +
                                             "&fields=id,title&limit=100&page=" +
                                             std::to_string(page));
  }
  EXPECT_EQ(requests[3].target, "/notes?token=" + std::string(k_token));
  const auto notes = joplin.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].value("parent_id", ""), "folder-206");
  // A single connection means all four requests reused one keep-alive connection.
  EXPECT_EQ(joplin.connections(), 1);
}

// Page 1 holds only "Other" and reports has_more false, so the client creates "Fresh Notes" as
// folder-2 and files the note under it.
TEST_F(ClipE2E, MissingNotebookIsCreatedOverTheSameConnection) {
  FakeJoplin joplin{std::string(k_token), {"Other"}};
  const std::string url = m_pages.url("/plain");
  const auto r = run(joplin, {"clip", url, "Fresh Notes"});
  EXPECT_EQ(r.status, 0);
  // The page has no title, so the title column repeats the URL.
  EXPECT_EQ(r.out, "note-1\t" + url + "\t" + url + "\n");
  EXPECT_EQ(r.err, "");
  const auto requests = joplin.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/folders?token=" + std::string(k_token));
  EXPECT_EQ(requests[1].body, R"({"title":"Fresh Notes"})");
  EXPECT_EQ(requests[2].body, "{\"title\":\"" + url + "\",\"body_html\":\"<p>no title here</p>\","
                              "\"source_url\":\"" + url + "\",\"parent_id\":\"folder-2\"}");
  EXPECT_EQ(joplin.connections(), 1);
}

// A failed page fetch gives the same one-line error and exit status 1 in both output modes, and it
// happens before any Joplin request.
TEST_F(ClipE2E, FailingPageFetchPrintsOneLineAndContactsNoJoplin) {
  FakeJoplin joplin{std::string(k_token), {"Nb"}};
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"clip", m_pages.url("/missing"), "Nb"};
    if (json) {
      args.emplace_back("--json");
    }
    const auto r = run(joplin, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvan-web: page fetch returned HTTP 404: no such page\n");
  }
  EXPECT_TRUE(joplin.requests().empty());
}

// The fake expects a different token, so the 403 body comes back with the sent token masked.
TEST_F(ClipE2E, RejectedTokenIsReportedWithoutTheToken) {
  FakeJoplin joplin{"the-right-token", {"Nb"}};
  const auto r = run(joplin, {"clip", m_pages.url("/article"), "Nb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tolvan-web: joplin returned HTTP 403: {\"error\":\"Invalid \\\"token\\\" parameter: "
            "***\\n\\nError: Invalid \\\"token\\\" parameter: ***\"}\n");
  expect_no_token(r);
  // The lookup makes a single folder GET here: after the first failure no further request follows.
  EXPECT_EQ(joplin.requests().size(), 1u) << "the lookup stops at the first failure";
}

// Nothing listens on an unused port, so the connection fails.
TEST_F(ClipE2E, JoplinNotRunningNamesItsAddressWithoutTheToken) {
  const std::string base = "http://127.0.0.1:" + std::to_string(webtest::unused_port());
  std::vector<std::string> env = webtest::base_env(m_home.path());
  env.push_back("JOPLIN_TOKEN=" + std::string(k_token));
  env.push_back("JOPLIN_BASE_URL=" + base);
  const auto r = webtest::run_program(TOLVAN_WEB_BINARY, {"clip", m_pages.url("/plain")}, {env});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "tolvan-web: network failure talking to " + base.substr(7) + ": " +
                             base + "/notes?token=***: connection failed: ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  expect_no_token(r);
}

// A missing token is caught before the page is fetched, so neither server sees a request.
TEST_F(ClipE2E, NoTokenFetchesNothing) {
  FakeJoplin joplin{std::string(k_token), {"Nb"}};
  const auto r = run(joplin, {"clip", m_pages.url("/article")}, std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tolvan-web: no Joplin token — `secrets set JOPLIN_TOKEN` (vault is read "
            "automatically), or export JOPLIN_TOKEN (Joplin → Options → Web Clipper)\n");
  EXPECT_TRUE(m_pages.requests().empty());
  EXPECT_TRUE(joplin.requests().empty());
}

// A web search with --clip through the test-only build, whose Brave base is a loopback server.
class SearchClipE2E : public ClipE2E {
 protected:
  // Answers every request with the same two results, whatever the query, so the first hit is
  // always "/article".
  LoopbackServer m_brave{[this](const HttpRequest&, RawConnection&) -> std::optional<HttpResponse> {
    web::Json first = {{"title", "First <b>hit</b>"}, {"url", m_pages.url("/article")},
                       {"description", "one"}};
    web::Json second = {{"title", "Second"}, {"url", m_pages.url("/plain")},
                        {"description", "two"}};
    web::Json reply = {{"type", "search"}, {"web", {{"results", {first, second}}}}};
    return HttpResponse{200, {{"Content-Type", "application/json"}}, reply.dump()};
  }};

  // The search build needs a Brave key and reads its Brave base from TOLVAN_WEB_TEST_BRAVE_BASE.
  webtest::RunResult search(const FakeJoplin& joplin, std::vector<std::string> args,
                            std::optional<std::string_view> token = k_token) {
    return run(joplin, args, token, TOLVAN_WEB_TESTBASE_BINARY,
               {"BRAVE_SEARCH_API_KEY=brave-key", "TOLVAN_WEB_TEST_BRAVE_BASE=" + m_brave.base()});
  }
};

// A fresh fake per mode keeps the ids at note-1 and folder-2. The same search is run without
// --clip first to capture its output. With --clip the output stays identical, and the clip report
// goes to stderr only.
TEST_F(SearchClipE2E, FirstResultFiledIntoSearchCacheAndResultsUnchanged) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    FakeJoplin joplin{std::string(k_token), {"Elsewhere"}};
    std::vector<std::string> args = {"tea", "ceremony"};
    if (json) {
      args.emplace_back("--json");
    }
    const auto plain = search(joplin, args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    args.emplace_back("--clip");
    const auto r = search(joplin, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, "clipped " + m_pages.url("/article") + " to Joplin note note-1\n");

    const auto requests = joplin.requests();
    // The search without --clip made no Joplin requests. These three are the lookup, the creation
    // of the missing Search_Cache folder and the note POST.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/folders?token=" + std::string(k_token) +
                                      "&fields=id,title&limit=100&page=1");
    EXPECT_EQ(requests[1].body, R"({"title":"Search_Cache"})");
    const auto notes = joplin.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].value("title", ""), k_page_title);
    EXPECT_EQ(notes[0].value("body_html", ""), k_page);
    EXPECT_EQ(notes[0].value("parent_id", ""), "folder-2");
  }
}

// The fake wants a different token, so the first case is rejected with 403. The second case runs
// with no token at all. In both the search still exits 0 with unchanged output and only a warning
// line.
TEST_F(SearchClipE2E, FailedClipWarnsAndTheSearchSucceeds) {
  FakeJoplin joplin{"the-right-token", {"Search_Cache"}};
  const auto plain = search(joplin, {"tea"});
  struct Case {
    const char* what;
    std::optional<std::string_view> token;
    std::string err;
  };
  const Case cases[] = {
      {"rejected token", k_token,
       "warning: clip failed: joplin returned HTTP 403: {\"error\":\"Invalid \\\"token\\\" "
       "parameter: ***\\n\\nError: Invalid \\\"token\\\" parameter: ***\"}\n"},
      {"no token", std::nullopt,
       "warning: clip failed: no Joplin token — `secrets set JOPLIN_TOKEN` (vault is read "
       "automatically), or export JOPLIN_TOKEN (Joplin → Options → Web Clipper)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = search(joplin, {"tea", "--clip"}, c.token);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, c.err);
    expect_no_token(r);
  }
  EXPECT_TRUE(joplin.notes().empty());
}

}  // namespace
