// Credentials (environment and vault), secret scrubbing, the error messages and reply checking.
#include "net.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "env_guard.hpp"
#include "subprocess.hpp"

namespace {

using webtest::EnvGuard;

// ---- scrub
// ---------------------------------------------------------------------------------------

TEST(Scrub, ReplacesEveryOccurrenceLeftToRightWithoutOverlap) {
  struct Case {
    std::string text;
    web::Secrets secrets;
    std::string want;
  };
  // Worked cases: "aaa" with "aa" replaces the match at 0, resumes after it and leaves "a", giving
  // "***a". "abab" with "aba" likewise gives "***b". An empty secret is skipped, so {"", "x"}
  // replaces only the x. "abcd" first becomes "a***d" through "bc", which the second secret then
  // matches whole.
  const Case cases[] = {
      {"key=k1 and k1", {"k1"}, "key=*** and ***"},
      {"k1k1", {"k1"}, "******"},
      {"aaaa", {"aa"}, "******"},  // twice the secret's length: two markers
      {"aaa", {"aa"}, "***a"},     // one letter longer: one marker, then the last letter
      {"aaaaa", {"aa"}, "******a"},
      {"abab", {"aba"}, "***b"},
      {"nothing here", {"k1"}, "nothing here"},
      {"", {"k1"}, ""},
      {"text", {}, "text"},
      {"text", {""}, "text"},
      {"text", {"", "x"}, "te***t"},
      {"tok and key", {"key", "tok"}, "*** and ***"},
      // Each secret works on the result of the one before.
      {"abcd", {"bc", "a***d"}, "***"},
      {"secret", {"secret"}, "***"},
      {"caf\xC3\xA9-\xC3\xA9", {"\xC3\xA9"}, "caf***-***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(web::scrub(c.text, c.secrets), c.want);
  }
}

// ---- url_host
// -------------------------------------------------------------------------------------

TEST(UrlHost, TakesTheTextAfterTheSchemeUpToTheFirstSlash) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:41184/folders?token=t&page=1", "127.0.0.1:41184"},
      {"https://api.search.brave.com/res/v1/web/search?q=a", "api.search.brave.com"},
      {"https://host", "host"},
      {"https://user:pw@host:8080/p", "user:pw@host:8080"},
      {"https://host?q=a/b", "host?q=a"},
      {"example.com/page", "example.com"},
      {"example.com", "example.com"},
      {"file:///etc/passwd", ""},
      {"", ""},
      {"://x/y", "x"},
      // Only the piece between the first and the second "://" counts.
      {"http://a.example?x=http://b/c", "a.example?x=http"},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(web::url_host(c.url), c.want);
  }
}

// ---- WebError
// --------------------------------------------------------------------------------------

TEST(WebErrorMessage, FiveMessagesByteForByte) {
  struct Case {
    web::WebError error;
    std::string want;
  };
  // Empty Network fields still format, leaving ": " followed by a second space before the
  // parenthesis. Http bodies pass through verbatim, newlines included, and statuses 65535 and 7
  // show there is no range check.
  const Case cases[] = {
      {{web::WebError::NoBraveKey{}},
       "no Brave key — `secrets set BRAVE_SEARCH_API_KEY` (vault is read automatically), or "
       "export BRAVE_SEARCH_API_KEY"},
      {{web::WebError::NoJoplinToken{}},
       "no Joplin token — `secrets set JOPLIN_TOKEN` (vault is read automatically), or export "
       "JOPLIN_TOKEN (Joplin \xE2\x86\x92 Options \xE2\x86\x92 Web Clipper)"},
      {{web::WebError::Network{"127.0.0.1:41184", "Connection refused"}},
       "network failure talking to 127.0.0.1:41184: Connection refused (deadline was --timeout; "
       "retry or raise it)"},
      {{web::WebError::Network{"", ""}},
       "network failure talking to :  (deadline was --timeout; retry or raise it)"},
      {{web::WebError::Http{404, "brave search", "not found"}},
       "brave search returned HTTP 404: not found"},
      {{web::WebError::Http{65535, "joplin", "line 1\nline 2\r\n"}},
       "joplin returned HTTP 65535: line 1\nline 2\r\n"},
      {{web::WebError::Http{7, "page fetch", ""}}, "page fetch returned HTTP 7: "},
      {{web::WebError::Decode{"brave ask", "unexpected end of input"}},
       "could not decode brave ask response: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error.message(), c.want);
  }
  // The em dash and the arrow are the exact code points.
  const std::string brave = web::WebError{web::WebError::NoBraveKey{}}.message();
  // The first 12 bytes are the message's opening words. The next 5 bytes are a space, the
  // three-byte dash and a space.
  EXPECT_EQ(brave.substr(12, 5), " \xE2\x80\x94 ");
}

// ---- check_response
// ---------------------------------------------------------------------------------

const std::string k_url = "https://api.search.brave.com/res/v1/web/search?q=a&count=5";

// The Http error's message, or a failure when the reply was accepted.
std::string http_message(std::uint16_t status, std::string body, const web::Secrets& secrets) {
  auto r = web::check_response("brave search", k_url,
                               web::TransportReply::response(status, std::move(body)), secrets);
  // A reply that is accepted is a test failure. Returning an empty string makes the caller's
  // comparison fail as well.
  if (r.has_value()) {
    ADD_FAILURE() << "status " << status << " was accepted";
    return {};
  }
  EXPECT_TRUE(std::holds_alternative<web::WebError::Http>(r.error().v));
  return r.error().message();
}

TEST(CheckResponse, OnlyStatuses200To299Succeed) {
  struct Case {
    std::uint16_t status;
    bool ok;
  };
  // Status 0 fails like any other status outside 200 to 299.
  const Case cases[] = {{100, false}, {199, false}, {200, true},  {204, true},  {299, true},
                        {300, false}, {302, false}, {304, false}, {401, false}, {404, false},
                        {500, false}, {599, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A success body is data: it comes back unchanged, secret and all.
    auto r = web::check_response(
        "brave search", k_url, web::TransportReply::response(c.status, "body with KEY\n"), {"KEY"});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, "body with KEY\n");
    } else {
      const auto* http = std::get_if<web::WebError::Http>(&r.error().v);
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->status, c.status);
      EXPECT_EQ(http->what, "brave search");
      // Failure bodies are scrubbed, unlike success bodies.
      EXPECT_EQ(r.error().message(),
                "brave search returned HTTP " + std::to_string(c.status) + ": body with ***\n");
    }
  }
}

TEST(CheckResponse, FailingBodyIsShownAsItCame) {
  // An empty failing body leaves the message ending in ": ".
  EXPECT_EQ(http_message(500, "", {"KEY"}), "brave search returned HTTP 500: ");
  EXPECT_EQ(http_message(502, "<html>\n  <b>Bad</b> gateway\r\n</html>\n", {}),
            "brave search returned HTTP 502: <html>\n  <b>Bad</b> gateway\r\n</html>\n");
  EXPECT_EQ(http_message(422, "{\"error\":{\"detail\":\"bad q\"}}", {}),
            "brave search returned HTTP 422: {\"error\":{\"detail\":\"bad q\"}}");
}

TEST(CheckResponse, LongBodiesAreCutAt2000Characters) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string clef = "\xF0\x9D\x84\x9E";
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += s;
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string detail;
  };
  // The limit counts characters, not bytes: 2000 three-byte characters (6000 bytes) are kept
  // whole, while 2001 are cut to 2000 plus "…". In the four-byte case, 1999 letters plus one
  // four-byte character make 2000, so the cut falls after that character and never inside it.
  const Case cases[] = {
      {"2000 ascii", std::string(2000, 'x'), std::string(2000, 'x')},
      {"2001 ascii", std::string(2001, 'x'), std::string(2000, 'x') + "…"},
      {"1999 ascii", std::string(1999, 'x'), std::string(1999, 'x')},
      {"2000 three-byte", repeat(euro, 2000), repeat(euro, 2000)},
      {"2001 three-byte", repeat(euro, 2001), repeat(euro, 2000) + "…"},
      {"cut after a four-byte char", std::string(1999, 'x') + clef + "y",
       std::string(1999, 'x') + clef + "…"},
      {"2000 four-byte", repeat(clef, 2000), repeat(clef, 2000)},
      {"a line break is one character", std::string(1999, 'x') + "\n",
       std::string(1999, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_message(500, c.body, {}), "brave search returned HTTP 500: " + c.detail);
  }
}

TEST(CheckResponse, SecretIsScrubbedBeforeTheBodyIsCut) {
  const std::string key = "SECRETKEY";
  struct Case {
    std::string name;
    std::string body;
    std::string detail;
  };
  // Worked numbers: in "across the mark", 1997 letters plus *** make exactly 2000, so the marker
  // fits and only "tail" is cut. In "marker cut in two", 1998 plus 3 makes 2001, so one star is
  // lost and "**" remains.
  const Case cases[] = {
      {"twice", "token " + key + " again " + key, "token *** again ***"},
      // The key straddles the 2000th character: its marker is cut, none of it shows.
      {"across the mark", std::string(1997, 'x') + key + "tail", std::string(1997, 'x') + "***…"},
      {"marker cut in two", std::string(1998, 'x') + key + "tail", std::string(1998, 'x') + "**…"},
      // 2004 characters with the key, 1998 once scrubbed: no cut at all.
      {"fits once scrubbed", std::string(1995, 'x') + key, std::string(1995, 'x') + "***"},
      {"key past the mark", std::string(2100, 'x') + key, std::string(2000, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = http_message(403, c.body, {key});
    EXPECT_EQ(message, "brave search returned HTTP 403: " + c.detail);
    // Neither half of the key survives, whether the marker is cut or not.
    EXPECT_EQ(message.find("SECRET"), std::string::npos);
    EXPECT_EQ(message.find("KEY"), std::string::npos);
  }
}

TEST(CheckResponse, FailureNamesTheHostAndHidesTheSecret) {
  struct Case {
    std::string url;
    std::string failure;
    std::string want;
  };
  // The failure text is scrubbed even where the token sits inside a quoted URL. The host comes
  // from the URL and is empty in the third case.
  const Case cases[] = {
      {"http://127.0.0.1:41184/folders?token=TOK123&fields=id,title",
       "Failed to connect to 127.0.0.1 port 41184: Connection refused "
       "(http://127.0.0.1:41184/folders?token=TOK123&fields=id,title)",
       "network failure talking to 127.0.0.1:41184: Failed to connect to 127.0.0.1 port 41184: "
       "Connection refused (http://127.0.0.1:41184/folders?token=***&fields=id,title) (deadline "
       "was --timeout; retry or raise it)"},
      {"example.com/page", "Could not resolve host: example.com",
       "network failure talking to example.com: Could not resolve host: example.com (deadline "
       "was --timeout; retry or raise it)"},
      {"http:///nohost", "URL rejected: No host part in the URL",
       "network failure talking to : URL rejected: No host part in the URL (deadline was "
       "--timeout; retry or raise it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r =
        web::check_response("joplin", c.url, web::TransportReply::failure(c.failure), {"TOK123"});
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(std::holds_alternative<web::WebError::Network>(r.error().v));
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().message().find("TOK123"), std::string::npos);
    // The label given to check_response is not used in Network messages.
    EXPECT_EQ(r.error().message().find("joplin"), std::string::npos);
  }
}

// ---- env_or_vault
// ----------------------------------------------------------------------------------


std::string read_file(const std::string& path) {
  // A file that does not exist reads as an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A temporary HOME with a vault command that records how it was run (argument count and
// arguments, where its stdin and stderr point, its process id) into files beside HOME, says
// something on stderr, then runs `body`.
class VaultFixture : public ::testing::Test {
 protected:
  // HOME points into the temporary directory and both credential variables are unset, so the vault
  // is the only source unless a test sets one.
  void SetUp() override {
    m_home.set(m_dir.path() + "/home");
    m_brave.unset();
    m_joplin.unset();
  }

  void write_vault(const std::string& body, unsigned mode = 0755) {
    m_dir.write("home/.local/bin/secrets", script(body), mode);
  }

  // The argv file is overwritten with > on each run, so argv() shows only the latest call,
  // starting with the argument count.
  std::string script(const std::string& body) const {
    const std::string& d = m_dir.path();
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$#\" \"$@\" > '" +
           d +
           "/argv'\n"
           "readlink /proc/self/fd/0 > '" +
           d +
           "/stdin'\n"
           "readlink /proc/self/fd/2 > '" +
           d +
           "/stderr'\n"
           "echo $$ > '" +
           d +
           "/pid'\n"
           "echo 'vault complaint on stderr' >&2\n" +
           body + "\n";
  }

  // The argv file exists only if the script actually ran.
  [[nodiscard]] bool vault_ran() const { return exists(m_dir.path() + "/argv"); }
  [[nodiscard]] std::string argv() const { return read_file(m_dir.path() + "/argv"); }

  // The vault process has been waited for: no zombie, nothing running.
  void expect_vault_reaped() const {
    // The pid is the one the script wrote during its latest run.
    const std::string pid_text = read_file(m_dir.path() + "/pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // errno is zeroed first, so the checks below see the value set by this call.
    errno = 0;
    // ECHILD means the vault is no longer an unwaited child of this process, and ESRCH from kill
    // means no process with that pid is left.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }

  webtest::TempDir m_dir;
  EnvGuard m_home{"HOME"};
  EnvGuard m_brave{"BRAVE_SEARCH_API_KEY"};
  EnvGuard m_joplin{"JOPLIN_TOKEN"};
};

TEST_F(VaultFixture, EnvironmentValueWinsAndTheVaultIsNotRun) {
  write_vault("printf 'vault-key\\n'");
  m_brave.set("env-key");
  EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), "env-key");
  // The environment value is returned verbatim, without trimming. Even a value of only white space
  // counts as set, unlike vault output.
  m_joplin.set("  spaced token \t");
  EXPECT_EQ(web::env_or_vault("JOPLIN_TOKEN"), "  spaced token \t");
  m_joplin.set("   ");
  EXPECT_EQ(web::env_or_vault("JOPLIN_TOKEN"), "   ");
  EXPECT_FALSE(vault_ran());
}

TEST_F(VaultFixture, EmptyOrNonUtf8EnvironmentValueAsksTheVault) {
  write_vault("printf 'vault-key\\n'");
  // An empty value falls through to the vault. argv then shows the count 2, followed by "get" and
  // the name.
  m_brave.set("");
  EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), "vault-key");
  EXPECT_EQ(argv(), "2\nget\nBRAVE_SEARCH_API_KEY\n");

  // A value that is not valid UTF-8 is treated as absent, and the vault is asked instead.
  m_joplin.set("tok\xFF");
  EXPECT_EQ(web::env_or_vault("JOPLIN_TOKEN"), "vault-key");
  EXPECT_EQ(argv(), "2\nget\nJOPLIN_TOKEN\n");
}

TEST_F(VaultFixture, VaultRunsWithEmptyStdinAndItsStderrDiscarded) {
  write_vault("printf 'vault-key\\n'");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const auto key = web::env_or_vault("BRAVE_SEARCH_API_KEY");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(key, "vault-key");
  // readlink on the script's /proc/self/fd entries shows that both stdin and stderr were
  // /dev/null.
  EXPECT_EQ(read_file(m_dir.path() + "/stdin"), "/dev/null\n");
  EXPECT_EQ(read_file(m_dir.path() + "/stderr"), "/dev/null\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  expect_vault_reaped();
}

TEST_F(VaultFixture, OnlyTheTwoCredentialNamesReachTheVault) {
  write_vault("printf 'vault-key\\n'");
  // Only exact matches reach the vault. A different case, a suffix, a trailing space, an unrelated
  // name or the empty name all give nullopt without running the vault.
  const char* names[] = {"JOPLIN_BASE_URL",        "TOLVAN_WEB_TEST_UNSET", "brave_search_api_key",
                         "BRAVE_SEARCH_API_KEY_2", "JOPLIN_TOKEN ",         ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::optional<EnvGuard> guard;
    // The empty name gets no guard, because an environment variable with an empty name cannot be
    // set.
    if (*name != '\0') {
      guard.emplace(name);
      guard->unset();
    }
    EXPECT_EQ(web::env_or_vault(name), std::nullopt);
  }
  EXPECT_FALSE(vault_ran());
  // Any name is still read from the environment.
  EnvGuard other("TOLVAN_WEB_TEST_OTHER");
  other.set("value");
  EXPECT_EQ(web::env_or_vault("TOLVAN_WEB_TEST_OTHER"), "value");
  EXPECT_FALSE(vault_ran());
}

TEST_F(VaultFixture, VaultOutputIsDecodedAndTrimmed) {
  struct Case {
    std::string name;
    std::string printf_format;  // the vault's output, as a printf format
    std::optional<std::string> want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // White space, including the non-ASCII kinds in these cases, is trimmed only at the ends, so
  // "vault key" keeps its inner space. Empty or all-white-space output gives nullopt. Invalid
  // bytes become replacement characters, and in the surrogate cases three bytes give three.
  const Case cases[] = {
      {"trailing line feed", "vault-key\\n", "vault-key"},
      {"no line feed", "vault-key", "vault-key"},
      {"surrounding white space", " \\t vault key \\r\\n\\n", "vault key"},
      {"unicode white space", "\\302\\240\\343\\200\\200k\\342\\200\\250", "k"},
      {"not whitespace kept", "\\342\\200\\213k\\n", "\xE2\x80\x8Bk"},
      {"only white space", " \\n\\t\\343\\200\\200\\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"invalid byte", "ab\\377cd\\n", "ab" + fffd + "cd"},
      {"lone surrogate", "ab\\355\\240\\200cd\\n", "ab" + fffd + fffd + fffd + "cd"},
      {"only a surrogate", "\\355\\240\\200", fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is rewritten for each case, and the shell's printf expands the escapes inside the
    // single quotes.
    write_vault("printf '" + c.printf_format + "'");
    EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), c.want);
    expect_vault_reaped();
  }
}

TEST_F(VaultFixture, FailingVaultGivesNothing) {
  struct Case {
    std::string name;
    std::string body;
  };
  // A key printed before a non-zero exit or a signal is thrown away.
  const Case cases[] = {
      {"exit 1", "printf 'vault-key\\n'; exit 1"},
      {"exit 255", "printf 'vault-key\\n'; exit 255"},
      {"killed by a signal", "printf 'vault-key\\n'; kill -9 $$"},
      {"terminated", "printf 'vault-key\\n'; kill -TERM $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_vault(c.body);
    testing::internal::CaptureStderr();
    EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), std::nullopt);
    // The vault's failure, and its own stderr line, leave nothing on this process's stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_vault_reaped();
  }
}

TEST_F(VaultFixture, VaultThatCannotStartGivesNothing) {
  EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), std::nullopt);  // no file at all
  // With mode 0644 the script is not executable, so it never starts and vault_ran stays false.
  write_vault("printf 'vault-key\\n'", 0644);
  EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), std::nullopt);
  EXPECT_FALSE(vault_ran());
  std::filesystem::remove(m_dir.path() + "/home/.local/bin/secrets");
  // Writing a file below the path turns the path into a directory.
  m_dir.write("home/.local/bin/secrets/inside", "", 0644);  // a directory, not a program
  EXPECT_EQ(web::env_or_vault("JOPLIN_TOKEN"), std::nullopt);
}

TEST_F(VaultFixture, HomeDecidesWhereTheVaultIs) {
  write_vault("printf 'vault-key\\n'");
  // Without HOME there is no vault path, so nothing runs.
  m_home.unset();
  EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), std::nullopt);
  EXPECT_FALSE(vault_ran());

  // A trailing slash doubles the separator, which still names the same file.
  m_home.set(m_dir.path() + "/home/");
  EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), "vault-key");

  // A HOME that is not UTF-8 is not used, even when the vault exists there.
  const std::string odd = "odd\xFF";
  m_dir.write(odd + "/.local/bin/secrets", script("printf 'odd-key\\n'"), 0755);
  // argv is removed so that vault_ran reflects only the next call.
  std::filesystem::remove(m_dir.path() + "/argv");
  m_home.set(m_dir.path() + "/" + odd);
  EXPECT_EQ(web::env_or_vault("BRAVE_SEARCH_API_KEY"), std::nullopt);
  EXPECT_FALSE(vault_ran());
}

TEST_F(VaultFixture, VaultWithHugeOutputIsStillWaitedFor) {
  // About 3 MB of output comes before the key. Either result is accepted, as long as the call
  // returns and leaves no child behind.
  write_vault("head -c 3000000 /dev/zero | tr '\\000' 'a'; printf 'vault-key\\n'");
  // Whatever the result, the call returns and leaves no child behind.
  const auto key = web::env_or_vault("BRAVE_SEARCH_API_KEY");
  if (key) {
    // If a key is returned, it ends with the key line that follows the filler.
    EXPECT_TRUE(key->ends_with("vault-key"));
  }
  expect_vault_reaped();
}

}  // namespace
