// Fetches one URL through HttpTransport, as the program does, and discards the body: the
// transport's side of bench/transport.sh.
#include <cstdio>
#include <string>
#include <variant>

#include "net.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fetch_driver URL\n", stderr);
    return 2;
  }
  web::HttpTransport transport(60);
  const web::TransportReply reply = transport.get(argv[1], {});
  if (const auto* failure = std::get_if<web::TransportReply::Failure>(&reply.v)) {
    std::fprintf(stderr, "fetch_driver: %s\n", failure->text.c_str());
    return 1;
  }
  const auto& response = std::get<web::TransportReply::Response>(reply.v);
  return response.status >= 200 && response.status <= 299 ? 0 : 1;
}
