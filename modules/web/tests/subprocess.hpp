// Runs a program as a child process with a chosen environment and captures both streams.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace webtest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env;        // the child's whole environment, "NAME=value"
  std::optional<std::string> stdin_data;  // nullopt: /dev/null
  bool close_stdout = false;           // start the child with standard output closed
  int stdout_read_limit = -1;          // >= 0: read that many bytes of stdout, then close the pipe
};

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& options);

// A minimal environment: PATH, plus HOME set to `home` when it is not empty.
std::vector<std::string> base_env(const std::string& home);

// A fresh, empty directory under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return m_path; }
  // Writes `content` to path()/relative (folders created), with the given mode.
  void write(const std::string& relative, const std::string& content, unsigned mode = 0644) const;

 private:
  std::string m_path;
};

}  // namespace webtest
