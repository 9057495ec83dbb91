// The road to the network: credentials from the environment or the vault, secret scrubbing, the
// run-time error type, the judging of every reply, the libcurl transport with its deadline and
// body cap, and the JSON request functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace web {

using Json = nlohmann::ordered_json;

// Extra request headers, in order, on top of the client's own.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Texts that must never appear in an error message.
using Secrets = std::vector<std::string>;

// ---- credentials ----------------------------------------------------------------------------

// The credential `name` from the environment (non-empty, valid UTF-8, used as is) or, for
// BRAVE_SEARCH_API_KEY and JOPLIN_TOKEN only, from "$HOME/.local/bin/secrets get NAME" (output
// trimmed). Absent when nothing non-empty was found; never fails.
[[nodiscard]] std::optional<std::string> env_or_vault(std::string_view name);

// `text` with every non-empty secret replaced by "***", left to right, non-overlapping.
[[nodiscard]] std::string scrub(std::string_view text, const Secrets& secrets);

// ---- errors and reply checking ----------------------------------------------------------------

struct WebError {
  struct NoBraveKey {};
  struct NoJoplinToken {};
  struct Network {
    std::string host;
    std::string error;
  };
  struct Http {
    std::uint16_t status;
    std::string_view what;  // a service label: a constant of the program
    std::string detail;
  };
  struct Decode {
    std::string_view what;
    std::string error;
  };

  std::variant<NoBraveKey, NoJoplinToken, Network, Http, Decode> v;

  // The one-line (for Http: possibly multi-line) message shown to the user.
  [[nodiscard]] std::string message() const;
};

template <class T>
using WebResult = std::expected<T, WebError>;

// What the transport gives for one request: the status and body of a response (any status), or
// a failure text.
struct TransportReply {
  struct Response {
    std::uint16_t status;
    std::string body;
  };
  struct Failure {
    std::string text;
  };

  std::variant<Response, Failure> v;

  static TransportReply response(std::uint16_t status, std::string body) {
    return {Response{status, std::move(body)}};
  }
  static TransportReply failure(std::string text) { return {Failure{std::move(text)}}; }
};

// The host part of `url` as error messages name it: the text after "://" (or the whole URL when
// there is none) up to the first "/".
[[nodiscard]] std::string url_host(std::string_view url);

// The body of a 2xx response; otherwise the Network error (failure text scrubbed) or the Http
// error (body scrubbed, then cut to 2000 characters plus "…").
[[nodiscard]] WebResult<std::string> check_response(std::string_view what, std::string_view url,
                                                    TransportReply reply, const Secrets& secrets);

// ---- transport --------------------------------------------------------------------------------

inline constexpr std::size_t k_body_cap = 16 * 1024 * 1024;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportReply get(std::string_view url, const Headers& headers) = 0;
  virtual TransportReply post_json(std::string_view url, const Headers& headers,
                                   const Json& body) = 0;
};

// The request body `post_json` sends: compact JSON, members in insertion order, every non-ASCII
// character written as a \u escape so the bytes on the wire are pure ASCII.
[[nodiscard]] std::string serialize_request_body(const Json& body);

// The run's HTTP client on libcurl: one handle, reused for every request so that connections to
// one host are kept; an overall deadline per request covering redirects and the whole body;
// http and https only; the body kept up to k_body_cap bytes and required to be UTF-8.
class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(unsigned timeout_secs);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  TransportReply get(std::string_view url, const Headers& headers) override;
  TransportReply post_json(std::string_view url, const Headers& headers,
                           const Json& body) override;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

// ---- JSON requests ----------------------------------------------------------------------------

// GET `url`, check the reply and decode its body as exactly one JSON document.
[[nodiscard]] WebResult<Json> http_get_json(Transport& transport, std::string_view what,
                                            std::string_view url, const Headers& headers,
                                            const Secrets& secrets);

// POST `body` as JSON to `url`, check the reply and decode its body as one JSON document.
[[nodiscard]] WebResult<Json> http_post_json(Transport& transport, std::string_view what,
                                             std::string_view url, const Headers& headers,
                                             const Json& body, const Secrets& secrets);

// `body` decoded as exactly one JSON document, or the Decode error carrying the reader's own
// description, scrubbed.
[[nodiscard]] WebResult<Json> decode_json(std::string_view what, std::string_view body,
                                          const Secrets& secrets);

}  // namespace web
