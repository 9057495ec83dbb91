// Clips through the shipped binary into the real Joplin data API, installed and started once for
// the group by the peer scripts; every note is read back from Joplin to check what it stored.
// Joplin not starting is a failure of the group, never a skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "net.hpp"
#include "subprocess.hpp"

// Runs the shipped binary's clip verb against a real Joplin data API, then reads every note and
// folder back through that API to check what Joplin stored. SetUpTestSuite runs the peer start
// script once, takes the base URL from its stdout and keeps any failure text. SetUp then fails
// each test if there is no base URL, so a Joplin that never started counts as a failure and never
// as a skip. Pages to clip come from a PageServer owned by each fixture, and each test files into
// notebooks with titles of its own.
extern char** environ;

namespace {

using webtest::HttpRequest;
using webtest::HttpResponse;
using webtest::LoopbackServer;
using webtest::RawConnection;

// Passed to both start.sh and stop.sh, so the teardown addresses the same Joplin instance the
// setup started.
constexpr std::string_view k_port = "41911";
// Given to start.sh for the instance and to every run and direct API call; expect_no_token
// searches output for this exact string.
constexpr std::string_view k_token = "real-Joplin-Token-5";
// Inserted into stored bodies between a file scheme and its slashes; the hostile-page test
// searches for it to check the binary defused a link.
constexpr std::string_view k_zwsp = "\xE2\x80\x8B";
// Directory of start.sh and stop.sh, built relative to the source tree.
const std::string k_peer_scripts = std::string(TOLVAN_WEB_SOURCE_DIR) + "/../shared/peers/joplin/";

// Wraps an environment list in RunOptions, leaving every other option at its default.
webtest::RunOptions with_env(std::vector<std::string> env) {
  webtest::RunOptions options;
  options.env = std::move(env);
  return options;
}

// Copies the whole parent environment. Only the peer scripts get it; clips run with base_env plus
// explicit variables instead.
std::vector<std::string> inherited_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  return env;
}

// Serves fixed pages by path.
class PageServer {
 public:
  // Guarded by the same mutex the request handler takes, so tests can add pages while the server
  // may already be answering.
  void add(std::string path, std::string body) {
    const std::lock_guard lock(m_mutex);
    m_pages.emplace_back(std::move(path), std::move(body));
  }
  // Absolute URL for a path on this server; the tests pass it to the binary and compare it with
  // the stored source_url.
  [[nodiscard]] std::string url(std::string_view path) const {
    return m_server.base() + std::string(path);
  }

 private:
  // Shared by add and the handler; each holds it for its whole body.
  std::mutex m_mutex;
  // Path and body pairs in insertion order. The handler returns the first exact match, so adding a
  // path twice keeps the first body.
  std::vector<std::pair<std::string, std::string>> m_pages;
  // Declared after the mutex and page list, so it is constructed after them and destroyed before
  // them; its handler captures this and uses both.
  LoopbackServer m_server{[this](const HttpRequest& r, RawConnection&) -> std::optional<HttpResponse> {
    const std::lock_guard lock(m_mutex);
    for (const auto& [path, body] : m_pages) {
      // Compares the full request target, query string included, so "/one?x" would get a 404.
      if (r.target == path) {
        return HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, body};
      }
    }
    return HttpResponse{404, {}, "no such page"};
  }};
};

class RealJoplin : public ::testing::Test {
 public:
  // Runs start.sh once for the suite with the port, the peer directory, the token and "-w 180". It
  // stays in SetUpTestSuite because a gtest assertion there would not fail each test.
  static void SetUpTestSuite() {
    const auto r = webtest::run_program(
        "/bin/bash",
        {k_peer_scripts + "start.sh", "-p", std::string(k_port), "-i", TOLVAN_WEB_JOPLIN_PEER_DIR,
         "-t", std::string(k_token), "-w", "180"},
        with_env(inherited_env()));
    // Splits stdout on whitespace and keeps the last word that starts with JOPLIN_BASE=.
    std::istringstream words(r.out);
    for (std::string word; words >> word;) {
      if (word.starts_with("JOPLIN_BASE=")) {
        // sizeof counts the terminating NUL, so the subtraction gives the prefix length of 12, and
        // the rest of the word is the URL.
        s_base = word.substr(sizeof("JOPLIN_BASE=") - 1);
      }
    }
    // A nonzero exit or no JOPLIN_BASE= word both count as failure. The message keeps both output
    // streams so the failing SetUp can show why.
    if (r.status != 0 || s_base.empty()) {
      s_start_failure = "start.sh exited with " + std::to_string(r.status) + "\nstdout:\n" + r.out +
                        "\nstderr:\n" + r.err;
      // Cleared even when a URL was printed, so a script that printed one and then failed still
      // makes every test fail.
      s_base.clear();
    }
  }

  // Uses the same port and peer directory as the start, with "-r"; the result is ignored.
  static void TearDownTestSuite() {
    webtest::run_program("/bin/bash",
                         {k_peer_scripts + "stop.sh", "-p", std::string(k_port), "-i",
                          TOLVAN_WEB_JOPLIN_PEER_DIR, "-r"},
                         with_env(inherited_env()));
  }

 protected:
  // Checked per test, so each test reports the start failure with the captured script output.
  void SetUp() override { ASSERT_FALSE(s_base.empty()) << "Joplin did not start:\n" << s_start_failure; }

  // The shipped binary (or another build) with the Joplin base and `token` in its environment.
  webtest::RunResult run(const std::vector<std::string>& args,
                         std::string_view token = k_token, const char* binary = TOLVAN_WEB_BINARY,
                         const std::vector<std::string>& extra_env = {}) {
    // Every run gets a fresh fixture-owned home plus the token and Joplin base URL.
    std::vector<std::string> env = webtest::base_env(m_home.path());
    env.push_back("JOPLIN_TOKEN=" + std::string(token));
    env.push_back("JOPLIN_BASE_URL=" + s_base);
    // Appended after the Joplin variables; callers add values such as the Brave test base this
    // way.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return webtest::run_program(binary, args, with_env(std::move(env)));
  }

  // The data API directly, for setting up folders and reading notes back.
  web::Json api_get(const std::string& path, const std::string& query = "") {
    // Puts the token in the query string, and the caller's query text must start with "&" to
    // follow it.
    auto doc = web::http_get_json(m_api, "joplin",
                                  s_base + path + "?token=" + std::string(k_token) + query, {}, {});
    EXPECT_TRUE(doc.has_value()) << path << ": " << (doc ? "" : doc.error().message());
    // On failure the EXPECT records the error and an empty Json comes back, so later value()
    // lookups see their defaults.
    return doc ? *doc : web::Json();
  }
  web::Json api_post(const std::string& path, const web::Json& body) {
    auto doc = web::http_post_json(m_api, "joplin", s_base + path + "?token=" + std::string(k_token),
                                   {}, body, {});
    EXPECT_TRUE(doc.has_value()) << path << ": " << (doc ? "" : doc.error().message());
    return doc ? *doc : web::Json();
  }
  web::Json note(const std::string& id) {
    // Requests only the fields the tests compare, including parent_id, which ties a note to its
    // folder.
    return api_get("/notes/" + id, "&fields=id,title,body,source_url,parent_id");
  }
  // Every folder as Joplin lists it, in its order.
  std::vector<web::Json> all_folders() {
    std::vector<web::Json> folders;
    // Pages of 100 from page 1 until has_more is false, capped at 100 pages, so at most 10000
    // folders are returned.
    for (int page = 1; page <= 100; ++page) {
      web::Json reply = api_get("/folders", "&fields=id,title&limit=100&page=" + std::to_string(page));
      for (const web::Json& f : reply.value("items", web::Json::array())) {
        folders.push_back(f);
      }
      // A failed request yields an empty Json whose has_more defaults to false, which ends the
      // loop.
      if (!reply.value("has_more", false)) {
        break;
      }
    }
    return folders;
  }
  // Exact, case-sensitive title match, so notebooks that differ only in letter case are counted
  // apart.
  std::vector<std::string> folder_ids_titled(std::string_view title) {
    std::vector<std::string> ids;
    for (const web::Json& f : all_folders()) {
      if (f.value("title", "") == title) {
        ids.push_back(f.value("id", ""));
      }
    }
    return ids;
  }

  // The note id of a clip's text line "id<TAB>url<TAB>title".
  static std::string id_of(const webtest::RunResult& r) { return r.out.substr(0, r.out.find('\t')); }

  // Searches stdout and stderr for the raw token string; the wrong-token test calls it for both
  // tokens.
  static void expect_no_token(const webtest::RunResult& r, std::string_view token = k_token) {
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  }

  static inline std::string s_base;
  static inline std::string s_start_failure;
  webtest::TempDir m_home;
  // Separate from the binary under test; used only by the api_get and api_post helpers.
  web::HttpTransport m_api{120};
  PageServer m_pages;
};

// The second clip names the notebook in other letter case. Exactly one folder must exist, keeping
// the first spelling, and both notes must share its id, while the JSON output echoes the name as
// typed.
TEST_F(RealJoplin, NotebookCreatedOnceThenFoundInOtherLetterCase) {
  m_pages.add("/one", "<html><head><title>First page</title></head><body><p>One.</p></body></html>");
  m_pages.add("/two", "<html><head><title>Second page</title></head><body><p>Two.</p></body></html>");
  const auto first = run({"clip", m_pages.url("/one"), "Case Test Notebook"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The text line is note id, URL and page title joined by tabs, with a newline at the end.
  EXPECT_EQ(first.out, id_of(first) + "\t" + m_pages.url("/one") + "\tFirst page\n");
  const auto second = run({"clip", m_pages.url("/two"), "cASE tEST nOTEBOOK", "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  const web::Json printed = web::Json::parse(second.out);
  EXPECT_EQ(printed.value("notebook", ""), "cASE tEST nOTEBOOK");

  const auto ids = folder_ids_titled("Case Test Notebook");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(folder_ids_titled("cASE tEST nOTEBOOK").empty());
  const web::Json one = note(id_of(first));
  const web::Json two = note(printed.value("note_id", ""));
  EXPECT_EQ(one.value("parent_id", ""), ids[0]);
  EXPECT_EQ(two.value("parent_id", ""), ids[0]);
  EXPECT_EQ(one.value("title", ""), "First page");
  EXPECT_EQ(two.value("title", ""), "Second page");
  EXPECT_EQ(one.value("source_url", ""), m_pages.url("/one"));
  EXPECT_NE(one.value("body", "").find("One."), std::string::npos);
}

// Lookup must walk past the first two pages. With 260 fillers and 100 per page, the target's index
// must be at least 200, the first slot of page 3.
TEST_F(RealJoplin, LookupWalksPastTheFirstTwoPages) {
  for (int i = 0; i < 260; ++i) {
    api_post("/folders", {{"title", "Filler " + std::to_string(i)}});
  }
  const std::string target_id = api_post("/folders", {{"title", "Deep Target"}}).value("id", "");
  ASSERT_FALSE(target_id.empty());
  const auto folders = all_folders();
  // Starts at folders.size() so that a target missing from the listing fails the second ASSERT.
  std::size_t position = folders.size();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].value("id", "") == target_id) {
      position = i;
    }
  }
  ASSERT_GE(position, 200u) << "the target must be listed on page 3 or later";
  ASSERT_LT(position, folders.size());

  m_pages.add("/deep", "<title>Deep</title><p>Filed deep.</p>");
  const auto r = run({"clip", m_pages.url("/deep"), "DEEP target"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(note(id_of(r)).value("parent_id", ""), target_id);
  // A lowercase-variant lookup that reached only the first pages would create a new folder, so no
  // "DEEP target" folder may exist.
  EXPECT_EQ(folder_ids_titled("DEEP target").size(), 0u);
  EXPECT_EQ(folder_ids_titled("Deep Target").size(), 1u);
}

// Builds a page over a megabyte of multi-byte text. Each stored paragraph must come back whole,
// with no replacement characters.
TEST_F(RealJoplin, LargeNonAsciiPageComesBackIntact) {
  const std::vector<std::string> words = {
      "Gr\xC3\xBC\xC3\x9F" "e",  "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80",
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
      "\xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", "caf\xC3\xA9",
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "\xC5\x81\xC3\xB3" "d\xC5\xBA"};
  std::vector<std::string> paragraphs;
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 "
      "\xE6\x97\xA5\xE6\x9C\xAC</title></head><body>";
  std::size_t n = 0;
  for (int p = 0; p < 8; ++p) {
    std::string text = "P" + std::to_string(p);
    // Each of the 8 paragraphs grows to at least 128 * 1024 = 131072 bytes, about 1048576 bytes in
    // all, which clears the assertion below.
    while (text.size() < 128 * 1024) {
      text += ' ';
      text += words[n++ % words.size()];
      // Every seventh word also appends another word with no space; at n = 7 that is words[21 %
      // 8], which is words[5].
      if (n % 7 == 0) {
        text += words[(n * 3) % words.size()];  // words glued together: chars split anywhere
      }
    }
    page += "<p>" + text + "</p>\n";
    paragraphs.push_back(std::move(text));
  }
  page += "</body></html>";
  ASSERT_GE(page.size(), 1000u * 1000u);
  m_pages.add("/large", page);

  // A longer --timeout, since both fetching the page and storing the note move over a megabyte.
  const auto r = run({"clip", m_pages.url("/large"), "Large Pages", "--timeout", "300"});
  ASSERT_EQ(r.status, 0) << r.err;
  const web::Json stored = note(id_of(r));
  const std::string body = stored.value("body", "");
  EXPECT_EQ(stored.value("title", ""), "Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC");
  // This byte sequence marks text that was decoded wrongly; finding it means some multi-byte
  // character was broken.
  EXPECT_EQ(body.find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD in the stored note";
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_NE(body.find(paragraphs[p]), std::string::npos);
  }
}

// Runs twice with a wrong token, once with a notebook argument and once without. Each run must
// fail with exit 1, print nothing on stdout and one stderr line quoting Joplin's 403, and contain
// neither token.
TEST_F(RealJoplin, WrongTokenFailsWithoutShowingIt) {
  m_pages.add("/wrong", "<title>W</title><p>w</p>");
  const std::string wrong = "wrong-Token-123";
  for (const bool notebook : {true, false}) {
    SCOPED_TRACE(notebook ? "notebook lookup" : "note creation");
    std::vector<std::string> args = {"clip", m_pages.url("/wrong")};
    if (notebook) {
      args.emplace_back("Wrong Token Notebook");
    }
    const auto r = run(args, wrong);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(
        "tolvan-web: joplin returned HTTP 403: {\"error\":\"Invalid \\\"token\\\" parameter"))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
    expect_no_token(r, wrong);
    expect_no_token(r);
  }
  // Even the notebook-lookup run must not have created the folder.
  EXPECT_TRUE(folder_ids_titled("Wrong Token Notebook").empty());
}

TEST_F(RealJoplin, SearchWithClipFilesIntoSearchCache) {
  m_pages.add("/found", "<html><head><title>Found &amp; filed</title></head>"
                        "<body><p>Clipped by a search.</p></body></html>");
  // Fake Brave server that returns two results, one for the served page and one for a path never
  // added.
  LoopbackServer brave{[this](const HttpRequest&, RawConnection&) -> std::optional<HttpResponse> {
    web::Json first = {{"title", "Found"}, {"url", m_pages.url("/found")}, {"description", "d"}};
    web::Json second = {{"title", "Other"}, {"url", m_pages.url("/nothing")}, {"description", "e"}};
    web::Json reply = {{"type", "search"}, {"web", {{"results", {first, second}}}}};
    return HttpResponse{200, {{"Content-Type", "application/json"}}, reply.dump()};
  }};
  const std::vector<std::string> brave_env = {"BRAVE_SEARCH_API_KEY=brave-key",
                                              "TOLVAN_WEB_TEST_BRAVE_BASE=" + brave.base()};
  // A run without --clip; the clipping runs must print exactly the same stdout.
  const auto plain = run({"filing", "test"}, k_token, TOLVAN_WEB_TESTBASE_BINARY, brave_env);
  ASSERT_EQ(plain.status, 0) << plain.err;

  std::vector<std::string> note_ids;
  // Two clipping runs; the second must reuse the Search_Cache folder the first created rather than
  // make another.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto r = run({"filing", "test", "--clip"}, k_token, TOLVAN_WEB_TESTBASE_BINARY, brave_env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
    const std::string prefix = "clipped " + m_pages.url("/found") + " to Joplin note ";
    ASSERT_TRUE(r.err.starts_with(prefix) && r.err.ends_with("\n")) << r.err;
    // The id is the text after the prefix minus the final newline, and must be 32 lowercase hex
    // characters.
    const std::string id = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    note_ids.push_back(id);
  }
  const auto cache = folder_ids_titled("Search_Cache");
  ASSERT_EQ(cache.size(), 1u) << "the second clip finds the folder the first created";
  for (const std::string& id : note_ids) {
    const web::Json stored = note(id);
    EXPECT_EQ(stored.value("parent_id", ""), cache[0]);
    EXPECT_EQ(stored.value("title", ""), "Found & filed");
    EXPECT_EQ(stored.value("source_url", ""), m_pages.url("/found"));
    EXPECT_NE(stored.value("body", "").find("Clipped by a search."), std::string::npos);
  }
}

// Creates local files and a page whose image and link sources are several differently written
// file: URLs to them. Clipping must add no Joplin resource and must leave the file link broken by
// k_zwsp.
TEST_F(RealJoplin, HostilePageCreatesNoResource) {
  // Files that Joplin would copy into the note if the page's file: URLs reached it intact.
  webtest::TempDir local;
  local.write("secret.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
  local.write("secret.pdf", "%PDF-1.1\n%%EOF\n");
  const std::string gif = local.path() + "/secret.gif";
  const std::string pdf = local.path() + "/secret.pdf";
  const std::string page =
      "<html><head><title>Hostile</title></head><body><p>Harmless text.</p>"
      "<img src=\"file://" + gif + "\">"
      "<img src='&#102;ile://" + gif + "'>"
      "<img src=&#x66;&#x69;&#x6c;&#x65;&#x3a;//" + gif + ">"
      "<img src=\"file&colon;//" + gif + "\">"
      "<img src=\" file&#58//" + gif + "\">"
      "<a href=\"file://" + pdf + "\">report</a>"
      "</body></html>";
  m_pages.add("/hostile", page);
  // Counts resources before the clip; the count after must be the same.
  const std::size_t before = api_get("/resources", "&limit=100").value("items", web::Json::array()).size();

  const auto r = run({"clip", m_pages.url("/hostile"), "Hostile Pages"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = id_of(r);
  EXPECT_EQ(api_get("/resources", "&limit=100").value("items", web::Json::array()).size(), before);
  EXPECT_TRUE(api_get("/notes/" + id + "/resources").value("items", web::Json::array()).empty());
  const std::string body = note(id).value("body", "");
  // "](:/" is the Markdown form of a link to a Joplin resource, so the body must contain none.
  EXPECT_EQ(body.find("](:/"), std::string::npos) << body;
  EXPECT_NE(body.find("Harmless text."), std::string::npos);
  EXPECT_NE(body.find("file" + std::string(k_zwsp) + "://" + gif), std::string::npos) << body;
}

}  // namespace
