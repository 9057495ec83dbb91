/*
 * Starts a child process with posix_spawn and collects its exit status, standard output and
 * standard error through pipes; it also provides a minimal child environment and a temporary
 * directory that deletes itself. run_program routes descriptors 0 to 2 through spawn file actions
 * and writes any standard input in one call. It then drains both output pipes with poll until each
 * reaches end of file or the stdout limit, and finally reaps the child. base_env builds the list
 * that callers pass as RunOptions::env. TempDir holds a mkdtemp path, and the destructor removes
 * it.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace webtest {

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends out of the child after exec; the dup2 file actions
  // below install fresh descriptors 0 to 2, and those do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_data) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    // Without input data the child reads /dev/null, so a program that reads stdin gets end of file
    // instead of sharing the test's own standard input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.close_stdout) {
    // With descriptor 1 closed, the child's writes to standard output fail. The parent still
    // closes its write end below, so the read loop sees end of file on that pipe at once.
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  // argv_store owns the strings, so the char pointers in argv stay valid until posix_spawn
  // returns; argv[0] is the program path itself.
  std::vector<std::string> argv_store;
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // The child's environment is exactly options.env and nothing is inherited from the test process;
  // an empty list gives an empty environment.
  std::vector<std::string> env_store = options.env;
  std::vector<char*> envp;
  for (auto& e : env_store) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  // After the spawn the parent drops its write ends and the child's stdin read end, so a read on
  // the output pipes returns 0 only once the child side has closed them.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) {
    ::close(in_pipe[0]);
  }
  // posix_spawn reports failure through its return value, not errno; the read ends are closed
  // before throwing so they do not leak.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + path + " failed");
  }
  if (in_pipe[1] >= 0) {
    // Small inputs only: the child is not read from while this writes.
    [[maybe_unused]] const ssize_t n =
        ::write(in_pipe[1], options.stdin_data->data(), options.stdin_data->size());
    ::close(in_pipe[1]);
  }

  RunResult result;
  // Both pipes are polled together, so a child that fills one pipe while the parent waits on the
  // other cannot stall both sides.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // Counts the pipes still being read; a pipe leaves the count when read returns 0 or an error, or
  // when the stdout limit is reached.
  int open = 2;
  while (open > 0) {
    // A timeout of -1 waits without limit. An interrupted poll is retried, and any other poll
    // error ends reading with whatever was collected so far.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll skips; hang-up also shows in revents, and the
      // following read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[65536];
      // One read of at most 64 KiB per ready pipe in each poll round.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& sink = i == 0 ? result.out : result.err;
      sink.append(buf, static_cast<std::size_t>(n));
      // Example: with a limit of 10 and a first read of 64 bytes, out grows to 64, is cut back to
      // 10, and the pipe is closed. A child still writing then finds no reader. A limit of 0 keeps
      // nothing after the first read.
      if (i == 0 && options.stdout_read_limit >= 0 &&
          result.out.size() >= static_cast<std::size_t>(options.stdout_read_limit)) {
        result.out.resize(static_cast<std::size_t>(options.stdout_read_limit));
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Reaping happens only after both pipes are done, and it is retried only when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports 128 plus the signal number, as shells do; for example,
  // SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> base_env(const std::string& home) {
  // A fixed PATH rather than the caller's, so the child finds tools only in the standard system
  // folders.
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!home.empty()) {
    env.push_back("HOME=" + home);
  }
  // Sanitizer builds: keep their settings in the child.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + v);
    }
  }
  return env;
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so afterwards tmpl holds
  // the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvan-web-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp");
  }
  m_path = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing inside the destructor; a failed removal
  // is ignored.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void TempDir::write(const std::string& relative, const std::string& content, unsigned mode) const {
  const std::filesystem::path p = std::filesystem::path(m_path) / relative;
  // Missing parent folders of a nested relative path are created first; this overload throws if
  // that fails.
  std::filesystem::create_directories(p.parent_path());
  {
    // trunc replaces any earlier content, and the stream is closed at the end of the block, before
    // the mode is set.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

}  // namespace webtest
