// The command-line grammar: verbs, aliases and flags turned into one Command, the help text and
// the one-line summary, and every usage message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace web {

struct UsageError {
  std::string message;
};

struct Command {
  struct Search {
    std::string query;
    unsigned count = 5;
    bool json = false;
    bool clip = false;
  };
  struct Ask {
    std::string question;
    bool json = false;
  };
  struct Context {
    std::string query;
    unsigned count = 5;
    bool json = false;
  };
  struct Clip {
    std::string url;
    std::optional<std::string> notebook;
    std::optional<std::string> title;
    bool json = false;
  };
  struct Help {};
  struct Describe {};

  std::variant<Search, Ask, Context, Clip, Help, Describe> v;
};

struct ParsedCli {
  Command command;
  unsigned timeout_secs = 20;
};

inline constexpr unsigned k_default_count = 5;
inline constexpr unsigned k_max_count = 20;
inline constexpr unsigned k_default_timeout_secs = 20;
inline constexpr unsigned k_max_timeout_secs = 600;

// The default Joplin data API base; the help text names it.
inline constexpr std::string_view k_default_joplin_base = "http://127.0.0.1:41184";

// The 18-line help text, without a final line feed.
[[nodiscard]] std::string_view help_text();

// The one-line module summary, without a line feed.
[[nodiscard]] std::string_view summary_line();

// The command and request deadline named by `args` (the arguments after the program name), or
// the usage error of the first argument that does not fit the grammar.
[[nodiscard]] std::expected<ParsedCli, UsageError> parse_cli(std::span<const std::string> args);

// `words` joined by single spaces and trimmed of whitespace at both ends, or a UsageError
// carrying `usage` when nothing is left.
[[nodiscard]] std::expected<std::string, UsageError> join_nonempty(
    std::span<const std::string> words, std::string_view usage);

}  // namespace web
