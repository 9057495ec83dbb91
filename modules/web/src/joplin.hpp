// Web clipping into Joplin: the page fetch and its title, the data API client (notebooks found
// page by page or created, notes created), and the neutralising of file: URLs in clipped pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net.hpp"

namespace web {

struct JoplinSettings {
  std::string base_url;  // scheme, host and port; no path
  std::string token;     // never empty
};

// A created note as the clip verb reports it.
struct Clip {
  std::string note_id;
  std::string url;
  std::string title;
  std::optional<std::string> notebook;  // as the caller asked for it, not as Joplin spells it
};

// The token (environment, then vault) and the base URL (JOPLIN_BASE_URL or the default). Fails
// with NoJoplinToken when no token is found; the token is looked up first.
[[nodiscard]] WebResult<JoplinSettings> load_joplin_settings();

// The id of the first listed folder whose title equals `name` ignoring ASCII case, walking at
// most 50 pages of 100; nullopt when none matched. Fails with the first failing request.
[[nodiscard]] WebResult<std::optional<std::string>> find_folder(Transport& transport,
                                                                const JoplinSettings& settings,
                                                                const Secrets& secrets,
                                                                std::string_view name);

// The id of a new folder titled `name`; fails when the reply carries no string id.
[[nodiscard]] WebResult<std::string> create_folder(Transport& transport,
                                                   const JoplinSettings& settings,
                                                   const Secrets& secrets, std::string_view name);

// find_folder, then create_folder when nothing matched.
[[nodiscard]] WebResult<std::string> resolve_folder(Transport& transport,
                                                    const JoplinSettings& settings,
                                                    const Secrets& secrets, std::string_view name);

// The id of a new note; `body_html` is moved into the request, not copied.
[[nodiscard]] WebResult<std::string> create_note(Transport& transport,
                                                 const JoplinSettings& settings,
                                                 const Secrets& secrets, std::string_view title,
                                                 std::string body_html, std::string_view source_url,
                                                 const std::optional<std::string>& parent_id);

// Fetches `url` and stores the whole page as a new note, titled `title` or the page's own title
// or the URL, in the notebook `notebook` (found or created) when one is named.
[[nodiscard]] WebResult<Clip> clip_url(Transport& transport, std::string_view url,
                                       const std::optional<std::string>& notebook,
                                       const std::optional<std::string>& title);

// The cleaned text of the page's first <title ...> ... </title element; nullopt when there is
// none or it cleans to nothing.
[[nodiscard]] std::optional<std::string> extract_page_title(std::string_view page);

// `page` with a zero-width space put before the colon of every "file:" that could start a URL,
// in any letter case and any character-reference spelling, so the note app never reads a local
// file for it. Returns `page` itself when there is nothing to change.
[[nodiscard]] std::string neutralize_file_urls(std::string page);

}  // namespace web
