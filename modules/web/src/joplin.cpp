/*
 * Clips a web page into Joplin: clip_url loads the token and base URL, fetches the page, picks a
 * title, finds or creates the notebook folder by name, and posts the note. Before the page is
 * stored, neutralize_file_urls breaks up every "file:" scheme it can spot, including spellings
 * made of character references. The Joplin requests all build their URL from the same
 * JoplinSettings and pass the same Secrets, and a failed step ends the clip with that step's
 * error.
 */
#include "joplin.hpp"

#include <cstdlib>
#include <vector>

#include "cli.hpp"
#include "text.hpp"

namespace web {
namespace {

constexpr std::string_view k_joplin_label = "joplin";
constexpr std::string_view k_page_label = "page fetch";
constexpr std::string_view k_page_accept = "text/html,application/xhtml+xml,*/*";
constexpr unsigned k_max_folder_pages = 50;

// Passes a transport or HTTP error through unchanged. A reply that is not an object, or whose "id"
// is missing or not a string, becomes a Decode error carrying `missing`.
WebResult<std::string> reply_id(const WebResult<Json>& reply, std::string_view missing) {
  if (!reply) {
    return std::unexpected(reply.error());
  }
  if (reply->is_object()) {
    const auto it = reply->find("id");
    if (it != reply->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(WebError{WebError::Decode{k_joplin_label, std::string(missing)}});
}

std::size_t find_ignore_ascii_case(std::string_view haystack, std::string_view needle,
                                   std::size_t from) {
  // Scans byte by byte from `from`. The result is the first match at or after it, compared in
  // ASCII case only.
  if (needle.size() > haystack.size()) {
    return std::string_view::npos;
  }
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (equals_ignore_ascii_case(haystack.substr(i, needle.size()), needle)) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
}

bool is_scheme_char(char c) {
  return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '+' ||
         c == '-' || c == '.';
}

// Matches a numeric character reference ("&#102;", "&#x66", ...) at `pos` whose value is one of
// `a` or `b`; returns the position after it.
std::optional<std::size_t> match_numeric_ref(std::string_view s, std::size_t pos, char32_t a,
                                             char32_t b) {
  // Needs at least one byte after "&#". Example: "&#x66;" at 0 reads hex 66, which is 102, matches
  // a = 'f' and returns 6. The ";" is optional, so "&#102ile" also matches, with "ile" left over.
  if (pos + 2 >= s.size() || s[pos] != '&' || s[pos + 1] != '#') {
    return std::nullopt;
  }
  std::size_t i = pos + 2;
  const bool hex = s[i] == 'x' || s[i] == 'X';
  if (hex) {
    ++i;
  }
  const std::size_t digits_start = i;
  std::uint32_t value = 0;
  while (i < s.size() && (hex ? is_ascii_hex(s[i]) : is_ascii_digit(s[i]))) {
    const char c = ascii_lower(s[i]);
    const std::uint32_t digit =
        is_ascii_digit(c) ? static_cast<std::uint32_t>(c - '0') : static_cast<std::uint32_t>(c - 'a' + 10);
    // Capping at 0x110000, one past the largest code point, keeps long digit runs from
    // overflowing. A capped value can never equal a or b.
    value = std::min<std::uint32_t>(value * (hex ? 16u : 10u) + digit, 0x110000u);
    ++i;
  }
  if (i == digits_start || (value != a && value != b)) {
    return std::nullopt;
  }
  if (i < s.size() && s[i] == ';') {
    ++i;
  }
  return i;
}

// Matches the letter `lower` (any case, literal or as a character reference) at `pos`.
std::optional<std::size_t> match_letter(std::string_view s, std::size_t pos, char lower) {
  if (pos >= s.size()) {
    return std::nullopt;
  }
  if (ascii_lower(s[pos]) == lower) {
    return pos + 1;
  }
  const char upper = static_cast<char>(lower - 'a' + 'A');
  return match_numeric_ref(s, pos, static_cast<char32_t>(lower), static_cast<char32_t>(upper));
}

std::optional<std::size_t> match_colon(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) {
    return std::nullopt;
  }
  if (s[pos] == ':') {
    return pos + 1;
  }
  // "&colon;" is seven bytes, hence pos + 7. This named form is matched case-sensitively.
  if (s.substr(pos).starts_with("&colon;")) {
    return pos + 7;
  }
  return match_numeric_ref(s, pos, U':', U':');
}

// The position of the colon of a "file:" spelling that starts at `pos`, if one does.
std::optional<std::size_t> file_scheme_colon(std::string_view s, std::size_t pos) {
  // Each of the four letters may be literal, in any case, or a reference. For example "FiL&#101;:"
  // matches and gives the position of ":".
  std::size_t at = pos;
  for (const char letter : {'f', 'i', 'l', 'e'}) {
    const auto next = match_letter(s, at, letter);
    if (!next) {
      return std::nullopt;
    }
    at = *next;
  }
  if (!match_colon(s, at)) {
    return std::nullopt;
  }
  return at;
}

}  // namespace

WebResult<JoplinSettings> load_joplin_settings() {
  auto token = env_or_vault("JOPLIN_TOKEN");
  // An empty token counts as none, so the clip fails before any page is fetched.
  if (!token || token->empty()) {
    return std::unexpected(WebError{WebError::NoJoplinToken{}});
  }
  std::string base(k_default_joplin_base);
  // An unset, empty or non-UTF-8 JOPLIN_BASE_URL leaves the default base in place.
  if (const char* env = std::getenv("JOPLIN_BASE_URL");
      env != nullptr && *env != '\0' && is_valid_utf8(env)) {
    base = env;
  }
  return JoplinSettings{std::move(base), std::move(*token)};
}

WebResult<std::optional<std::string>> find_folder(Transport& transport,
                                                  const JoplinSettings& settings,
                                                  const Secrets& secrets, std::string_view name) {
  // At most 50 pages of 100 folders are read, so only the first 5000 folders can be found. After
  // that the caller creates a new folder.
  for (unsigned page = 1; page <= k_max_folder_pages; ++page) {
    const std::string url = settings.base_url + "/folders?token=" + settings.token +
                            "&fields=id,title&limit=100&page=" + std::to_string(page);
    auto reply = http_get_json(transport, k_joplin_label, url, {}, secrets);
    if (!reply) {
      return std::unexpected(std::move(reply.error()));
    }
    // A non-object reply counts as "not found", not as an error, so resolve_folder goes on to
    // create the folder.
    if (!reply->is_object()) {
      return std::nullopt;
    }
    if (const auto items = reply->find("items"); items != reply->end() && items->is_array()) {
      for (const Json& item : *items) {
        if (!item.is_object()) {
          continue;
        }
        const auto title = item.find("title");
        // Both branches must be views: with a bare "" the conditional would copy the title into
        // a temporary string that dies before the comparison below.
        const std::string_view t = title != item.end() && title->is_string()
                                       ? std::string_view(title->get_ref<const std::string&>())
                                       : std::string_view();
        const auto id = item.find("id");
        // Titles compare in ASCII case only, and the first match in listing order wins when
        // several folders share a name.
        if (equals_ignore_ascii_case(t, name) && id != item.end() && id->is_string()) {
          return std::optional<std::string>(id->get<std::string>());
        }
      }
    }
    const auto more = reply->find("has_more");
    // Paging stops unless "has_more" is exactly true. If it is missing or not a boolean, the last
    // page was the final one.
    if (more == reply->end() || !more->is_boolean() || !more->get<bool>()) {
      break;
    }
  }
  return std::nullopt;
}

WebResult<std::string> create_folder(Transport& transport, const JoplinSettings& settings,
                                     const Secrets& secrets, std::string_view name) {
  Json body = Json::object();
  body["title"] = name;
  const std::string url = settings.base_url + "/folders?token=" + settings.token;
  return reply_id(http_post_json(transport, k_joplin_label, url, {}, body, secrets),
                  "created folder has no id");
}

// Costs one or more listing requests, plus one create request when no folder matches.
WebResult<std::string> resolve_folder(Transport& transport, const JoplinSettings& settings,
                                      const Secrets& secrets, std::string_view name) {
  auto found = find_folder(transport, settings, secrets, name);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (*found) {
    return std::move(**found);
  }
  return create_folder(transport, settings, secrets, name);
}

WebResult<std::string> create_note(Transport& transport, const JoplinSettings& settings,
                                   const Secrets& secrets, std::string_view title,
                                   std::string body_html, std::string_view source_url,
                                   const std::optional<std::string>& parent_id) {
  // The members live in a vector that copies, not moves, them when it grows: the page goes into
  // its place only once every member is there, so it is never copied.
  Json body = Json::object();
  body["title"] = title;
  body["body_html"] = "";
  body["source_url"] = source_url;
  if (parent_id) {
    body["parent_id"] = *parent_id;
  }
  body["body_html"] = std::move(body_html);
  const std::string url = settings.base_url + "/notes?token=" + settings.token;
  return reply_id(http_post_json(transport, k_joplin_label, url, {}, body, secrets),
                  "created note has no id");
}

WebResult<Clip> clip_url(Transport& transport, std::string_view url,
                         const std::optional<std::string>& notebook,
                         const std::optional<std::string>& title) {
  auto settings = load_joplin_settings();
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  const Secrets secrets{settings->token};

  // The page request sends only an Accept header and no Joplin token. A non-success page fails the
  // clip before any folder or note is created.
  auto page = check_response(k_page_label, url,
                             transport.get(url, {{"Accept", std::string(k_page_accept)}}), secrets);
  if (!page) {
    return std::unexpected(std::move(page.error()));
  }

  // An explicit title wins, then the page's <title>, then the URL itself, so the note always has a
  // title.
  std::string note_title;
  if (title) {
    note_title = *title;
  } else if (auto extracted = extract_page_title(*page)) {
    note_title = std::move(*extracted);
  } else {
    note_title = url;
  }

  // Without a notebook the note is posted with no parent_id. The returned Clip keeps the notebook
  // name as given, not the folder id.
  std::optional<std::string> folder_id;
  if (notebook) {
    auto id = resolve_folder(transport, *settings, secrets, *notebook);
    if (!id) {
      return std::unexpected(std::move(id.error()));
    }
    folder_id = std::move(*id);
  }

  auto note_id = create_note(transport, *settings, secrets, note_title,
                             neutralize_file_urls(std::move(*page)), url, folder_id);
  if (!note_id) {
    return std::unexpected(std::move(note_id.error()));
  }
  return Clip{std::move(*note_id), std::string(url), std::move(note_title), notebook};
}

std::optional<std::string> extract_page_title(std::string_view page) {
  // Searching for "<title" then the next ">" lets the tag carry attributes. A title that is empty
  // after cleaning gives nullopt, so clip_url falls back to the URL.
  const std::size_t open = find_ignore_ascii_case(page, "<title", 0);
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t gt = page.find('>', open);
  if (gt == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = gt + 1;
  const std::size_t close = find_ignore_ascii_case(page, "</title", start);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string text = clean_html_text(page.substr(start, close - start));
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

std::string neutralize_file_urls(std::string page) {
  std::vector<std::size_t> colons;
  const std::string_view s = page;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A candidate starts at 'f', 'F' or '&', since the first letter may itself be a reference.
    if (c != 'f' && c != 'F' && c != '&') {
      continue;
    }
    // A scheme character just before the candidate means "file" is the tail of a longer word, as
    // in "profile:", so it is left alone.
    if (i > 0 && is_scheme_char(s[i - 1])) {
      continue;
    }
    if (const auto colon = file_scheme_colon(s, i)) {
      colons.push_back(*colon);
      // Resumes after the colon's first byte. The next candidate is checked from the byte after
      // it.
      i = *colon;
    }
  }
  if (colons.empty()) {
    return page;
  }
  constexpr std::string_view k_zero_width_space = "\xE2\x80\x8B";
  std::string out;
  out.reserve(page.size() + colons.size() * k_zero_width_space.size());
  std::size_t from = 0;
  for (const std::size_t colon : colons) {
    out.append(s.substr(from, colon - from));
    out.append(k_zero_width_space);
    from = colon;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace web
