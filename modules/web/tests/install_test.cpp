// `cmake --install` from this build into a fresh prefix: every shipped file lands where users and
// shells look for it, and each works from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "shipping_support.hpp"
#include "subprocess.hpp"

namespace {

namespace fs = std::filesystem;

// Source tree root, against which each installed copy is compared.
const std::string k_root = TOLVAN_WEB_SOURCE_DIR;

// Reads the whole file in binary mode. A missing file reads as empty, so the is_regular_file
// assertion before each comparison is what catches an absent install.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// One test, not several: each install rewrites install_manifest.txt in the build folder, so
// installs from one build must not run side by side.
TEST(Install, PutsEveryShippedFileUnderThePrefixAndEachWorksThere) {
  // Installed the way the README suggests: into ~/.local.
  webtest::TempDir home;
  const fs::path root = fs::path(home.path()) / ".local";
  // Runs cmake's install step on this build directory, with the prefix set to the temporary home's
  // .local.
  const auto install = webtest::run_program(
      TOLVAN_WEB_CMAKE, {"--install", TOLVAN_WEB_BUILD_DIR, "--prefix", root.string()},
      {webtest::base_env("")});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  const fs::path binary = root / "bin/tolvan-web";
  const fs::path man_page = root / "share/man/man1/tolvan-web.1";
  const fs::path bash_completion = root / "share/bash-completion/completions/tolvan-web";
  const fs::path zsh_completion = root / "share/zsh/site-functions/_tolvan-web";
  const fs::path schemas = root / "share/tolvan-web/schema";

  {
    SCOPED_TRACE("the files, byte for byte");
    // Each installed path is paired with its source path relative to k_root, and each must be a
    // byte-identical copy.
    const std::vector<std::pair<fs::path, std::string>> copies = {
        {man_page, "man/tolvan-web.1"},
        {bash_completion, "completions/tolvan-web.bash"},
        {zsh_completion, "completions/_tolvan-web"},
        {schemas / "search.schema.json", "schema/search.schema.json"},
        {schemas / "context.schema.json", "schema/context.schema.json"},
        {schemas / "ask.schema.json", "schema/ask.schema.json"},
        {schemas / "clip.schema.json", "schema/clip.schema.json"},
    };
    for (const auto& [installed, source] : copies) {
      SCOPED_TRACE(installed.string());
      ASSERT_TRUE(fs::is_regular_file(installed));
      EXPECT_EQ(read_file(installed), read_file(k_root + "/" + source));
    }
    std::size_t schema_files = 0;
    // Counts every entry, so any extra file or directory installed beside the four schemas fails
    // the count.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(schemas)) {
      ++schema_files;
    }
    EXPECT_EQ(schema_files, 4u) << "only the four schemas belong in " << schemas;
  }
  {
    SCOPED_TRACE("the binary runs");
    ASSERT_TRUE(fs::is_regular_file(binary));
    // The installed binary must keep the owner's execute bit.
    EXPECT_NE(fs::status(binary).permissions() & fs::perms::owner_exec, fs::perms::none);
    const auto r = webtest::run_program(binary.string(), {"--describe"}, {webtest::base_env("")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(web::summary_line()) + "\n");
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("man renders the installed page without warnings");
    const auto groff = webtest::groff_check(man_page.string());
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    auto env = webtest::base_env("");
    // A fixed width keeps man's rendering independent of the terminal the tests run in.
    env.push_back("MANWIDTH=80");
    // -l renders the given file instead of searching the manual path, and --warnings=w asks for
    // groff warnings, none of which may reach standard error.
    const auto man =
        webtest::run_program("/usr/bin/man", {"--warnings=w", "-l", man_page.string()}, {env});
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    EXPECT_TRUE(man.out.starts_with("TOLVAN-WEB(1)")) << man.out.substr(0, 200);
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos);
  }
  {
    SCOPED_TRACE("the installed completions offer the verbs");
    // Sorted and with aliases included; both shells must offer exactly this list when the first
    // word is empty.
    const std::vector<std::string> verbs = {"answer", "ask", "clip",  "context", "ctx",    "ground",
                                            "help",   "q",   "query", "save",    "search", "web"};
    // Completes word 1 of "tolvan-web " with nothing typed yet.
    const auto bash = webtest::bash_complete(bash_completion.string(), {"tolvan-web", ""}, 1);
    EXPECT_EQ(bash.err, "");
    EXPECT_EQ(bash.offered, verbs);
    const auto zsh = webtest::zsh_complete(zsh_completion.string(), {"tolvan-web", ""}, 1);
    EXPECT_EQ(zsh.err, "");
    EXPECT_EQ(zsh.offered, verbs);
  }
  {
    SCOPED_TRACE("the shells find the installed completions on their own");
    // bash-completion loads completions on demand from ~/.local/share; zsh's compinit reads the
    // #compdef line of every file on fpath.
    const auto bash = webtest::run_program(
        "/bin/bash",
        {"--norc", "--noprofile", "-c",
         "source /usr/share/bash-completion/bash_completion && __load_completion tolvan-web && "
         "complete -p tolvan-web"},
        {webtest::base_env(home.path())});
    // This output appears only if the on-demand loader found the file under the temporary home and
    // registered _tolvan_web.
    EXPECT_EQ(bash.out, "complete -F _tolvan_web tolvan-web\n") << bash.err;
    const auto zsh =
        webtest::run_program("/usr/bin/zsh",
                             {"-f", "-c",
                              "fpath=($1 $fpath); autoload -Uz compinit && compinit -D -u && "
                              "print -r -- ${_comps[tolvan-web]}",
                              "zsh", zsh_completion.parent_path().string()},
                             {webtest::base_env(home.path())});
    // -f skips startup files, compinit -D writes no dump file and -u accepts insecure directories;
    // _comps maps each command to its completion function.
    EXPECT_EQ(zsh.out, "_tolvan-web\n") << zsh.err;
  }
}
