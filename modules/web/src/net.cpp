#include "net.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "text.hpp"

extern char** environ;

namespace web {

// ---- credentials ----------------------------------------------------------------------------

namespace {

// Kept from the vault's standard output; a vault that prints more is cut off and fails.
constexpr std::size_t k_vault_output_cap = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const noexcept { return m_fd; }
  void reset() noexcept {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

 private:
  int m_fd;
};

// Owner of a posix_spawn settings object, initialised and destroyed by the given pair.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&m_value); }
  ~SpawnObject() { Destroy(&m_value); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &m_value; }

 private:
  T m_value{};
};
using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                     posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

struct ChildOutput {
  std::string out;
  bool ok = false;  // exited normally with status 0
};

// Runs `path` with `args` directly (no shell): stdin from /dev/null, stdout captured, stderr
// discarded. Always waits for the child, whatever happens to the pipe.
ChildOutput run_captured(const std::string& path, std::vector<std::string> args) {
  ChildOutput result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // This process ignores SIGPIPE; the vault gets the default back so that it ends when the pipe
  // is closed on it.
  SpawnAttr attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ) != 0) {
    return result;
  }
  write_end.reset();

  char buf[4096];
  while (result.out.size() < k_vault_output_cap) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  const bool overflowed = result.out.size() >= k_vault_output_cap;
  read_end.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return result;
    }
  }
  result.ok = !overflowed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

std::optional<std::string> env_or_vault(std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str()); value != nullptr && *value != '\0' &&
                                                     is_valid_utf8(value)) {
    return std::string(value);
  }
  if (name != "BRAVE_SEARCH_API_KEY" && name != "JOPLIN_TOKEN") {
    return std::nullopt;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) {
    return std::nullopt;
  }
  const ChildOutput child = run_captured(std::string(home) + "/.local/bin/secrets", {"get", key});
  if (!child.ok) {
    return std::nullopt;
  }
  const std::string decoded = to_valid_utf8(child.out);
  const std::string_view secret = trim_whitespace(decoded);
  if (secret.empty()) {
    return std::nullopt;
  }
  return std::string(secret);
}

std::string scrub(std::string_view text, const Secrets& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty() || out.find(secret) == std::string::npos) {
      continue;
    }
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (std::size_t hit = out.find(secret); hit != std::string::npos;
         hit = out.find(secret, pos)) {
      next.append(out, pos, hit - pos);
      next.append("***");
      pos = hit + secret.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// ---- errors and reply checking ----------------------------------------------------------------

std::string WebError::message() const {
  struct Visitor {
    std::string operator()(const NoBraveKey&) const {
      return "no Brave key — `secrets set BRAVE_SEARCH_API_KEY` (vault is read automatically), "
             "or export BRAVE_SEARCH_API_KEY";
    }
    std::string operator()(const NoJoplinToken&) const {
      return "no Joplin token — `secrets set JOPLIN_TOKEN` (vault is read automatically), or "
             "export JOPLIN_TOKEN (Joplin → Options → Web Clipper)";
    }
    std::string operator()(const Network& e) const {
      return "network failure talking to " + e.host + ": " + e.error +
             " (deadline was --timeout; retry or raise it)";
    }
    std::string operator()(const Http& e) const {
      return std::string(e.what) + " returned HTTP " + std::to_string(e.status) + ": " + e.detail;
    }
    std::string operator()(const Decode& e) const {
      return "could not decode " + std::string(e.what) + " response: " + e.error;
    }
  };
  return std::visit(Visitor{}, v);
}

std::string url_host(std::string_view url) {
  std::string_view host = url;
  if (const std::size_t first = url.find("://"); first != std::string_view::npos) {
    host = url.substr(first + 3);
    if (const std::size_t second = host.find("://"); second != std::string_view::npos) {
      host = host.substr(0, second);
    }
  }
  return std::string(host.substr(0, host.find('/')));
}

WebResult<std::string> check_response(std::string_view what, std::string_view url,
                                      TransportReply reply, const Secrets& secrets) {
  if (auto* failure = std::get_if<TransportReply::Failure>(&reply.v)) {
    // The host is scrubbed too: a URL without a path ("http://h?token=...") has its query in it.
    return std::unexpected(
        WebError{WebError::Network{scrub(url_host(url), secrets), scrub(failure->text, secrets)}});
  }
  auto& response = std::get<TransportReply::Response>(reply.v);
  if (response.status >= 200 && response.status <= 299) {
    return std::move(response.body);
  }
  constexpr std::size_t k_detail_chars = 2000;
  std::string scrubbed = scrub(response.body, secrets);
  const Prefix prefix = utf8_prefix(scrubbed, k_detail_chars);
  std::string detail = prefix.cut ? std::string(prefix.text) + "…" : std::move(scrubbed);
  return std::unexpected(WebError{WebError::Http{response.status, what, std::move(detail)}});
}

// ---- transport --------------------------------------------------------------------------------

namespace {

// The length of `text` as the writer below escapes it: exact for valid UTF-8 (every character
// from U+007F up as one \u escape, or two above U+FFFF); ill-formed input may come out longer.
std::size_t escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t') {
      n += 2;
    } else if (b < 0x20 || b == 0x7F) {
      n += 6;
    } else if (b < 0x80) {
      n += 1;
    } else if (b >= 0xF0) {
      n += 12;
    } else if (b >= 0xC0) {
      n += 6;
    }  // continuation bytes belong to their lead byte's escape
  }
  return n;
}

// The length of the compact ASCII form of `value` (numbers and literals estimated generously).
std::size_t serialized_size(const Json& value) {
  if (value.is_string()) {
    return 2 + escaped_size(value.get_ref<const std::string&>());
  }
  std::size_t n = 2;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      n += escaped_size(it.key()) + 4 + serialized_size(it.value());
    }
  } else if (value.is_array()) {
    for (const Json& item : value) {
      n += 1 + serialized_size(item);
    }
  } else {
    n = 32;
  }
  return n;
}

// A large buffer (a fetched body, a serialised note) is written once, front to back, into fresh
// memory; in 4 KiB pages that costs a page fault every 4 KiB, which measured as most of the time
// of a 16 MiB fetch and of a 16 MiB clip. Huge pages, where the kernel grants them, take that to
// a handful.
void advise_huge_pages(std::string& s) {
  constexpr std::uintptr_t k_page = 4096;
  constexpr std::uintptr_t k_huge_page = 2 * 1024 * 1024;
  const auto addr = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t begin = (addr + k_page - 1) & ~(k_page - 1);
  const std::uintptr_t end = (addr + s.capacity()) & ~(k_page - 1);
  if (end > begin + k_huge_page) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

}  // namespace

std::string serialize_request_body(const Json& body) {
  // Written into a string sized up front: a note body is the whole page, and a growing string
  // would hold the old and the doubled buffer at once, a third and fourth copy of the page.
  std::string out;
  out.reserve(serialized_size(body));
  advise_huge_pages(out);
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(body, false, true, 0);
  return out;
}

namespace {

constexpr long k_connect_limit_secs = 30;
constexpr int k_max_redirects = 4;

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

void ensure_curl_global() { static const CurlGlobal k_global; }

// Only http and https are fetched. The scheme is checked here rather than left to libcurl,
// which would guess "http" for a URL without one.
bool fetchable_scheme(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return false;
  }
  const std::string_view scheme = url.substr(0, sep);
  return equals_ignore_ascii_case(scheme, "http") || equals_ignore_ascii_case(scheme, "https");
}

// "scheme://host:port", lower case, the port filled in; empty when the URL does not parse.
std::string origin_of(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* piece = nullptr;
    if (curl_url_get(u.get(), part, &piece, CURLU_DEFAULT_PORT) == CURLUE_OK && piece) {
      origin += piece;
    }
    curl_free(piece);
    origin += '|';
  }
  for (char& c : origin) {
    c = ascii_lower(c);
  }
  return origin;
}

// Caller headers that stay when a redirect leaves the origin the caller addressed: the ones that
// cannot carry a credential. Everything else (the Brave subscription token) stays behind.
bool safe_across_origins(std::string_view name) {
  return equals_ignore_ascii_case(name, "Accept") || equals_ignore_ascii_case(name, "Content-Type") ||
         equals_ignore_ascii_case(name, "User-Agent");
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ignore_ascii_case(n, name)) {
      return true;
    }
  }
  return false;
}

std::string_view failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "name resolution failed";
    case CURLE_COULDNT_CONNECT:
      return "connection failed";
    case CURLE_OPERATION_TIMEDOUT:
      return "deadline passed";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "TLS failure";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return "connection lost";
    case CURLE_BAD_CONTENT_ENCODING:
      return "body decoding failed";
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed response";
    default:
      return "request failed";
  }
}


// Collects the decoded body up to the cap; past it the transfer is stopped and the rest dropped.
struct BodySink {
  CURL* handle = nullptr;
  std::string body;
  bool capped = false;
  bool reserved = false;

  static std::size_t write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<BodySink*>(user);
    const std::size_t len = size * n;
    if (!self->reserved) {
      self->reserved = true;
      curl_off_t expected = -1;
      curl_easy_getinfo(self->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      if (expected > 0) {
        self->body.reserve(std::min(static_cast<std::size_t>(expected), k_body_cap));
        advise_huge_pages(self->body);
      }
    }
    const std::size_t room = k_body_cap - self->body.size();
    if (len <= room) {
      self->body.append(data, len);
      return len;
    }
    self->body.append(data, room);
    self->capped = true;
    return 0;  // stops the transfer; the caller treats it as the end of the body
  }
};

}  // namespace

class HttpTransport::Impl {
 public:
  explicit Impl(unsigned timeout_secs) : m_timeout(std::chrono::seconds(timeout_secs)) {
    ensure_curl_global();
    m_easy.reset(curl_easy_init());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    m_user_agent = std::string("libcurl/") + (info && info->version ? info->version : "");
  }

  TransportReply request(std::string_view url, const Headers& headers, const std::string* body) {
    if (!m_easy) {
      return TransportReply::failure(std::string(url) + ": request failed: no HTTP client");
    }
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    std::string current(url);
    const std::string origin = origin_of(current);
    bool post = body != nullptr;
    bool cross_origin = false;

    for (int redirects = 0;; ++redirects) {
      if (!fetchable_scheme(current)) {
        return TransportReply::failure(current +
                                       ": invalid URL: only http:// and https:// URLs are fetched");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return TransportReply::failure(current + ": deadline passed: no time left for the request");
      }
      BodySink sink;
      sink.handle = m_easy.get();
      CURLcode code = perform(current, headers, cross_origin, post ? body : nullptr, left, sink);
      if (code == CURLE_WRITE_ERROR && sink.capped) {
        code = CURLE_OK;
      }
      if (code != CURLE_OK) {
        const std::string detail = m_error[0] != '\0' ? m_error : curl_easy_strerror(code);
        return TransportReply::failure(current + ": " + std::string(failure_kind(code)) + ": " +
                                       detail);
      }
      long status = 0;
      curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
      char* location = nullptr;
      curl_easy_getinfo(m_easy.get(), CURLINFO_REDIRECT_URL, &location);
      if (status >= 300 && status <= 398 && location != nullptr) {
        if (redirects == k_max_redirects) {
          return TransportReply::failure(current + ": too many redirects: more than " +
                                         std::to_string(k_max_redirects) + " in a row");
        }
        std::string next = location;
        if (post && (status == 301 || status == 302 || status == 303)) {
          post = false;
        }
        cross_origin = cross_origin || origin_of(next) != origin;
        current = std::move(next);
        continue;
      }
      return read_capped(static_cast<std::uint16_t>(status), std::move(sink.body));
    }
  }

 private:
  CURLcode perform(const std::string& url, const Headers& headers, bool cross_origin,
                   const std::string* body, std::chrono::milliseconds left, BodySink& sink) {
    CURL* h = m_easy.get();
    curl_easy_reset(h);
    m_error[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_error);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, k_connect_limit_secs);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, to guard credentials
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodySink::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      if (curl_slist* grown = curl_slist_append(list, line.c_str())) {
        list = grown;
      }
    };
    for (const auto& [name, value] : headers) {
      if (cross_origin && !safe_across_origins(name)) {
        continue;
      }
      // "Name;" is libcurl's way of sending a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_header(headers, "User-Agent")) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, m_user_agent.c_str());
    }
    if (body != nullptr) {
      if (!has_header(headers, "Content-Type")) {
        add("Content-Type: application/json");
      }
      add("Expect:");  // no 100-continue round trip before large bodies
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const CurlSlist owned(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    const CURLcode code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return code;
  }

  static TransportReply read_capped(std::uint16_t status, std::string body) {
    if (!is_valid_utf8(body)) {
      return TransportReply::failure("stream did not contain valid UTF-8");
    }
    return TransportReply::response(status, std::move(body));
  }

  CurlEasy m_easy;
  std::chrono::seconds m_timeout;
  std::string m_user_agent;
  char m_error[CURL_ERROR_SIZE] = {};
};

HttpTransport::HttpTransport(unsigned timeout_secs)
    : m_impl(std::make_unique<Impl>(timeout_secs)) {}

HttpTransport::~HttpTransport() = default;

TransportReply HttpTransport::get(std::string_view url, const Headers& headers) {
  return m_impl->request(url, headers, nullptr);
}

TransportReply HttpTransport::post_json(std::string_view url, const Headers& headers,
                                        const Json& body) {
  const std::string bytes = serialize_request_body(body);
  return m_impl->request(url, headers, &bytes);
}

// ---- JSON requests ----------------------------------------------------------------------------

WebResult<Json> decode_json(std::string_view what, std::string_view body, const Secrets& secrets) {
  try {
    return Json::parse(body);
  } catch (const std::exception& e) {
    std::string_view text = e.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without the tag.
    if (text.starts_with("[json.exception.")) {
      if (const std::size_t close = text.find("] "); close != std::string_view::npos) {
        text.remove_prefix(close + 2);
      }
    }
    return std::unexpected(WebError{WebError::Decode{what, scrub(text, secrets)}});
  }
}

WebResult<Json> http_get_json(Transport& transport, std::string_view what, std::string_view url,
                              const Headers& headers, const Secrets& secrets) {
  auto body = check_response(what, url, transport.get(url, headers), secrets);
  if (!body) {
    return std::unexpected(std::move(body.error()));
  }
  return decode_json(what, *body, secrets);
}

WebResult<Json> http_post_json(Transport& transport, std::string_view what, std::string_view url,
                               const Headers& headers, const Json& body, const Secrets& secrets) {
  auto reply = check_response(what, url, transport.post_json(url, headers, body), secrets);
  if (!reply) {
    return std::unexpected(std::move(reply.error()));
  }
  return decode_json(what, *reply, secrets);
}

}  // namespace web
