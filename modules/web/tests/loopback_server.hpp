// A small HTTP/1.1 server on 127.0.0.1 for tests: each request goes to a handler that answers
// with a response, or takes the raw connection to misbehave on purpose (trickle, reset, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace webtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HeaderList headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, counting from 1

  // The first header of that name (case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // Content-Length is added unless given (or Transfer-Encoding is)
  std::string body;
};

// The raw side of one connection, for handlers that write their own bytes.
class RawConnection {
 public:
  explicit RawConnection(int fd) : m_fd(fd) {}
  // Writes all of `bytes`; false once the peer is gone.
  bool send(std::string_view bytes);
  // Closes with a TCP reset instead of an orderly close.
  void reset();
  [[nodiscard]] int fd() const { return m_fd; }

 private:
  int m_fd;
};

// Returns a response to send, or nullopt after writing to the connection itself (the server
// then closes it).
using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&, RawConnection&)>;

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string base() const;
  [[nodiscard]] std::vector<HttpRequest> requests() const;
  [[nodiscard]] int connections() const { return m_connections.load(); }

 private:
  void accept_loop();
  void serve(int fd, int connection);

  Handler m_handler;
  int m_listen_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  mutable std::mutex m_mutex;
  std::vector<HttpRequest> m_requests;
  std::vector<std::thread> m_workers;
  std::vector<int> m_open_fds;
  std::thread m_acceptor;
};

// A handler that answers every request with the same response.
Handler always(HttpResponse response);

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
std::uint16_t unused_port();

}  // namespace webtest
