// A Transport for unit tests: records every request and replays canned replies in order.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "net.hpp"

namespace webtest {

struct RecordedRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  web::Headers headers;
  std::string body;  // the bytes post_json would send; empty for GET
};

class FakeTransport final : public web::Transport {
 public:
  // Queues the reply for the next request not yet answered.
  FakeTransport& reply(web::TransportReply r) {
    m_replies.push_back(std::move(r));
    return *this;
  }
  FakeTransport& reply(std::uint16_t status, std::string body) {
    return reply(web::TransportReply::response(status, std::move(body)));
  }
  FakeTransport& fail(std::string text) { return reply(web::TransportReply::failure(std::move(text))); }

  web::TransportReply get(std::string_view url, const web::Headers& headers) override {
    m_requests.push_back({"GET", std::string(url), headers, {}});
    return next();
  }
  web::TransportReply post_json(std::string_view url, const web::Headers& headers,
                                const web::Json& body) override {
    m_requests.push_back({"POST", std::string(url), headers, web::serialize_request_body(body)});
    return next();
  }

  [[nodiscard]] const std::vector<RecordedRequest>& requests() const { return m_requests; }

 private:
  web::TransportReply next() {
    if (m_replies.empty()) {
      return web::TransportReply::failure("fake transport: no reply queued");
    }
    web::TransportReply r = std::move(m_replies.front());
    m_replies.pop_front();
    return r;
  }

  std::deque<web::TransportReply> m_replies;
  std::vector<RecordedRequest> m_requests;
};

}  // namespace webtest
