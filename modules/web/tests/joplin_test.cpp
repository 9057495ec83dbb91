// The Joplin client, page clipping and the clip outputs, against the fake transport: the exact
// requests, the notebook lookup rules, title extraction, the file: neutraliser and the notes of
// --clip after a search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brave.hpp"
#include "env_guard.hpp"
#include "fake_transport.hpp"
#include "joplin.hpp"
#include "subprocess.hpp"

namespace {

using webtest::EnvGuard;

using webtest::FakeTransport;

// The raw token must never appear in an error message; the scrubbed forms show "***" in its place.
constexpr std::string_view k_token = "tok-Secret-42";
constexpr std::string_view k_base = "http://joplin.test:7";
// Every page fetch must carry this Accept header, and no other header.
constexpr std::string_view k_page_accept = "text/html,application/xhtml+xml,*/*";
constexpr std::string_view k_no_token_message =
    "no Joplin token — `secrets set JOPLIN_TOKEN` (vault is read automatically), or export "
    "JOPLIN_TOKEN (Joplin → Options → Web Clipper)";
// The zero-width space that neutralize_file_urls puts in front of a file scheme's colon.
constexpr std::string_view k_zwsp = "\xE2\x80\x8B";


// Folder list page n: the token as given, only id and title, 100 per page, pages counted from 1.
std::string folders_url(unsigned page) {
  return std::string(k_base) + "/folders?token=" + std::string(k_token) +
         "&fields=id,title&limit=100&page=" + std::to_string(page);
}
std::string create_folder_url() {
  return std::string(k_base) + "/folders?token=" + std::string(k_token);
}
std::string notes_url() { return std::string(k_base) + "/notes?token=" + std::string(k_token); }

// One folder-list reply: `items` is the JSON text of the array.
std::string folder_page(std::string_view items, std::string_view has_more = "false") {
  return "{\"items\":" + std::string(items) + ",\"has_more\":" + std::string(has_more) + "}";
}

// A clean environment for every test: a known token and base URL, and a HOME without a vault.
class JoplinEnv : public ::testing::Test {
 protected:
  // EnvGuard holds these variables for each test, since clip_url and execute read the environment.
  // The direct find and create calls take m_settings and m_secrets, built from the same values.
  webtest::TempDir m_home;
  EnvGuard m_env{{"HOME", m_home.path()},
                 {"JOPLIN_TOKEN", std::string(k_token)},
                 {"JOPLIN_BASE_URL", std::string(k_base)},
                 {"BRAVE_SEARCH_API_KEY", "brave-key"}};
  FakeTransport m_fake;
  web::JoplinSettings m_settings{std::string(k_base), std::string(k_token)};
  web::Secrets m_secrets{std::string(k_token)};

  // Masking is checked by absence: the raw token must not be a substring of text.
  void expect_no_token_in(std::string_view text) {
    EXPECT_EQ(text.find(k_token), std::string_view::npos) << text;
  }
};

// ---- settings -----------------------------------------------------------------------------------

using JoplinSettingsTest = JoplinEnv;

// Unset and empty give the default. Anything else is kept verbatim, even with spaces, a trailing
// slash or another scheme. A value that is not UTF-8 also falls back to the default.
TEST_F(JoplinSettingsTest, BaseUrlFromEnvironmentVerbatimOrDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:41184"},
      {"", "http://127.0.0.1:41184"},
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {" http://h:1 ", " http://h:1 "},
      {"ftp://x", "ftp://x"},
      {"http://h\xFF", "http://127.0.0.1:41184"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    const EnvGuard env{{"JOPLIN_BASE_URL", c.env}};
    auto settings = web::load_joplin_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->base_url, c.want);
    EXPECT_EQ(settings->token, k_token);
  }
}

// Unset and empty are the same error, carrying the exact advice text.
TEST_F(JoplinSettingsTest, MissingOrEmptyTokenIsNoJoplinToken) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(token ? "empty" : "unset");
    const EnvGuard env{{"JOPLIN_TOKEN", token}};
    auto settings = web::load_joplin_settings();
    ASSERT_FALSE(settings.has_value());
    EXPECT_TRUE(std::holds_alternative<web::WebError::NoJoplinToken>(settings.error().v));
    EXPECT_EQ(settings.error().message(), k_no_token_message);
  }
}

// The base is joined to "/notes" without trimming, so a trailing slash yields "//notes".
TEST_F(JoplinSettingsTest, TrailingSlashDoublesTheSlashBeforeThePath) {
  const EnvGuard env{{"JOPLIN_BASE_URL", "http://joplin.test:7/"}};
  // The page reply is queued first and the note reply second, because clip_url fetches before it
  // posts.
  m_fake.reply(200, "<p>x</p>").reply(200, R"({"id":"n1"})");
  auto clip = web::clip_url(m_fake, "http://page.test/", std::nullopt, std::nullopt);
  ASSERT_TRUE(clip.has_value()) << clip.error().message();
  ASSERT_EQ(m_fake.requests().size(), 2u);
  EXPECT_EQ(m_fake.requests()[1].url, "http://joplin.test:7//notes?token=" + std::string(k_token));
}

// ---- notebook lookup ----------------------------------------------------------------------------

using FindFolder = JoplinEnv;

// Each of the three pages says has_more true, and the match is the second item of page 3, so the
// walk stops there without a fourth request. Each GET has no headers; the token travels only in
// the query.
TEST_F(FindFolder, WalksPagesWithTheTokenVerbatimUntilAMatch) {
  m_fake.reply(200, folder_page(R"([{"id":"a","title":"Alpha"}])", "true"))
      .reply(200, folder_page(R"([{"id":"b","title":"Beta"}])", "true"))
      .reply(200, folder_page(R"([{"id":"c","title":"Gamma"},{"id":"d","title":"Delta"}])", "true"));
  auto found = web::find_folder(m_fake, m_settings, m_secrets, "DELTA");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, std::optional<std::string>("d"));
  ASSERT_EQ(m_fake.requests().size(), 3u);
  for (unsigned page = 1; page <= 3; ++page) {
    const auto& r = m_fake.requests()[page - 1];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, folders_url(page));
    EXPECT_TRUE(r.headers.empty());
  }
}

// Only ASCII letters are case-folded; non-ASCII must match byte for byte, and spaces and prefixes
// count. The first matching item with a string id wins. An empty name matches a title that is
// missing, empty or not a string.
TEST_F(FindFolder, MatchRules) {
  struct Case {
    const char* what;
    std::string_view reply;
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ascii case folded", R"({"items":[{"id":"a","title":"Reading List"}],"has_more":false})",
       "rEADING lIST", "a"},
      {"non-ascii letter case differs",
       R"({"items":[{"id":"a","title":"Café"},{"id":"b","title":"ärger"}],"has_more":false})",
       "CAFÉ", std::nullopt},
      {"non-ascii upper vs lower", R"({"items":[{"id":"b","title":"ärger"}],"has_more":false})",
       "Ärger", std::nullopt},
      {"ascii folded around identical non-ascii",
       R"({"items":[{"id":"a","title":"café"}],"has_more":false})", "CAFé", "a"},
      {"leading space not trimmed", R"({"items":[{"id":"a","title":"News"}],"has_more":false})",
       " News", std::nullopt},
      {"trailing space not trimmed", R"({"items":[{"id":"a","title":"News "}],"has_more":false})",
       "News", std::nullopt},
      {"same spaces match", R"({"items":[{"id":"a","title":" News "}],"has_more":false})",
       " nEWS ", "a"},
      {"prefix is no match", R"({"items":[{"id":"a","title":"Search_Cache2"}],"has_more":false})",
       "Search_Cache", std::nullopt},
      {"first duplicate wins",
       R"({"items":[{"id":"x","title":"Other"},{"id":"first","title":"dup"},{"id":"second","title":"DUP"}],"has_more":false})",
       "Dup", "first"},
      {"matches without a string id skipped",
       R"({"items":[{"title":"Inbox"},{"id":7,"title":"inbox"},{"id":null,"title":"INBOX"},{"id":"ok","title":"Inbox"}],"has_more":false})",
       "inbox", "ok"},
      {"non-object items skipped",
       R"({"items":["Inbox",3,null,{"id":"ok","title":"Inbox"}],"has_more":false})", "Inbox",
       "ok"},
      {"empty name matches a missing title",
       R"({"items":[{"id":"a","title":"A"},{"id":"b"}],"has_more":false})", "", "b"},
      {"empty name matches a non-string title",
       R"({"items":[{"id":"a","title":"A"},{"id":"n","title":5}],"has_more":false})", "", "n"},
      {"empty name matches an empty title", R"({"items":[{"id":"e","title":""}],"has_more":false})",
       "", "e"},
      {"empty name, no untitled folder", R"({"items":[{"id":"a","title":"A"}],"has_more":false})",
       "", std::nullopt},
      {"a non-string title is no match for a name",
       R"({"items":[{"id":"n","title":5}],"has_more":false})", "5", std::nullopt},
      {"items not an array", R"({"items":{"id":"a","title":"A"},"has_more":false})", "A",
       std::nullopt},
      {"reply not an object", R"([{"id":"a","title":"A"}])", "A", std::nullopt},
      {"no items at all", R"({"has_more":false})", "A", std::nullopt},
  };
  // Every case ends after one request, through has_more false or a reply of the wrong shape; a
  // malformed reply is no error, just no match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport fake;
    fake.reply(200, std::string(c.reply));
    auto found = web::find_folder(fake, m_settings, m_secrets, c.name);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, c.want);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Only the JSON boolean true asks for page 2. The string "true", 1, null and [true] end the walk,
// so "b" on page 2 is found only in the first case.
TEST_F(FindFolder, OnlyBooleanTrueHasMoreAsksForTheNextPage) {
  struct Case {
    std::string_view has_more;
    std::size_t requests;
  };
  const Case cases[] = {{"true", 2},  {"false", 1}, {"\"true\"", 1},
                        {"1", 1},     {"null", 1},  {"[true]", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.has_more);
    FakeTransport fake;
    fake.reply(200, folder_page(R"([{"id":"a","title":"A"}])", c.has_more))
        .reply(200, folder_page(R"([{"id":"b","title":"B"}])", "false"));
    auto found = web::find_folder(fake, m_settings, m_secrets, "b");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(fake.requests().size(), c.requests);
    EXPECT_EQ(*found, c.requests == 2 ? std::optional<std::string>("b") : std::nullopt);
  }
  FakeTransport fake;
  // The first reply has no has_more at all, so the queued second page is never requested.
  fake.reply(200, R"({"items":[]})").reply(200, folder_page("[]"));
  ASSERT_TRUE(web::find_folder(fake, m_settings, m_secrets, "x").has_value());
  EXPECT_EQ(fake.requests().size(), 1u) << "a missing has_more ends the lookup";
}

// All fifty pages say has_more true. The walk stops after page 50 and resolve_folder creates the
// folder with a POST, 51 requests in all; the extra reply stays queued, so nothing follows the
// creation.
TEST_F(FindFolder, FiftyPagesAtMostThenResolveCreates) {
  for (int i = 0; i < 50; ++i) {
    m_fake.reply(200, folder_page(R"([{"id":"a","title":"Other"}])", "true"));
  }
  m_fake.reply(200, R"({"id":"new-folder","title":"Wanted"})");
  m_fake.reply(200, R"({"id":"never"})");
  auto id = web::resolve_folder(m_fake, m_settings, m_secrets, "Wanted");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "new-folder");
  const auto& requests = m_fake.requests();
  ASSERT_EQ(requests.size(), 51u);
  EXPECT_EQ(requests[49].url, folders_url(50));
  EXPECT_EQ(requests[50].method, "POST");
  EXPECT_EQ(requests[50].url, create_folder_url());
  EXPECT_EQ(requests[50].body, R"({"title":"Wanted"})");
}

// A match on the first page means no POST, so there is one request only.
TEST_F(FindFolder, ResolveUsesAFoundFolderWithoutCreating) {
  m_fake.reply(200, folder_page(R"([{"id":"f1","title":"search_cache"}])"));
  auto id = web::resolve_folder(m_fake, m_settings, m_secrets, "Search_Cache");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "f1");
  EXPECT_EQ(m_fake.requests().size(), 1u);
}

// Page 1 says has_more and page 2 fails. The third reply stays unused, showing that neither page 3
// nor a creation is tried after an error.
TEST_F(FindFolder, FirstFailingPageEndsTheLookupWithTheTokenScrubbed) {
  const std::string token(k_token);
  struct Case {
    const char* what;
    web::TransportReply second;
    std::string want;
  };
  const Case cases[] = {
      {"rejected token",
       web::TransportReply::response(403, "{\"error\":\"Invalid \\\"token\\\" " + token + "\"}"),
       "joplin returned HTTP 403: {\"error\":\"Invalid \\\"token\\\" ***\"}"},
      {"connection lost",
       web::TransportReply::failure(folders_url(2) + ": connection lost: reset"),
       "network failure talking to joplin.test:7: http://joplin.test:7/folders?token=***"
       "&fields=id,title&limit=100&page=2: connection lost: reset (deadline was --timeout; "
       "retry or raise it)"},
      {"not json", web::TransportReply::response(200, "oops " + token),
       "could not decode joplin response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport fake;
    fake.reply(200, folder_page("[]", "true")).reply(c.second).reply(200, folder_page("[]"));
    auto found = web::resolve_folder(fake, m_settings, m_secrets, "x");
    ASSERT_FALSE(found.has_value());
    const std::string message = found.error().message();
    // The not-json detail comes from the parser, so only the fixed start is compared.
    if (std::string_view(c.what) == "not json") {
      EXPECT_TRUE(message.starts_with(c.want)) << message;
    } else {
      EXPECT_EQ(message, c.want);
    }
    expect_no_token_in(message);
    EXPECT_EQ(fake.requests().size(), 2u) << "no later page and no folder creation";
  }
}

// ---- folder and note creation -------------------------------------------------------------------

using JoplinCreate = JoplinEnv;

TEST_F(JoplinCreate, FolderRequestCarriesTheNameExactlyInAsciiJson) {
  m_fake.reply(200, R"({"id":"f9","title":"whatever"})");
  auto id = web::create_folder(m_fake, m_settings, m_secrets, " Über \"q\" ");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "f9");
  ASSERT_EQ(m_fake.requests().size(), 1u);
  const auto& r = m_fake.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, create_folder_url());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, R"({"title":" \u00dcber \"q\" "})");
}

// Keys come in the order title, body_html, source_url, then parent_id only when a folder id is
// given. An empty title is still sent, as "".
TEST_F(JoplinCreate, NoteBodyHasParentIdOnlyWithAFolder) {
  m_fake.reply(200, R"({"id":"n1"})").reply(200, R"({"id":"n2"})");
  auto without = web::create_note(m_fake, m_settings, m_secrets, "T", "<p>x</p>",
                                  "https://e.test/a?b=1", std::nullopt);
  auto with = web::create_note(m_fake, m_settings, m_secrets, "", "<p>é</p>", "u",
                               std::optional<std::string>("f1"));
  ASSERT_TRUE(without.has_value()) << without.error().message();
  ASSERT_TRUE(with.has_value()) << with.error().message();
  EXPECT_EQ(*without, "n1");
  EXPECT_EQ(*with, "n2");
  ASSERT_EQ(m_fake.requests().size(), 2u);
  EXPECT_EQ(m_fake.requests()[0].url, notes_url());
  EXPECT_EQ(m_fake.requests()[0].body,
            R"({"title":"T","body_html":"<p>x</p>","source_url":"https://e.test/a?b=1"})");
  EXPECT_EQ(m_fake.requests()[1].body,
            R"({"title":"","body_html":"<p>\u00e9</p>","source_url":"u","parent_id":"f1"})");
}

// Each reply is queued twice, once for the folder call and once for the note call. An id counts
// only as a string under the exact key "id".
TEST_F(JoplinCreate, RepliesWithoutAStringIdAreDecodeErrors) {
  const std::string_view replies[] = {"{}", R"({"id":5})", R"({"id":null})", R"(["id"])",
                                      R"("id")", R"({"ID":"x"})"};
  for (const std::string_view reply : replies) {
    SCOPED_TRACE(reply);
    FakeTransport fake;
    fake.reply(200, std::string(reply)).reply(200, std::string(reply));
    auto folder = web::create_folder(fake, m_settings, m_secrets, "N");
    auto note = web::create_note(fake, m_settings, m_secrets, "T", "b", "u", std::nullopt);
    ASSERT_FALSE(folder.has_value());
    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(folder.error().message(), "could not decode joplin response: created folder has no id");
    EXPECT_EQ(note.error().message(), "could not decode joplin response: created note has no id");
  }
}

// ---- clip_url -----------------------------------------------------------------------------------

using ClipUrl = JoplinEnv;

// Without a token clip_url fails before fetching the page, so the queued page reply is never
// taken.
TEST_F(ClipUrl, NoTokenFailsBeforeAnyRequest) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(token ? "empty" : "unset");
    const EnvGuard env{{"JOPLIN_TOKEN", token}};
    FakeTransport fake;
    fake.reply(200, "<title>t</title>");
    auto clip = web::clip_url(fake, "http://page.test/", std::string("Nb"), std::nullopt);
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().message(), k_no_token_message);
    EXPECT_TRUE(fake.requests().empty());
  }
}

// The title is cleaned from the page, with whitespace collapsed, while body_html is the page
// exactly as received. No notebook means no folder request and no parent_id.
TEST_F(ClipUrl, WithoutNotebookFetchesThePageAndPostsItWhole) {
  const std::string page =
      "<!doctype html><html><head><title> Hello\n  World </title>"
      "<script>var s = \"</p>\";</script><style>p{}</style></head><body><p>Hi</p></body></html>";
  m_fake.reply(200, page).reply(200, R"({"id":"note-1","title":"ignored"})");
  auto clip = web::clip_url(m_fake, "http://page.test/a?x=1", std::nullopt, std::nullopt);
  ASSERT_TRUE(clip.has_value()) << clip.error().message();
  EXPECT_EQ(clip->note_id, "note-1");
  EXPECT_EQ(clip->url, "http://page.test/a?x=1");
  EXPECT_EQ(clip->title, "Hello World");
  EXPECT_EQ(clip->notebook, std::nullopt);

  const auto& requests = m_fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "http://page.test/a?x=1");
  // The page fetch carries only Accept, never the token.
  EXPECT_EQ(requests[0].headers, (web::Headers{{"Accept", std::string(k_page_accept)}}));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].url, notes_url());
  web::Json want = web::Json::object();
  want["title"] = "Hello World";
  want["body_html"] = page;
  want["source_url"] = "http://page.test/a?x=1";
  EXPECT_EQ(requests[1].body, web::serialize_request_body(want));
  EXPECT_EQ(requests[1].body.find("parent_id"), std::string::npos);
}

// The lookup matches "search_cache" by ASCII case and uses its id, but the clip reports the
// notebook with the casing the caller passed.
TEST_F(ClipUrl, NotebookFoundIgnoringAsciiCaseKeepsTheNameAsPassed) {
  m_fake.reply(200, "<title>T</title>")
      .reply(200, folder_page(R"([{"id":"f-old","title":"search_cache"}])"))
      .reply(200, R"({"id":"n2"})");
  auto clip = web::clip_url(m_fake, "http://page.test/", std::string("Search_Cache"), std::nullopt);
  ASSERT_TRUE(clip.has_value()) << clip.error().message();
  EXPECT_EQ(clip->notebook, std::optional<std::string>("Search_Cache"));
  const auto& requests = m_fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].url, folders_url(1));
  EXPECT_EQ(requests[2].url, notes_url());
  EXPECT_EQ(requests[2].body, R"({"title":"T","body_html":"<title>T</title>","source_url":)"
                              R"("http://page.test/","parent_id":"f-old"})");
}

TEST_F(ClipUrl, MissingNotebookIsCreatedThenTheNoteFiledInIt) {
  m_fake.reply(200, "<p>x</p>")
      .reply(200, folder_page(R"([{"id":"a","title":"Café"}])"))
      .reply(200, R"({"id":"f-new"})")
      .reply(200, R"({"id":"n3"})");
  auto clip = web::clip_url(m_fake, "http://page.test/", std::string("CAFÉ"), std::string("T"));
  ASSERT_TRUE(clip.has_value()) << clip.error().message();
  const auto& requests = m_fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].url, create_folder_url());
  EXPECT_EQ(requests[2].body, R"({"title":"CAF\u00c9"})");
  EXPECT_EQ(requests[3].body,
            R"({"title":"T","body_html":"<p>x</p>","source_url":"http://page.test/","parent_id":"f-new"})");
}

TEST_F(ClipUrl, TitleFromArgumentPageOrUrl) {
  struct Case {
    const char* what;
    std::string page;
    std::optional<std::string> title;
    std::string want;
  };
  // An explicit title, even empty or with markup, is used unchanged. Without one, the page title
  // is decoded and collapsed; with no usable page title, the URL is used instead.
  const Case cases[] = {
      {"explicit empty title, page not searched", "<title>Page</title>", "", ""},
      {"explicit title sent unchanged", "<title>Page</title>", " <b>A</b> &amp;\tB ",
       " <b>A</b> &amp;\tB "},
      {"page title", "<TITLE lang=en>Tom &amp;  Jerry</TITLE>", std::nullopt, "Tom & Jerry"},
      {"no title element", "<p>none</p>", std::nullopt, "http://page.test/t"},
      {"whitespace-only title", "<title> \n </title>", std::nullopt, "http://page.test/t"},
      {"title from the page as received, before neutralising", "<title>file:x</title>",
       std::nullopt, "file:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport fake;
    fake.reply(200, c.page).reply(200, R"({"id":"n"})");
    auto clip = web::clip_url(fake, "http://page.test/t", std::nullopt, c.title);
    ASSERT_TRUE(clip.has_value()) << clip.error().message();
    EXPECT_EQ(clip->title, c.want);
    ASSERT_EQ(fake.requests().size(), 2u);
    // The note request must carry the same title the clip reports.
    web::Json sent = web::Json::parse(fake.requests()[1].body);
    EXPECT_EQ(sent["title"], c.want);
  }
}

// Only the scheme, in any letter case, gets the zero-width space; "profile: ok" is left as it was.
TEST_F(ClipUrl, PageIsSentNeutralisedAndOtherwiseUnchanged) {
  const std::string page = "<title>x</title><img src=\"FILE:///etc/passwd\"><p>profile: ok</p>";
  m_fake.reply(200, page).reply(200, R"({"id":"n"})");
  auto clip = web::clip_url(m_fake, "http://page.test/", std::nullopt, std::nullopt);
  ASSERT_TRUE(clip.has_value()) << clip.error().message();
  ASSERT_EQ(m_fake.requests().size(), 2u);
  web::Json sent = web::Json::parse(m_fake.requests()[1].body);
  EXPECT_EQ(sent["body_html"],
            "<title>x</title><img src=\"FILE" + std::string(k_zwsp) +
                ":///etc/passwd\"><p>profile: ok</p>");
}

TEST_F(ClipUrl, FailedPageFetchNeverReachesJoplin) {
  const std::string token(k_token);
  struct Case {
    const char* what;
    web::TransportReply reply;
    std::string want;
  };
  // The "not utf-8" failure text names no URL, so the message takes the host from the clip URL,
  // page.test:81. In every case the note reply stays queued, and there is one request.
  const Case cases[] = {
      {"http status", web::TransportReply::response(404, "gone " + token),
       "page fetch returned HTTP 404: gone ***"},
      {"network", web::TransportReply::failure("http://page.test:81/p: connection failed: refused"),
       "network failure talking to page.test:81: http://page.test:81/p: connection failed: refused "
       "(deadline was --timeout; retry or raise it)"},
      {"not utf-8", web::TransportReply::failure("stream did not contain valid UTF-8"),
       "network failure talking to page.test:81: stream did not contain valid UTF-8 (deadline was "
       "--timeout; retry or raise it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport fake;
    fake.reply(c.reply).reply(200, R"({"id":"n"})");
    auto clip = web::clip_url(fake, "http://page.test:81/p", std::string("Nb"), std::nullopt);
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().message(), c.want);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// The folder POST returns no id, so clip_url stops after three requests (page, folder list,
// creation) and the queued note reply is unused.
TEST_F(ClipUrl, FailedFolderStepCreatesNoNote) {
  m_fake.reply(200, "<p>x</p>")
      .reply(200, folder_page("[]"))
      .reply(200, R"({"title":"made but no id"})")
      .reply(200, R"({"id":"n"})");
  auto clip = web::clip_url(m_fake, "http://page.test/", std::string("Nb"), std::nullopt);
  ASSERT_FALSE(clip.has_value());
  EXPECT_EQ(clip.error().message(), "could not decode joplin response: created folder has no id");
  EXPECT_EQ(m_fake.requests().size(), 3u);
}

// The token appears twice in the body, and both places must be masked.
TEST_F(ClipUrl, RejectedNoteRequestIsScrubbed) {
  m_fake.reply(200, "<p>x</p>")
      .reply(403, "{\"error\":\"Invalid \\\"token\\\" parameter: " + std::string(k_token) +
                      "\\n\\nError: at " + std::string(k_token) + "\"}");
  auto clip = web::clip_url(m_fake, "http://page.test/", std::nullopt, std::nullopt);
  ASSERT_FALSE(clip.has_value());
  EXPECT_EQ(clip.error().message(),
            "joplin returned HTTP 403: {\"error\":\"Invalid \\\"token\\\" parameter: ***\\n\\nError: "
            "at ***\"}");
}

// ---- title extraction ---------------------------------------------------------------------------

TEST(TitleExtraction, FirstTitleElementCleaned) {
  struct Case {
    std::string_view page;
    std::optional<std::string> want;
  };
  // Tag names match in any case and on the prefix "<title", so "<titlebar>" opens a title. The tag
  // ends at the first '>', even inside quotes, which gives "'>Attr". Inner tags are dropped,
  // entities decoded and whitespace collapsed, and the first title wins even inside an svg. A
  // closing tag needs at least "</title".
  const Case cases[] = {
      {"<html><head><title>Hello</title></head>", "Hello"},
      {"<TITLE>Upper</TITLE>", "Upper"},
      {"<TiTlE>Mixed</tItLe>", "Mixed"},
      {"<title lang=\"en\" data-x='>'>Attr</title>", "'>Attr"},
      {"<title id=t>With attributes</title>", "With attributes"},
      {"<title>\n  Tom   &amp;\n  Jerry  </title>", "Tom & Jerry"},
      {"<title>&lt;b&gt; &quot;q&quot; &#39;s&#39;</title>", "<b> \"q\" 's'"},
      {"<title>caf\xC3\xA9</title>", "caf\xC3\xA9"},
      {"<title>a <b>bold</b> word</title>", "a bold word"},
      {"<svg><title>Icon</title></svg><head><title>Page</title></head>", "Icon"},
      {"<title>Unclosed tag</title", "Unclosed tag"},
      {"<title>Prefix only</titlex", "Prefix only"},
      {"<titlebar>X</title>", "X"},
      {"", std::nullopt},
      {"<titl", std::nullopt},
      {"<p>no title</p>", std::nullopt},
      {"<title></title>", std::nullopt},
      {"<title> \t\n </title>", std::nullopt},
      {"<title><span></span></title>", std::nullopt},
      {"<title>never closed", std::nullopt},
      {"<title>cut at </titl", std::nullopt},
      {"<title", std::nullopt},
      {"< title>spaced</title>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(web::extract_page_title(c.page), c.want);
  }
}

// ---- file: neutraliser --------------------------------------------------------------------------

TEST(NeutralizeFileUrls, BreaksEverySpellingOfTheScheme) {
  const std::string z(k_zwsp);
  struct Case {
    std::string in, want;
  };
  // The scheme is found plainly, in any case, or with letters as decimal or hex numeric
  // references, with or without ';' and with leading zeros. "&colon;", &#58; and &#x3a; count as
  // the colon, and the space goes before it. "my_file:" is caught because '_' cannot continue a
  // scheme name.
  const Case cases[] = {
      {"file:///etc/passwd", "file" + z + ":///etc/passwd"},
      {"FILE:///x", "FILE" + z + ":///x"},
      {"FiLe:x", "FiLe" + z + ":x"},
      {"<img src=\"file:///a\">", "<img src=\"file" + z + ":///a\">"},
      {"<img src='file:///a'>", "<img src='file" + z + ":///a'>"},
      {"<img src=file:///a>", "<img src=file" + z + ":///a>"},
      {"background:url(file:///a)", "background:url(file" + z + ":///a)"},
      {"<img src=\" file:///a\">", "<img src=\" file" + z + ":///a\">"},
      {"\tfile:a\nfile:b\rfile:c", "\tfile" + z + ":a\nfile" + z + ":b\rfile" + z + ":c"},
      {"see file: notes", "see file" + z + ": notes"},
      {"my_file:x", "my_file" + z + ":x"},
      {"&#102;ile:", "&#102;ile" + z + ":"},
      {"&#70;ILE:", "&#70;ILE" + z + ":"},
      {"&#x66;ile:", "&#x66;ile" + z + ":"},
      {"&#X46;ile:", "&#X46;ile" + z + ":"},
      {"&#102ile:", "&#102ile" + z + ":"},
      {"&#x66ile:", "&#x66ile" + z + ":"},
      {"&#000102;ile:", "&#000102;ile" + z + ":"},
      {"f&#105;&#x6C;&#101;:", "f&#105;&#x6C;&#101;" + z + ":"},
      {"&#102;&#105;&#108;&#101;&#58;//x", "&#102;&#105;&#108;&#101;" + z + "&#58;//x"},
      {"file&colon;//x", "file" + z + "&colon;//x"},
      {"file&#58;//x", "file" + z + "&#58;//x"},
      {"file&#58//x", "file" + z + "&#58//x"},
      {"file&#x3a;//x", "file" + z + "&#x3a;//x"},
      {"file&#X3A//x", "file" + z + "&#X3A//x"},
      {"src=\"&#x46;&#x49;&#x4C;&#x45;&colon;/x\"",
       "src=\"&#x46;&#x49;&#x4C;&#x45;" + z + "&colon;/x\""},
      {"file:a file:b", "file" + z + ":a file" + z + ":b"},
      {"caf\xC3\xA9 file:x", "caf\xC3\xA9 file" + z + ":x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(web::neutralize_file_urls(c.in), c.want);
  }
}

TEST(NeutralizeFileUrls, LeavesEverythingElseAlone) {
  // Left alone: "file" continuing a longer scheme (a letter, digit, '-', '.' or '+' before it), a
  // non-colon after it, a space inside it, "&COLON;" in upper case, and references that decode to
  // other characters, such as "&#1020;" or the single number "&#x66e".
  const std::string_view cases[] = {
      "",
      "profile:",
      "Makefile:all",
      "x-file:",
      "a.file:",
      "c+file:",
      "9file:",
      "pro&#102;ile:",
      "file",
      "files:",
      "fil:",
      "fi le:",
      "file :",
      "file;",
      "file&colon",
      "file&colon x",
      "file&COLON;",
      "file&#59;",
      "file&#x3b;",
      "&#x;ile:",
      "&#;ile:",
      "&#1020;ile:",
      "&#x66e:",
      "&#102",
      "&colon;",
      "https://example.com/file/a:b",
      "<p>no schemes here</p>",
  };
  for (const std::string_view in : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(web::neutralize_file_urls(std::string(in)), in);
  }
}

// With nothing to change, the moved-in string comes back as it is. Its data pointer is unchanged,
// so the 1 MiB page is not copied.
TEST(NeutralizeFileUrls, ReturnsTheSameBufferWhenNothingMatches) {
  std::string page(1 << 20, 'a');
  const char* data = page.data();
  const std::string out = web::neutralize_file_urls(std::move(page));
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.size(), std::size_t{1} << 20);
}

// ---- clip verb and --clip output ----------------------------------------------------------------

using ClipOutput = JoplinEnv;

// Text output joins note id, URL and title with tabs: the title's whitespace runs fold to single
// spaces and its ends are trimmed, the URL is kept as is, and the notebook is left out. JSON keeps
// every field raw and writes a missing notebook as null.
TEST_F(ClipOutput, RenderedTextFoldsTheTitleAndJsonKeepsIt) {
  const web::Clip with{"n1", "http://a.test/\tx", "Tab\there\n  and  line ", "Reading"};
  const web::Clip without{"n2", "http://b.test/", "Plain \"q\" é", std::nullopt};
  EXPECT_EQ(web::render_clip_text(with), "n1\thttp://a.test/\tx\tTab here and line");
  EXPECT_EQ(web::render_clip_text(without), "n2\thttp://b.test/\tPlain \"q\" é");
  EXPECT_EQ(web::render_clip_json(with),
            R"({"note_id":"n1","url":"http://a.test/\tx","title":"Tab\there\n  and  line ",)"
            R"("notebook":"Reading"})");
  EXPECT_EQ(web::render_clip_json(without),
            R"({"note_id":"n2","url":"http://b.test/","title":"Plain \"q\" é","notebook":null})");
}

// The Clip command carries the title "A\nB", so no page title is used, and text mode folds it to
// "A B". A notebook adds one folder lookup, which finds "Reading" by ASCII case. The clip verb
// writes no notes.
TEST_F(ClipOutput, ClipVerbPrintsOneLineOrOneObjectAndNoNotes) {
  struct Case {
    bool json;
    std::optional<std::string> notebook;
    std::string want;
  };
  const Case cases[] = {
      {false, std::nullopt, "n7\thttp://page.test/\tA B"},
      {true, std::nullopt,
       R"({"note_id":"n7","url":"http://page.test/","title":"A\nB","notebook":null})"},
      {true, "reading",
       R"({"note_id":"n7","url":"http://page.test/","title":"A\nB","notebook":"reading"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeTransport fake;
    fake.reply(200, "<p>x</p>");
    if (c.notebook) {
      fake.reply(200, folder_page(R"([{"id":"f","title":"Reading"}])"));
    }
    fake.reply(200, R"({"id":"n7"})");
    const web::Command command{web::Command::Clip{"http://page.test/", c.notebook, "A\nB", c.json}};
    auto out = web::execute(command, fake);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_text, c.want);
    EXPECT_TRUE(out->notes.empty());
  }
}

// The page fetch fails with 500, and execute returns the clip's own error with the token masked.
TEST_F(ClipOutput, ClipVerbFailsWithTheClipError) {
  m_fake.reply(500, "boom " + std::string(k_token));
  const web::Command command{web::Command::Clip{"http://page.test/", std::nullopt, std::nullopt, false}};
  auto out = web::execute(command, m_fake);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "page fetch returned HTTP 500: boom ***");
}

// The search half of --clip: the Brave reply, then whatever the clip needs.
class ClipSearch : public JoplinEnv {
 protected:
  static constexpr std::string_view k_brave = "https://brave.test/res/v1";
  static constexpr std::string_view k_two_results =
      R"({"type":"search","web":{"results":[)"
      R"({"title":"First <b>hit</b>","url":"https://one.test/a","description":"d1"},)"
      R"({"title":"Second","url":"https://two.test/b","description":"d2"}]}})";
  static constexpr std::string_view k_no_results = R"({"type":"search","web":{"results":[]}})";

  // Runs a search with count 5 against k_brave, with or without --clip.
  web::WebResult<web::ExecOutput> search(FakeTransport& fake, bool json, bool clip) {
    return web::execute(web::Command{web::Command::Search{"some query", 5, json, clip}}, fake,
                        k_brave);
  }

  // What the same search prints without --clip.
  std::string plain_stdout(bool json) {
    FakeTransport fake;
    fake.reply(200, std::string(k_two_results));
    auto out = search(fake, json, false);
    return out ? out->stdout_text : "(failed)";
  }
};

// With no results no page is fetched. Text mode also notes the empty result; JSON mode notes only
// the skipped clip.
TEST_F(ClipSearch, NoResultsSkipsTheClip) {
  struct Case {
    bool json;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {false, {"no results for \"some query\"", "clip skipped: no results"}},
      {true, {"clip skipped: no results"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? "json" : "text");
    FakeTransport fake;
    fake.reply(200, std::string(k_no_results)).reply(200, "<p>never</p>");
    auto out = search(fake, c.json, true);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->notes, c.notes);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// The first result's URL is fetched with the page Accept header. Search_Cache is looked up, not
// found and created, and the note is filed there. Standard output equals the same search without
// --clip, and the only note names the new note id.
TEST_F(ClipSearch, FirstResultClippedIntoSearchCache) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    FakeTransport fake;
    fake.reply(200, std::string(k_two_results))
        .reply(200, "<title>One</title>")
        .reply(200, folder_page(R"([{"id":"x","title":"Other"}])"))
        .reply(200, R"({"id":"sc"})")
        .reply(200, R"({"id":"note-9"})");
    auto out = search(fake, json, true);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_text, plain_stdout(json));
    EXPECT_EQ(out->notes, std::vector<std::string>{"clipped https://one.test/a to Joplin note note-9"});
    const auto& requests = fake.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].url, "https://one.test/a");
    EXPECT_EQ(requests[1].headers, (web::Headers{{"Accept", std::string(k_page_accept)}}));
    EXPECT_EQ(requests[2].url, folders_url(1));
    EXPECT_EQ(requests[3].body, R"({"title":"Search_Cache"})");
    EXPECT_EQ(requests[4].body, R"({"title":"One","body_html":"<title>One</title>",)"
                                R"("source_url":"https://one.test/a","parent_id":"sc"})");
  }
}

// Each failure becomes one "warning: clip failed:" note while the search output stays unchanged.
// The request counts show how far the clip got: Brave alone without a token, then the page, then
// the first Joplin request, the folder lookup.
TEST_F(ClipSearch, FailedClipIsAWarningAndTheSearchStillSucceeds) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::vector<std::pair<std::uint16_t, std::string>> clip_replies;
    std::string note;
    std::size_t requests;
  };
  const std::string token(k_token);
  const Case cases[] = {
      {"no token", std::nullopt, {{200, "<p>x</p>"}},
       "warning: clip failed: " + std::string(k_no_token_message), 1},
      {"page fetch", token, {{500, "boom " + token}},
       "warning: clip failed: page fetch returned HTTP 500: boom ***", 2},
      {"joplin rejects the token", token,
       {{200, "<p>x</p>"}, {403, "{\"error\":\"Invalid token " + token + "\"}"}},
       "warning: clip failed: joplin returned HTTP 403: {\"error\":\"Invalid token ***\"}", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // std::nullopt unsets JOPLIN_TOKEN for the no-token case.
    const EnvGuard env{{"JOPLIN_TOKEN", c.token}};
    FakeTransport fake;
    fake.reply(200, std::string(k_two_results));
    for (const auto& [status, body] : c.clip_replies) {
      fake.reply(status, body);
    }
    auto out = search(fake, false, true);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_text, plain_stdout(false));
    EXPECT_EQ(out->notes, std::vector<std::string>{c.note});
    EXPECT_EQ(fake.requests().size(), c.requests) << "only the first result is tried";
    expect_no_token_in(out->stdout_text);
    for (const std::string& note : out->notes) {
      expect_no_token_in(note);
    }
  }
}

}  // namespace
