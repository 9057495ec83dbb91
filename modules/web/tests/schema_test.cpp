// The JSON Schemas under schema/ against what the program really prints: every verb's --json
// output, from the binaries talking to loopback servers, validates; documents that break the
// promises (a key missing, a type changed, null for a left-out key) do not; unknown keys do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "subprocess.hpp"

namespace {

// Checks the JSON Schemas in schema/ against what the program prints. Each verb's --json output
// comes from the binaries talking to loopback fakes, gets checked for leaked credentials and a
// single line, and is fed to a Python validator. Documents that break the schemas, such as a
// missing key, a wrong type or null in place of a left-out key, must be judged invalid, and
// documents with extra keys valid. verdicts batches many documents into one validator run and
// pairs each output line with a document by position.
const std::string k_root = TOLVAN_WEB_SOURCE_DIR;
// Run with /usr/bin/python3; reads documents from stdin, one per line, and writes one verdict line
// per document.
const std::string k_validator = k_root + "/modules/web/tests/validate_schema.py";
// Given to every run; expect_no_credential searches both output streams for this exact string.
constexpr const char* k_brave_key = "BSAq7Zk2-schema-test-key";
constexpr const char* k_joplin_token = "jt-5f0c9e7d2b-schema-test-token";

// "clip" maps to schema/clip.schema.json under the source root.
std::string schema_path(const std::string& name) {
  return k_root + "/schema/" + name + ".schema.json";
}

// Validates `document` against schema/`name`.schema.json with Debian's python3-jsonschema.
webtest::RunResult validate(const std::string& name, const std::string& document) {
  // Runs the validator with base_env and an empty home. The document goes on stdin with a newline,
  // and status 0 means valid.
  webtest::RunOptions options{webtest::base_env("")};
  options.stdin_data = document + "\n";
  return webtest::run_program("/usr/bin/python3", {k_validator, schema_path(name)}, options);
}

// The validator's verdict on each of `documents` ("valid" or "invalid: ..."), in one run.
std::vector<std::string> verdicts(const std::string& name,
                                  const std::vector<std::string>& documents) {
  // One document per line, so each document must itself hold no newline.
  std::string input;
  for (const std::string& d : documents) {
    input += d + "\n";
  }
  webtest::RunOptions options{webtest::base_env("")};
  options.stdin_data = input;
  const auto r =
      webtest::run_program("/usr/bin/python3", {k_validator, schema_path(name)}, options);
  // Only exit statuses above 1 fail here, since invalid documents are the expected outcome for
  // some callers.
  EXPECT_LE(r.status, 1) << r.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Collects complete lines only; text after the last newline is dropped.
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(r.out.substr(start, end - start));
  }
  // Pads with empty strings or cuts to one entry per document, so a missing verdict fails both
  // "invalid: " and "valid" checks instead of indexing out of range.
  lines.resize(documents.size());
  return lines;
}

// A 200 reply with a JSON content type around the given body.
webtest::HttpResponse json_reply(std::string body) {
  return {200, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Brave replies chosen by endpoint, in the shapes the API uses, including the optional keys.
struct BraveReplies {
  // Each field is the body for one endpoint; an empty string is served as is where a case does not
  // use that endpoint.
  std::string search;
  std::string context;
  std::string ask;
};

// The lambda holds its own copy of the replies, so it stays valid after the caller's value is
// gone.
webtest::Handler brave_handler(BraveReplies replies) {
  return [replies](const webtest::HttpRequest& req,
                   webtest::RawConnection&) -> std::optional<webtest::HttpResponse> {
    // Search and context are matched by path prefix followed by "?", chat completions by exact
    // target; anything else gets 404.
    if (req.target.starts_with("/web/search?")) {
      return json_reply(replies.search);
    }
    if (req.target.starts_with("/llm/context?")) {
      return json_reply(replies.context);
    }
    if (req.target == "/chat/completions") {
      return json_reply(replies.ask);
    }
    return webtest::HttpResponse{404, {}, "not here"};
  };
}

// A Joplin data API with one notebook, "Reading", that also serves the page to clip.
std::optional<webtest::HttpResponse> joplin_and_page(const webtest::HttpRequest& req,
                                                     webtest::RawConnection&) {
  // Served from the same server as the fake API; the title holds an entity, quotes and a newline.
  if (req.target.starts_with("/page.html")) {
    return webtest::HttpResponse{
        200,
        {{"Content-Type", "text/html; charset=utf-8"}},
        "<html><head><title>Caf\xC3\xA9 \"notes\" &amp;\n  more</title></head>"
        "<body><p>hello</p></body></html>"};
  }
  // Every folder listing returns only "Reading", so any other notebook name leads to the POST
  // below.
  if (req.method == "GET" && req.target.starts_with("/folders?")) {
    return json_reply(R"({"items":[{"id":"f0reading","title":"Reading"}],"has_more":false})");
  }
  if (req.method == "POST" && req.target.starts_with("/folders?")) {
    return json_reply(R"({"id":"f1created","title":"x","created_time":1})");
  }
  if (req.method == "POST" && req.target.starts_with("/notes?")) {
    // Every note creation returns this id; the search-with-clip test expects it in the stderr
    // line.
    return json_reply(R"({"id":"6c1d0e2f9a8b4c7d8e9f0a1b2c3d4e5f","parent_id":""})");
  }
  return webtest::HttpResponse{404, {}, "not here"};
}

// Both credentials go into every run so any leak of either shows up.
std::vector<std::string> run_env(const webtest::TempDir& home) {
  std::vector<std::string> env = webtest::base_env(home.path());
  env.push_back(std::string("BRAVE_SEARCH_API_KEY=") + k_brave_key);
  env.push_back(std::string("JOPLIN_TOKEN=") + k_joplin_token);
  return env;
}

void expect_no_credential(const webtest::RunResult& r) {
  for (const std::string* text : {&r.out, &r.err}) {
    EXPECT_EQ(text->find(k_brave_key), std::string::npos);
    EXPECT_EQ(text->find(k_joplin_token), std::string::npos);
  }
}

// The one JSON line a run printed, or a failure.
std::string json_line(const webtest::RunResult& r) {
  // EXPECTs rather than ASSERTs, so the caller still gets the line and goes on to validate it.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
  const std::string line = r.out.substr(0, r.out.find('\n'));
  // Fails when anything follows the first newline, such as a second JSON line.
  EXPECT_EQ(line + "\n", r.out) << "more than one line";
  return line;
}

struct BraveCase {
  const char* name;
  std::vector<std::string> args;
  BraveReplies replies;
  const char* schema;
  // Holds the exact target, so the test checks the query escaping (spaces as %20) and the count.
  const char* endpoint;  // the request target the verb must have made
};

// Where no -n is given the expected count is 5. The first case has no verb word, yet its search
// must still reach /web/search.
const std::vector<BraveCase> k_brave_cases = {
    {"search, with and without age",
     {"rust", "borrow checker", "-n", "3", "--json"},
     {R"({"type":"search","web":{"type":"search","results":[)"
      R"({"title":"The <strong>Rust</strong> Book","url":"https://doc.rust-lang.org/book/",)"
      R"("description":"References &amp; <em>borrowing</em>","age":"May 2, 2024","language":"en"},)"
      R"({"title":"Caf\u00e9 \"quoted\" \u0001","url":"https://example.org/b"},)"
      R"({"url":7}]}})",
      "", ""},
     "search",
     "/web/search?q=rust%20borrow%20checker&count=3"},
    {"search, nothing found",
     {"search", "zzqx nothing", "--json"},
     {R"({"web":{"results":[]}})", "", ""},
     "search",
     "/web/search?q=zzqx%20nothing&count=5"},
    {"context, with and without title",
     {"context", "sqlite wal mode", "-n", "2", "--json"},
     {"",
      R"({"grounding":{},"results":[)"
      R"({"url":"https://sqlite.org/wal.html","title":"Write-Ahead <b>Logging</b>",)"
      R"("chunks":["WAL lets readers run\nwith a writer.",3,"Checkpoints   move pages."]},)"
      R"({"link":"https://example.org/notes","text":"plain text"},)"
      R"({"url":"https://example.org/dropped"}]})",
      ""},
     "context",
     "/llm/context?q=sqlite%20wal%20mode&count=2"},
    {"context, nothing found",
     {"ctx", "nothing", "--json"},
     {"", R"({"sources":[]})", ""},
     "context",
     "/llm/context?q=nothing&count=5"},
    {"ask, with citations",
     {"ask", "why is the sky blue", "--json"},
     {"", "",
      R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"  Rayleigh scattering.\nShort waves scatter more.  "}}],)"
      R"("citations":["https://en.wikipedia.org/wiki/Rayleigh_scattering",)"
      R"({"url":"https://science.nasa.gov/sky","title":"NASA"},{"title":"no url"}]})"},
     "ask",
     "/chat/completions"},
    {"ask, content parts and no citations",
     {"answer", "hello", "--json"},
     {"", "",
      R"({"choices":[{"message":{"content":[{"type":"text","text":"Hel"},"x",{"text":"lo"}]}}]})"},
     "ask",
     "/chat/completions"},
};

}  // namespace

TEST(JsonSchemas, BraveVerbOutputsValidate) {
  for (const auto& c : k_brave_cases) {
    SCOPED_TRACE(c.name);
    webtest::LoopbackServer brave(brave_handler(c.replies));
    webtest::TempDir home;
    auto env = run_env(home);
    env.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=" + brave.base());
    // The test-base binary reads TOLVAN_WEB_TEST_BRAVE_BASE to reach the loopback Brave server.
    const auto r = webtest::run_program(TOLVAN_WEB_TESTBASE_BINARY, c.args, {env});
    expect_no_credential(r);
    const std::string doc = json_line(r);
    // Exactly one request per verb, to the case's endpoint.
    ASSERT_EQ(brave.requests().size(), 1u);
    EXPECT_EQ(brave.requests()[0].target, c.endpoint);

    const auto v = validate(c.schema, doc);
    EXPECT_EQ(v.status, 0) << doc << "\n" << v.out << v.err;
  }
}

TEST(JsonSchemas, ClipOutputsValidate) {
  struct ClipCase {
    const char* name;
    std::vector<std::string> extra;  // after the url
    const char* notebook_json;       // what "notebook" must hold
  };
  // notebook_json is the raw JSON value expected for "notebook": null when none is given,
  // otherwise the name as typed, even when it matches "Reading" only in other letter case.
  const ClipCase cases[] = {
      {"no notebook", {}, "null"},
      {"an existing notebook in other letter case", {"reading"}, "\"reading\""},
      {"a new notebook and a title of two lines", {"New Stuff", "two\n", "lines"}, "\"New Stuff\""},
      {"an empty title", {"Reading", ""}, "\"Reading\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webtest::LoopbackServer joplin(joplin_and_page);
    webtest::TempDir home;
    auto env = run_env(home);
    env.push_back("JOPLIN_BASE_URL=" + joplin.base());
    std::vector<std::string> args = {"clip", joplin.base() + "/page.html"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--json");
    const auto r = webtest::run_program(TOLVAN_WEB_BINARY, args, {env});
    expect_no_credential(r);
    const std::string doc = json_line(r);
    // The closing brace after the value means "notebook" must be the last key of the object.
    EXPECT_NE(doc.find(std::string("\"notebook\":") + c.notebook_json + "}"), std::string::npos)
        << doc;

    const auto v = validate("clip", doc);
    EXPECT_EQ(v.status, 0) << doc << "\n" << v.out << v.err;
  }
}

TEST(JsonSchemas, SearchWithClipStillPrintsAValidSearchDocument) {
  webtest::LoopbackServer joplin(joplin_and_page);
  const std::string page = joplin.base() + "/page.html";
  webtest::LoopbackServer brave(brave_handler(
      {R"({"web":{"results":[{"title":"Page","url":")" + page + R"(","description":"d"}]}})", "",
       ""}));
  webtest::TempDir home;
  auto env = run_env(home);
  env.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=" + brave.base());
  env.push_back("JOPLIN_BASE_URL=" + joplin.base());
  // A search with --clip through the test-base binary; stdout must still validate against the
  // search schema.
  const auto r =
      webtest::run_program(TOLVAN_WEB_TESTBASE_BINARY, {"page", "--clip", "--json"}, {env});
  expect_no_credential(r);
  const std::string doc = json_line(r);
  // The note id is the one the fake's POST /notes reply always returns.
  EXPECT_EQ(r.err, "clipped " + page + " to Joplin note 6c1d0e2f9a8b4c7d8e9f0a1b2c3d4e5f\n");

  const auto v = validate("search", doc);
  EXPECT_EQ(v.status, 0) << doc << "\n" << v.out << v.err;
}

TEST(JsonSchemas, RejectDocumentsThatBreakTheirPromises) {
  struct BadCase {
    const char* schema;
    const char* document;
    const char* why;
  };
  const BadCase cases[] = {
      {"search", R"({"query":"a","count":3})", "results missing"},
      {"search", R"({"query":"a","count":"3","results":[]})", "count as a string"},
      {"search", R"({"query":"a","count":0,"results":[]})", "count below 1"},
      {"search", R"({"query":"","count":5,"results":[]})", "empty query"},
      {"search", R"({"query":"a","count":5,"results":[{"title":"t","description":"d"}]})",
       "result without url"},
      {"search",
       R"({"query":"a","count":5,"results":[{"title":"t","url":"u","description":"d","age":null}]})",
       "age as null instead of left out"},
      {"context", R"({"query":"a","sources":[{"url":"u"}]})", "source without content"},
      {"context", R"({"query":"a","sources":[{"url":"u","title":null,"content":"c"}]})",
       "title as null instead of left out"},
      {"context", R"({"query":"a","count":5})", "sources missing"},
      {"ask", R"({"question":"q","citations":[]})", "answer missing"},
      {"ask", R"({"question":"q","answer":"a","citations":[{"url":"u"}]})",
       "citation as an object"},
      {"clip", R"({"note_id":"n","url":"u","title":"t"})", "notebook missing, not null"},
      {"clip", R"({"note_id":"n","url":"u","title":"t","notebook":7})", "notebook as a number"},
      {"clip", R"({"note_id":1,"url":"u","title":"t","notebook":null})", "note_id as a number"},
      {"clip", R"(["note_id"])", "not an object"},
  };
  // One validator run per schema, holding all the bad cases for that schema.
  for (const std::string schema : {"search", "context", "ask", "clip"}) {
    std::vector<const BadCase*> mine;
    std::vector<std::string> documents;
    for (const auto& c : cases) {
      // schema is a std::string, so == compares text, not pointers.
      if (c.schema == schema) {
        mine.push_back(&c);
        documents.emplace_back(c.document);
      }
    }
    const auto got = verdicts(schema, documents);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      SCOPED_TRACE(schema + ": " + mine[i]->why);
      // got is padded to the document count, so a missing verdict shows up here as an empty
      // string.
      EXPECT_TRUE(got[i].starts_with("invalid: ")) << got[i];
    }
  }
}

// Each case adds keys at the top level or inside an item, and every one must still be accepted.
TEST(JsonSchemas, AcceptKeysAddedLater) {
  struct GrownCase {
    const char* schema;
    const char* document;
  };
  const GrownCase cases[] = {
      {"search",
       R"({"query":"a","count":1,"results":[{"title":"","url":"u","description":"","rank":1}],"took_ms":3})"},
      {"context", R"({"query":"a","sources":[{"url":"u","content":"","score":0.5}],"more":true})"},
      {"ask", R"({"question":"q","answer":"","citations":[],"model":"brave"})"},
      {"clip", R"({"note_id":"n","url":"u","title":"","notebook":null,"folder_id":"f"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // One document per run, so the verdict list must be exactly {"valid"}.
    EXPECT_EQ(verdicts(c.schema, {c.document}), std::vector<std::string>{"valid"});
  }
}
