/*
 * Runs a parsed Command and brings back its output text and side notes. Search, context and ask
 * each read the Brave key, build a URL or JSON body, and send it through the given Transport. The
 * JSON reply is then read with lenient lookups into SearchResult, ContextSource or Answer values.
 * Those values are rendered either as tab-separated text or as compact JSON. Clip commands go
 * through clip_url, and any failure travels back as the unexpected side of WebResult.
 */
#include "brave.hpp"

#include "text.hpp"

namespace web {
namespace {

constexpr std::string_view k_search_label = "brave search";
constexpr std::string_view k_context_label = "brave context";
constexpr std::string_view k_ask_label = "brave ask";
// The notebook that a search's clip option files its first result into.
constexpr std::string_view k_search_clip_notebook = "Search_Cache";

// Member lookup that finds something only in an object holding the key.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) {
    return nullptr;
  }
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// One JSON Pointer step by a numeric token: an array element, or an object member of that name.
const Json* element(const Json* value, std::size_t index) {
  // Objects are tried first, so a reply whose choices is {"0": {...}} resolves like an array. A
  // null input, a non-array or an index past the end gives nullptr.
  if (value != nullptr && value->is_object()) {
    return member(*value, std::to_string(index));
  }
  if (value == nullptr || !value->is_array() || index >= value->size()) {
    return nullptr;
  }
  return &(*value)[index];
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  // The pointer refers into value, so it is valid only while that Json lives.
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const Json* array_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_array() ? found : nullptr;
}

// Non-string items are skipped without adding a separator; ["a", 1, "b"] joined with "\n" gives
// "a\nb".
std::string join_strings(const Json& array, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const Json& item : array) {
    if (item.is_string()) {
      if (!first) {
        out.append(separator);
      }
      out.append(item.get_ref<const std::string&>());
      first = false;
    }
  }
  return out;
}

WebError decode_error(std::string_view what, std::string_view error) {
  return WebError{WebError::Decode{what, std::string(error)}};
}

// A reply with no web member (or a null one) from the web-search endpoint is how it reports
// an empty search.
bool is_empty_search_reply(const Json& reply) {
  const std::string* type = string_member(reply, "type");
  // Only a reply typed "search", with no top-level results member, can count as empty. For
  // example, {"type":"search"} alone counts.
  if (type == nullptr || *type != "search" || member(reply, "results") != nullptr) {
    return false;
  }
  const Json* web = member(reply, "web");
  return web == nullptr || web->is_null();
}

std::optional<ContextSource> context_source(const Json& item) {
  const std::string* url = nullptr;
  // The URL is taken from the first string among url, source and link; an item with none of them
  // is dropped.
  for (const std::string_view key : {"url", "source", "link"}) {
    if ((url = string_member(item, key)) != nullptr) {
      break;
    }
  }
  if (url == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> content;
  if (const std::string* s = string_member(item, "content")) {
    content = *s;
  } else {
    // The first of these keys holding an array wins, even an empty one, which gives empty content
    // and ends the search.
    for (const std::string_view key : {"chunks", "snippets", "extra_snippets"}) {
      if (const Json* parts = array_member(item, key)) {
        content = join_strings(*parts, "\n");
        break;
      }
    }
  }
  if (!content) {
    for (const std::string_view key : {"text", "description"}) {
      if (const std::string* s = string_member(item, key)) {
        content = *s;
        break;
      }
    }
  }
  if (!content) {
    return std::nullopt;
  }
  std::optional<std::string> title;
  if (const std::string* t = string_member(item, "title")) {
    // Only the title is cleaned of markup; the URL and content are kept as received.
    title = clean_html_text(*t);
  }
  return ContextSource{*url, std::move(title), std::move(*content)};
}

// One Brave request: a GET, or a POST of `body` when given. The key comes from the environment or
// the vault first; nothing is sent without it.
WebResult<Json> brave_request(Transport& transport, std::string_view label, const std::string& url,
                              const Json* body) {
  auto key = env_or_vault("BRAVE_SEARCH_API_KEY");
  // An empty key is treated the same as a missing one, and no request is made.
  if (!key || key->empty()) {
    return std::unexpected(WebError{WebError::NoBraveKey{}});
  }
  // The key is handed to the request helpers as a secret, alongside the headers that carry it.
  const Secrets secrets{*key};
  if (body != nullptr) {
    return http_post_json(transport, label, url, brave_headers(*key), *body, secrets);
  }
  return http_get_json(transport, label, url, brave_headers(*key), secrets);
}

std::string query_url(std::string_view base, std::string_view path, std::string_view query,
                      unsigned count) {
  // For example, base B, path "/web/search", query "a b" and count 5 give
  // "B/web/search?q=a%20b&count=5".
  return std::string(base) + std::string(path) + "?q=" + percent_encode(query) +
         "&count=" + std::to_string(count);
}

void clip_first_result(Transport& transport, const std::vector<SearchResult>& results,
                       std::vector<std::string>& notes) {
  if (results.empty()) {
    notes.emplace_back("clip skipped: no results");
    return;
  }
  const std::string& url = results.front().url;
  // A failed clip becomes only a warning note, so the search itself still succeeds.
  auto clip = clip_url(transport, url, std::string(k_search_clip_notebook), std::nullopt);
  if (clip) {
    notes.push_back("clipped " + url + " to Joplin note " + clip->note_id);
  } else {
    notes.push_back("warning: clip failed: " + clip.error().message());
  }
}

WebResult<ExecOutput> run_search(const Command::Search& c, Transport& transport,
                                 std::string_view base) {
  auto reply = brave_request(transport, k_search_label,
                             query_url(base, "/web/search", c.query, c.count), nullptr);
  if (!reply) {
    return std::unexpected(std::move(reply.error()));
  }
  auto results = parse_web_results(*reply);
  if (!results) {
    return std::unexpected(std::move(results.error()));
  }
  ExecOutput out;
  if (c.json) {
    out.stdout_text = render_search_json(c.query, c.count, *results);
  } else {
    out.stdout_text = render_search_text(*results);
    // The no-results note is added only in text mode; JSON output shows the empty list itself.
    if (results->empty()) {
      out.notes.push_back("no results for \"" + c.query + "\"");
    }
  }
  // Clipping runs after rendering, so its outcome can only add notes, never change stdout.
  if (c.clip) {
    clip_first_result(transport, *results, out.notes);
  }
  return out;
}

WebResult<ExecOutput> run_context(const Command::Context& c, Transport& transport,
                                  std::string_view base) {
  auto reply = brave_request(transport, k_context_label,
                             query_url(base, "/llm/context", c.query, c.count), nullptr);
  if (!reply) {
    return std::unexpected(std::move(reply.error()));
  }
  auto sources = parse_context_sources(*reply);
  if (!sources) {
    return std::unexpected(std::move(sources.error()));
  }
  return ExecOutput{c.json ? render_context_json(c.query, *sources) : render_context_text(*sources),
                    {}};
}

WebResult<ExecOutput> run_ask(const Command::Ask& c, Transport& transport, std::string_view base) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = c.question;
  Json body = Json::object();
  body["model"] = "brave";
  body["messages"] = Json::array({std::move(message)});
  // Asks for a single non-streamed JSON reply, which parse_answer reads as a whole.
  body["stream"] = false;
  auto reply =
      brave_request(transport, k_ask_label, std::string(base) + "/chat/completions", &body);
  if (!reply) {
    return std::unexpected(std::move(reply.error()));
  }
  auto answer = parse_answer(*reply);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  return ExecOutput{
      c.json ? render_answer_json(c.question, *answer) : render_answer_text(*answer), {}};
}

WebResult<ExecOutput> run_clip(const Command::Clip& c, Transport& transport) {
  auto clip = clip_url(transport, c.url, c.notebook, c.title);
  if (!clip) {
    return std::unexpected(std::move(clip.error()));
  }
  return ExecOutput{c.json ? render_clip_json(*clip) : render_clip_text(*clip), {}};
}

}  // namespace

WebResult<ExecOutput> execute(const Command& command, Transport& transport,
                              std::string_view brave_base) {
  // One overload per Command alternative. Help and Describe return fixed text and never touch the
  // transport.
  struct Visitor {
    Transport& transport;
    std::string_view base;
    WebResult<ExecOutput> operator()(const Command::Search& c) const {
      return run_search(c, transport, base);
    }
    WebResult<ExecOutput> operator()(const Command::Context& c) const {
      return run_context(c, transport, base);
    }
    WebResult<ExecOutput> operator()(const Command::Ask& c) const {
      return run_ask(c, transport, base);
    }
    WebResult<ExecOutput> operator()(const Command::Clip& c) const {
      return run_clip(c, transport);
    }
    WebResult<ExecOutput> operator()(const Command::Help&) const {
      return ExecOutput{std::string(help_text()), {}};
    }
    WebResult<ExecOutput> operator()(const Command::Describe&) const {
      return ExecOutput{std::string(summary_line()), {}};
    }
  };
  return std::visit(Visitor{transport, brave_base}, command.v);
}

Headers brave_headers(std::string_view key) {
  return {{"Accept", "application/json"}, {"X-Subscription-Token", std::string(key)}};
}

// ---- parsing ----------------------------------------------------------------------------------

WebResult<std::vector<SearchResult>> parse_web_results(const Json& reply) {
  // Prefers web.results and falls back to a top-level results member, including when web exists
  // but lacks results.
  const Json* web = member(reply, "web");
  const Json* list = web != nullptr ? member(*web, "results") : nullptr;
  if (list == nullptr) {
    list = member(reply, "results");
  }
  // An empty search is recognised only when neither list was found.
  if (list == nullptr && is_empty_search_reply(reply)) {
    return std::vector<SearchResult>{};
  }
  if (list == nullptr || !list->is_array()) {
    return std::unexpected(decode_error(k_search_label, "no web.results array in response"));
  }
  std::vector<SearchResult> results;
  results.reserve(list->size());
  // Items without a string url are skipped. A missing title or description becomes an empty string
  // after cleaning, and age stays optional and raw.
  for (const Json& item : *list) {
    const std::string* url = string_member(item, "url");
    if (url == nullptr) {
      continue;
    }
    const std::string* title = string_member(item, "title");
    const std::string* description = string_member(item, "description");
    const std::string* age = string_member(item, "age");
    results.push_back(SearchResult{
        title != nullptr ? clean_html_text(*title) : std::string(), *url,
        description != nullptr ? clean_html_text(*description) : std::string(),
        age != nullptr ? std::optional<std::string>(*age) : std::nullopt});
  }
  return results;
}

WebResult<std::vector<ContextSource>> parse_context_sources(const Json& reply) {
  const Json* list = nullptr;
  // The first key holding an array wins; a key present with a non-array value is passed over.
  for (const std::string_view key : {"results", "sources", "context", "chunks"}) {
    if ((list = array_member(reply, key)) != nullptr) {
      break;
    }
  }
  if (list == nullptr) {
    // The live endpoint's own shape: grounding.generic, with sources keyed by URL.
    const Json* grounding = member(reply, "grounding");
    list = grounding != nullptr ? array_member(*grounding, "generic") : nullptr;
  }
  if (list == nullptr) {
    return std::unexpected(
        decode_error(k_context_label, "no results/sources/context array in response"));
  }
  std::vector<ContextSource> sources;
  for (const Json& item : *list) {
    if (auto source = context_source(item)) {
      sources.push_back(std::move(*source));
    }
  }
  return sources;
}

WebResult<Answer> parse_answer(const Json& reply) {
  // choices may be an array or an object keyed "0". Any missing step leaves content null and leads
  // to the decode error.
  const Json* message = element(member(reply, "choices"), 0);
  const Json* content = nullptr;
  if (message != nullptr) {
    message = member(*message, "message");
  }
  if (message != nullptr) {
    content = member(*message, "content");
  }
  Answer answer;
  if (content != nullptr && content->is_string()) {
    // String content is trimmed, while array content has its text parts concatenated with no
    // separator and no trimming.
    answer.text = std::string(trim_whitespace(content->get_ref<const std::string&>()));
  } else if (content != nullptr && content->is_array()) {
    for (const Json& part : *content) {
      if (const std::string* text = string_member(part, "text")) {
        answer.text += *text;
      }
    }
  } else {
    return std::unexpected(decode_error(k_ask_label, "no choices[0].message.content in response"));
  }
  // Citations may be plain strings or objects with a url member, and other entries are skipped.
  // Without the array the list stays empty.
  if (const Json* citations = array_member(reply, "citations")) {
    for (const Json& c : *citations) {
      if (c.is_string()) {
        answer.citations.push_back(c.get<std::string>());
      } else if (const std::string* url = string_member(c, "url")) {
        answer.citations.push_back(*url);
      }
    }
  }
  return answer;
}

// ---- rendering --------------------------------------------------------------------------------

std::string to_compact_json(const Json& value) {
  // Indent -1 gives the compact one-line form. The replace handler writes invalid UTF-8 as U+FFFD
  // instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string render_search_text(const std::vector<SearchResult>& results) {
  std::string out;
  for (const SearchResult& r : results) {
    // Comparing addresses against the first element puts a newline between results but not before
    // the first.
    if (&r != &results.front()) {
      out.push_back('\n');
    }
    out += one_line(r.title);
    out += '\t';
    out += r.url;
    // The description column, and its tab, is left out when the description is empty.
    if (!r.description.empty()) {
      out += '\t';
      out += one_line(r.description);
    }
  }
  return out;
}

std::string render_context_text(const std::vector<ContextSource>& sources) {
  std::string out;
  for (const ContextSource& s : sources) {
    if (&s != &sources.front()) {
      out.push_back('\n');
    }
    out += s.url;
    out += '\t';
    out += one_line(s.content);
  }
  return out;
}

std::string render_answer_text(const Answer& answer) {
  std::string out = answer.text;
  for (std::size_t i = 0; i < answer.citations.size(); ++i) {
    // Citations are numbered from 1, each on its own line after the answer.
    out += "\n[" + std::to_string(i + 1) + "] " + answer.citations[i];
  }
  return out;
}

std::string render_search_json(std::string_view query, unsigned count,
                               const std::vector<SearchResult>& results) {
  Json list = Json::array();
  for (const SearchResult& r : results) {
    Json item = Json::object();
    item["title"] = r.title;
    item["url"] = r.url;
    item["description"] = r.description;
    if (r.age) {
      item["age"] = *r.age;
    }
    list.push_back(std::move(item));
  }
  Json doc = Json::object();
  doc["query"] = query;
  doc["count"] = count;
  doc["results"] = std::move(list);
  return to_compact_json(doc);
}

std::string render_context_json(std::string_view query, const std::vector<ContextSource>& sources) {
  Json list = Json::array();
  for (const ContextSource& s : sources) {
    Json item = Json::object();
    item["url"] = s.url;
    if (s.title) {
      item["title"] = *s.title;
    }
    item["content"] = s.content;
    list.push_back(std::move(item));
  }
  Json doc = Json::object();
  doc["query"] = query;
  doc["sources"] = std::move(list);
  return to_compact_json(doc);
}

std::string render_answer_json(std::string_view question, const Answer& answer) {
  Json doc = Json::object();
  doc["question"] = question;
  doc["answer"] = answer.text;
  // The citations vector becomes a JSON array of strings, which is empty when there are none.
  doc["citations"] = answer.citations;
  return to_compact_json(doc);
}

std::string render_clip_text(const Clip& clip) {
  return clip.note_id + "\t" + clip.url + "\t" + one_line(clip.title);
}

std::string render_clip_json(const Clip& clip) {
  Json doc = Json::object();
  doc["note_id"] = clip.note_id;
  doc["url"] = clip.url;
  doc["title"] = clip.title;
  // The notebook key is always written, as null when the clip has none.
  doc["notebook"] = clip.notebook ? Json(*clip.notebook) : Json(nullptr);
  return to_compact_json(doc);
}

}  // namespace web
