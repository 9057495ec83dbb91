// The verbs: execute with its Brave Search requests, the parsing of Brave replies into records,
// their text and JSON rendering, and the output of the clip verb and of --clip after a search.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "joplin.hpp"
#include "net.hpp"

namespace web {

// The success result of execute: the verb's result for standard output (may be empty) and the
// side remarks for standard error, one line each. It always means success.
struct ExecOutput {
  std::string stdout_text;
  std::vector<std::string> notes;
};

inline constexpr std::string_view k_brave_base = "https://api.search.brave.com/res/v1";

struct SearchResult {
  std::string title;
  std::string url;
  std::string description;
  std::optional<std::string> age;
};

struct ContextSource {
  std::string url;
  std::optional<std::string> title;
  std::string content;
};

struct Answer {
  std::string text;
  std::vector<std::string> citations;
};

// Runs one command. The Brave verbs read BRAVE_SEARCH_API_KEY first and send nothing without it;
// `brave_base` is the API base every Brave URL starts with.
[[nodiscard]] WebResult<ExecOutput> execute(const Command& command, Transport& transport,
                                            std::string_view brave_base = k_brave_base);

// The two headers of every Brave request: Accept and X-Subscription-Token.
[[nodiscard]] Headers brave_headers(std::string_view key);

// Records from a decoded reply, or the Decode error naming the missing list or answer.
[[nodiscard]] WebResult<std::vector<SearchResult>> parse_web_results(const Json& reply);
[[nodiscard]] WebResult<std::vector<ContextSource>> parse_context_sources(const Json& reply);
[[nodiscard]] WebResult<Answer> parse_answer(const Json& reply);

// Text renderers: one record a line, fields split by tabs; no final line feed.
[[nodiscard]] std::string render_search_text(const std::vector<SearchResult>& results);
[[nodiscard]] std::string render_context_text(const std::vector<ContextSource>& sources);
[[nodiscard]] std::string render_answer_text(const Answer& answer);

// JSON renderers: one compact object each, keys in a fixed order.
[[nodiscard]] std::string render_search_json(std::string_view query, unsigned count,
                                             const std::vector<SearchResult>& results);
[[nodiscard]] std::string render_context_json(std::string_view query,
                                              const std::vector<ContextSource>& sources);
[[nodiscard]] std::string render_answer_json(std::string_view question, const Answer& answer);

// The clip verb's output: "note_id<TAB>url<TAB>title" or the compact JSON object.
[[nodiscard]] std::string render_clip_text(const Clip& clip);
[[nodiscard]] std::string render_clip_json(const Clip& clip);

// Compact JSON as the program prints it: non-ASCII kept as UTF-8, "/" and DEL unescaped, other
// control characters as \u00xx.
[[nodiscard]] std::string to_compact_json(const Json& value);

}  // namespace web
