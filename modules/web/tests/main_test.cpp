// The program as a whole, run as a child process: streams, exit statuses, and the credential
// lookup seen from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "loopback_server.hpp"
#include "subprocess.hpp"

namespace {

using Args = std::vector<std::string>;

// The expected fixed texts come from cli itself, so these tests follow any change to the wording.
const std::string k_help(web::help_text());
const std::string k_summary(web::summary_line());
// This holds only the message. usage_stderr adds the prefix and the help text around it.
const std::string k_missing_query =
    "missing query — e.g. tolvan-web \"rust borrow checker\" (or ask/context/clip; --help for "
    "all verbs)";
// Unlike k_missing_query, this is the whole stderr output, with its prefix and final newline.
const std::string k_no_brave_key =
    "tolvan-web: no Brave key — `secrets set BRAVE_SEARCH_API_KEY` (vault is read "
    "automatically), or export BRAVE_SEARCH_API_KEY\n";
const std::string k_no_joplin_token =
    "tolvan-web: no Joplin token — `secrets set JOPLIN_TOKEN` (vault is read automatically), or "
    "export JOPLIN_TOKEN (Joplin → Options → Web Clipper)\n";

// For the message "m" it gives the prefix, "m", a newline, the help text and one more newline.
std::string usage_stderr(const std::string& message) {
  return "tolvan-web: " + message + "\n" + k_help + "\n";
}

// A non-empty options.env is used unchanged, so callers who build their own environment start it
// from base_env themselves.
webtest::RunResult run(const Args& args, const std::string& home = "",
                       webtest::RunOptions options = {}) {
  if (options.env.empty()) {
    options.env = webtest::base_env(home);
  }
  return webtest::run_program(TOLVAN_WEB_BINARY, args, options);
}

// A file that does not exist reads as an empty string, which calls() relies on when the vault
// never ran.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Shows each argument in brackets, cut to 40 characters plus "...", so 128 KiB arguments do not
// flood the trace. A 45-character argument shows only its first 40.
std::string describe(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    out += "[" + (a.size() > 40 ? a.substr(0, 40) + "..." : a) + "]";
  }
  return out;
}

// A HOME whose vault command records its arguments, complains on stderr and then runs `body`.
class VaultHome {
 public:
  // Writes an executable script at home/.local/bin/secrets. The script appends each of its
  // arguments as a line to a calls file outside HOME, prints a complaint on stderr and then runs
  // body.
  explicit VaultHome(const std::string& body) {
    m_dir.write("home/.local/bin/secrets",
                "#!/bin/sh\n"
                "printf '%s\\n' \"$@\" >> '" +
                    m_dir.path() +
                    "/calls'\n"
                    "echo 'vault complaint' >&2\n" +
                    body + "\n",
                0755);
  }
  [[nodiscard]] std::string home() const { return m_dir.path() + "/home"; }
  // Every "get NAME" the vault was asked, one argument a line.
  [[nodiscard]] std::string calls() const { return read_file(m_dir.path() + "/calls"); }

 private:
  // Owns the whole tree. HOME is its home subdirectory, and the calls file sits beside it.
  webtest::TempDir m_dir;
};

// ---- the fixed texts --------------------------------------------------------------------------

TEST(Main, NoArgumentsIsTheMissingQueryErrorWithHelpOnStderr) {
  // Exit status 2 marks a usage error throughout these tests.
  const auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage_stderr(k_missing_query));
}

TEST(Main, HelpAndSummaryGoToStdoutWithoutCredentials) {
  struct Case {
    Args args;
    std::string out;
  };
  // The last case shows that --describe wins over --help whatever their order and whatever other
  // arguments are present.
  const Case cases[] = {
      {{"--help"}, k_help + "\n"},
      {{"-h"}, k_help + "\n"},
      {{"help"}, k_help + "\n"},
      {{"ask", "why", "--help"}, k_help + "\n"},
      {{"--describe"}, k_summary + "\n"},
      {{"--help", "weather", "--describe", "--json"}, k_summary + "\n"},
  };
  // The vault here would answer, so any lookup would show up in calls().
  const VaultHome vault("printf 'vault-key\\n'");
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    // Each case runs twice: with an empty HOME and with the vault HOME.
    for (const std::string& home : {std::string(), vault.home()}) {
      const auto r = run(c.args, home);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(vault.calls(), "") << "help and summary read no credential";
}

TEST(Main, EveryUsageErrorPrintsHelpOnStderrAndNothingOnStdout) {
  struct Case {
    Args args;
    std::string message;
  };
  // Flags are still checked next to --help or --describe, and argument positions in the messages
  // count from 1.
  const Case cases[] = {
      {{"--json"}, k_missing_query},
      {{""}, "usage: tolvan-web \"query\" [-n N] [--json]"},
      {{"ask"}, "usage: tolvan-web ask \"question\" [--json]"},
      {{"ctx", " "}, "usage: tolvan-web context \"query\" [-n N] [--json]"},
      {{"clip"}, "usage: tolvan-web clip <url> [notebook] [title]"},
      {{"weather", "-n", "0"}, "-n takes a number 1-20 — e.g. tolvan-web \"query\" -n 10"},
      {{"weather", "--count"}, "--count takes a number 1-20 — e.g. tolvan-web \"query\" -n 10"},
      {{"--timeout=601", "x"},
       "--timeout takes seconds 1-600 — e.g. tolvan-web \"query\" --timeout 30"},
      {{"--help", "--bogus"}, "unknown flag --bogus — run `tolvan-web --help` for the verb list"},
      {{"--describe", "-n", "21"}, "-n takes a number 1-20 — e.g. tolvan-web \"query\" -n 10"},
      {{"weather", "\xFF"}, "argument 2 is not valid UTF-8 — pass text in UTF-8"},
      {{"\xED\xA0\x80"}, "argument 1 is not valid UTF-8 — pass text in UTF-8"},
  };
  const VaultHome vault("printf 'vault-key\\n'");
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const auto r = run(c.args, vault.home());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_stderr(c.message));
  }
  EXPECT_EQ(vault.calls(), "") << "a usage error reads no credential";
}

// ---- very long and odd arguments ----------------------------------------------------------------

TEST(Main, LongestArgumentsDoNotCrashOrHang) {
  // The kernel takes no single argument above 128 KiB; this is the longest it passes on.
  const std::size_t longest = 128 * 1024 - 1;
  // The flag is exactly longest characters long: a dash followed by longest - 1 letters.
  const std::string flag = "-" + std::string(longest - 1, 'x');
  auto r = run({flag});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            usage_stderr("unknown flag " + flag + " — run `tolvan-web --help` for the verb list"));

  // A query made only of spaces counts as empty and gives the usage line.
  r = run({"search", std::string(longest, ' ')});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usage_stderr("usage: tolvan-web \"query\" [-n N] [--json]"));

  // Many long arguments, about half of what the system allows in all, then a bad one.
  const long arg_max = ::sysconf(_SC_ARG_MAX);
  // Using half of ARG_MAX leaves room for the environment, and 1 MiB is the fallback when sysconf
  // fails. If ARG_MAX were 2097152, total would be 1048576, giving 10 arguments of 100000 bytes,
  // so the bad one would be argument 11.
  const std::size_t total = arg_max > 0 ? static_cast<std::size_t>(arg_max) / 2 : 1 << 20;
  Args many(total / 100000, std::string(100000, 'a'));
  // The message names the bad argument by its position counting from 1, which is many.size().
  many.push_back("\xC3");
  r = run(many);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage_stderr("argument " + std::to_string(many.size()) +
                                " is not valid UTF-8 — pass text in UTF-8"));
}

// ---- closed and broken standard output
// ------------------------------------------------------------

struct BrokenRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string err;
};

// Runs the program with its standard output (and, if asked, its standard error) a pipe whose
// reading end is already closed, so that every write to it fails. The child starts with the
// default action for SIGPIPE, whatever this process does with it.
BrokenRun run_into_broken_pipe(const Args& args, const std::vector<std::string>& env,
                               bool break_stderr) {
  // Every pipe end is opened with O_CLOEXEC. The dup2 actions give the child fresh descriptors 1
  // and 2 without that flag, so those are the only ends it keeps.
  int broken[2];
  int err_pipe[2];
  if (::pipe2(broken, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  ::close(broken[0]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, broken[1], 1);
  // With break_stderr set, stderr also goes to the broken pipe. err_pipe's write end then never
  // reaches the child, so the read below sees end of file at once.
  posix_spawn_file_actions_adddup2(&fa, break_stderr ? broken[1] : err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // argv holds pointers into the strings of argv_store, which must stay alive through posix_spawn.
  std::vector<std::string> argv_store = {TOLVAN_WEB_BINARY};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_store = env;
  std::vector<char*> envp;
  for (auto& e : env_store) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv_store[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(broken[1]);
  ::close(err_pipe[1]);
  BrokenRun result;
  if (rc != 0) {
    ::close(err_pipe[0]);
    ADD_FAILURE() << "posix_spawn failed";
    return result;
  }
  char buf[4096];
  // stderr is drained before waitpid, so a child that writes more than a pipe can hold cannot
  // block forever.
  while (true) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    result.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGPIPE (13), for example, reports 141.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Covers three ways stdout can fail: closed, a pipe never read, and a pipe with no reader. In each
// case the exit status stays 0 and stderr stays empty.
TEST(Main, ClosedOrBrokenStdoutKeepsTheExitStatus) {
  const auto env = webtest::base_env("");
  for (const Args& args : {Args{"--help"}, Args{"--describe"}}) {
    SCOPED_TRACE(describe(args));
    webtest::RunOptions closed;
    closed.env = env;
    closed.close_stdout = true;
    auto r = run(args, "", closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    webtest::RunOptions unread;
    unread.env = env;
    unread.stdout_read_limit = 0;
    r = run(args, "", unread);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Every write to stdout fails with EPIPE; the process must not die of SIGPIPE.
    const BrokenRun b = run_into_broken_pipe(args, env, false);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.err, "");
  }
}

TEST(Main, BrokenStderrKeepsTheExitStatus) {
  const auto env = webtest::base_env("");
  // The statuses stay 2 for usage errors and 1 for a missing key, even when stderr cannot be
  // written.
  EXPECT_EQ(run_into_broken_pipe({"--bogus"}, env, true).status, 2);
  EXPECT_EQ(run_into_broken_pipe({}, env, true).status, 2);
  EXPECT_EQ(run_into_broken_pipe({"weather"}, env, true).status, 1);

  // The same bad flag with a readable stderr shows the text that the broken runs could not write.
  const BrokenRun b = run_into_broken_pipe({"--bogus"}, env, false);
  EXPECT_EQ(b.status, 2);
  EXPECT_EQ(b.err,
            usage_stderr("unknown flag --bogus — run `tolvan-web --help` for the verb list"));

  webtest::RunOptions closed;
  closed.env = env;
  closed.close_stdout = true;
  // With stdout closed but stderr intact, the missing-key message still arrives in full.
  const auto r = run({"weather"}, "", closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, k_no_brave_key);
}

// ---- missing credentials
// ----------------------------------------------------------------------------

TEST(Main, BraveVerbWithoutKeyFailsWithOneLine) {
  const webtest::TempDir empty_home;
  // The alias q, context, ask and the --clip search all need the search key before doing anything
  // else.
  const Args verbs[] = {{"weather"},
                        {"q", "weather", "--json"},
                        {"ask", "why"},
                        {"context", "rust", "-n", "3"},
                        {"weather", "--clip"}};
  for (const auto& args : verbs) {
    SCOPED_TRACE(describe(args));
    // Each verb runs with an empty HOME and with an empty directory as HOME.
    for (const std::string& home : {std::string(), empty_home.path()}) {
      SCOPED_TRACE("HOME=" + home);
      const auto r = run(args, home);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, k_no_brave_key);
    }
  }
}

TEST(Main, VaultIsAskedForTheKeyAndItsFailuresStayQuiet) {
  struct Case {
    std::string name;
    std::string body;
  };
  // A vault that exits with an error after printing a key, prints only white space, prints nothing
  // or is killed all end in the same missing-key error.
  const Case cases[] = {
      {"exits 1", "printf 'vault-key\\n'; exit 1"},
      {"prints only white space", "printf ' \\n\\t\\n'"},
      {"prints nothing", "true"},
      {"killed", "kill -9 $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VaultHome vault(c.body);
    auto env = webtest::base_env(vault.home());
    env.push_back("BRAVE_SEARCH_API_KEY=");  // empty counts as unset
    webtest::RunOptions options;
    options.env = env;
    const auto r = run({"ask", "why"}, "", options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k_no_brave_key);
    // Shows exactly one lookup, for the search key's name.
    EXPECT_EQ(vault.calls(), "get\nBRAVE_SEARCH_API_KEY\n");
  }
}

TEST(Main, ClipWithoutTokenAsksOnlyForTheJoplinToken) {
  const VaultHome vault("exit 1");
  // This page server shows that no fetch happens before the token check.
  webtest::LoopbackServer page(webtest::always({200, {}, "<title>t</title>"}));
  const auto r = run({"clip", page.base() + "/page"}, vault.home());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, k_no_joplin_token);
  EXPECT_EQ(vault.calls(), "get\nJOPLIN_TOKEN\n");
  EXPECT_EQ(page.requests().size(), 0u);
}

// ---- a key from the vault never shows
// -----------------------------------------------------------------

TEST(Main, VaultKeyIsSentButNeverPrinted) {
  const std::string key = "vault-key-7f3a";
  // The vault prints the key after two spaces. The header recorded below equals the key alone, so
  // the output was trimmed before use.
  const VaultHome vault("printf '  " + key + "\\n'");
  // A server that rejects the key and quotes it back, as some error pages do.
  webtest::LoopbackServer brave([](const webtest::HttpRequest& req, webtest::RawConnection&) {
    return webtest::HttpResponse{
        401, {}, "invalid token " + req.header("X-Subscription-Token").value_or("(none)")};
  });
  auto env = webtest::base_env(vault.home());
  // The test build is pointed at the loopback server through this variable, as the single recorded
  // request shows.
  env.push_back("TOLVAN_WEB_TEST_BRAVE_BASE=" + brave.base());
  webtest::RunOptions options;
  options.env = env;
  const auto r = webtest::run_program(TOLVAN_WEB_TESTBASE_BINARY, {"weather"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The key echoed back in the body appears as ***, and the vault's own stderr line is not passed
  // on.
  EXPECT_EQ(r.err, "tolvan-web: brave search returned HTTP 401: invalid token ***\n");
  EXPECT_EQ(r.err.find(key), std::string::npos);
  EXPECT_EQ(r.err.find("vault complaint"), std::string::npos);
  EXPECT_EQ(vault.calls(), "get\nBRAVE_SEARCH_API_KEY\n");
  ASSERT_EQ(brave.requests().size(), 1u);
  EXPECT_EQ(brave.requests()[0].header("X-Subscription-Token"), key);
}

}  // namespace
