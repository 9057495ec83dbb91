#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace webtest {
namespace {

// Header names compare without regard to case, so "content-length" equals "Content-Length".
// Strings of different sizes are unequal before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Each char is cast to unsigned char first, because std::tolower on a negative char
           // value is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the reason phrase for the status line. Any status not listed gets the word "Status", so
// 418 is sent as "HTTP/1.1 418 Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads into `buf` until `pred` holds; false on EOF, error, or the server stopping.
template <class Pred>
bool read_until(int fd, std::string& buf, const std::atomic<bool>& stop, Pred pred) {
  // The predicate is checked before each read, so bytes left in buf by an earlier request can
  // satisfy it without touching the socket.
  while (!pred()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout means stop is noticed within that time even on an idle connection.
    const int r = ::poll(&p, 1, 100);
    // Stop is checked even when data is ready, so shutting down takes priority over pending input.
    if (stop.load()) {
      return false;
    }
    if (r <= 0) {
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // recv returns 0 when the peer closes in order, and that counts as failure just like an error.
    if (n <= 0) {
      return false;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Scans the headers in order, so the first match wins and later duplicates are never returned.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a vanished peer return an error instead of raising SIGPIPE in
    // the test process. A partial write only drops the prefix that was sent, and the loop
    // continues.
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::reset() {
  // A zero linger makes the later close in serve drop any unsent data and reset the connection.
  // shutdown ends both directions at once, but the descriptor itself is still closed by serve.
  linger l{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(m_fd, SHUT_RDWR);
}

LoopbackServer::LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
  // SOCK_CLOEXEC keeps child processes that tests spawn from inheriting the listening socket.
  m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port, and getsockname then reports which one was chosen.
  addr.sin_port = 0;
  if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listen_fd, 64) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  // The thread starts last, once m_port and the socket are ready.
  m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The acceptor is stopped and joined first, so no worker can be added to m_workers while they
  // are being joined.
  m_stop = true;
  m_acceptor.join();
  {
    std::lock_guard lock(m_mutex);
    // Only shutdown, not close, is called here: it wakes workers blocked in recv or send, and each
    // worker still closes and unlists its own descriptor.
    for (const int fd : m_open_fds) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The workers are joined outside the lock, because each one takes m_mutex on its way out.
  for (auto& t : m_workers) {
    t.join();
  }
  ::close(m_listen_fd);
}

std::string LoopbackServer::base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// Returns a copy taken under the lock, so workers can keep appending while the caller reads.
std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void LoopbackServer::accept_loop() {
  while (!m_stop.load()) {
    pollfd p{m_listen_fd, POLLIN, 0};
    // The 50 ms timeout lets the loop notice m_stop.
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Connections are numbered from 1 in accept order. The count rises before the connection's
    // first request is read.
    const int connection = ++m_connections;
    std::lock_guard lock(m_mutex);
    m_open_fds.push_back(fd);
    // The descriptor and its worker are added under one lock, so the destructor always sees them
    // together.
    m_workers.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void LoopbackServer::serve(int fd, int connection) {
  // buf lives for the whole connection, so any bytes received past one request's body stay there
  // for the next parse.
  std::string buf;
  RawConnection raw(fd);
  while (true) {
    std::size_t head_end = 0;
    if (!read_until(fd, buf, m_stop, [&] {
          head_end = buf.find("\r\n\r\n");
          return head_end != std::string::npos;
        })) {
      break;
    }
    HttpRequest req;
    req.connection = connection;
    // Trace: for a head of "GET /a?x=1 HTTP/1.1\r\nHost: h", the start line gives method "GET" and
    // target "/a?x=1", and the loop then adds the pair ("Host", "h").
    const std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string start = head.substr(0, line_end);
    const std::size_t sp1 = start.find(' ');
    const std::size_t sp2 = start.find(' ', sp1 + 1);
    req.method = start.substr(0, sp1);
    req.target = start.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last header line has no CRLF inside head, so next becomes npos. substr then takes the
    // rest of the line, and the loop ends.
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next - line_end - 2);
      const std::size_t colon = line.find(':');
      // Lines without a colon are dropped. Spaces after the colon are skipped, but trailing spaces
      // are kept.
      if (colon != std::string::npos) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') {
          ++v;
        }
        req.headers.emplace_back(line.substr(0, colon), line.substr(v));
      }
      line_end = next;
    }
    // The +4 also removes the blank line that ends the head.
    buf.erase(0, head_end + 4);
    // Without Content-Length the body is empty. Chunked bodies are not decoded.
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) {
      length = std::stoul(*cl);
    }
    if (!read_until(fd, buf, m_stop, [&] { return buf.size() >= length; })) {
      break;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard lock(m_mutex);
      // The request is recorded before the handler runs, so requests answered with raw bytes or a
      // reset are still counted.
      m_requests.push_back(req);
    }
    std::optional<HttpResponse> resp = m_handler(req, raw);
    // nullopt means the handler wrote to the connection itself, so the connection is closed.
    if (!resp) {
      break;
    }
    bool has_length = false;
    std::string out = "HTTP/1.1 " + std::to_string(resp->status) + " " + reason(resp->status) +
                      "\r\n";
    for (const auto& [n, v] : resp->headers) {
      // Either of these headers stops the length from being added automatically.
      has_length = has_length || iequals(n, "Content-Length") || iequals(n, "Transfer-Encoding");
      out += n + ": " + v + "\r\n";
    }
    if (!has_length) {
      // For example, the body "<title>t</title>" gets "Content-Length: 16".
      out += "Content-Length: " + std::to_string(resp->body.size()) + "\r\n";
    }
    out += "\r\n";
    out += resp->body;
    if (!raw.send(out)) {
      break;
    }
  }
  // However the loop ended, the descriptor is unlisted under the lock before it is closed, so the
  // destructor never calls shutdown on a number that has already been closed.
  std::lock_guard lock(m_mutex);
  m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), fd), m_open_fds.end());
  ::close(fd);
}

Handler always(HttpResponse response) {
  // The response is captured by copy, and every call returns that same response.
  return [response](const HttpRequest&, RawConnection&) { return response; };
}

std::uint16_t unused_port() {
  // Binding to port 0 lets the kernel pick a free port. Closing the socket then leaves nothing
  // listening there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace webtest
