// The program entry: parse, print the fixed texts, or run one command and print its outcome.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "brave.hpp"
#include "cli.hpp"
#include "net.hpp"

namespace {

// A closed standard stream would hand its descriptor number to the next socket or pipe the run
// opens, and the result would be written into it; /dev/null takes the place instead.
void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

std::string_view brave_base() {
#ifdef TOLVAN_WEB_TEST_BRAVE_BASE
  // Test-only build: the tests point the Brave verbs at their own loopback server.
  if (const char* base = std::getenv("TOLVAN_WEB_TEST_BRAVE_BASE")) {
    return base;
  }
#endif
  return web::k_brave_base;
}

int run(const std::vector<std::string>& args) {
  auto parsed = web::parse_cli(args);
  if (!parsed) {
    std::cerr << "tolvan-web: " << parsed.error().message << '\n' << web::help_text() << '\n';
    return 2;
  }
  const web::Command& command = parsed->command;
  if (std::holds_alternative<web::Command::Describe>(command.v)) {
    std::cout << web::summary_line() << '\n';
    return 0;
  }
  if (std::holds_alternative<web::Command::Help>(command.v)) {
    std::cout << web::help_text() << '\n';
    return 0;
  }
  web::HttpTransport transport(parsed->timeout_secs);
  auto result = web::execute(command, transport, brave_base());
  if (!result) {
    std::cerr << "tolvan-web: " << result.error().message() << '\n';
    return 1;
  }
  if (!result->stdout_text.empty()) {
    std::cout << result->stdout_text << '\n';
  }
  std::cout.flush();
  for (const std::string& note : result->notes) {
    std::cerr << note << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  reserve_standard_descriptors();
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = run(args);
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}
