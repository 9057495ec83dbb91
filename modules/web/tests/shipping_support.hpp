// Drivers for what ships beside the binary: the shell completions, run the way bash and zsh run
// them, and the man page, rendered by groff and man. Used by the docs and install tests.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace webtest {

struct CompletionRun {
  int status = -1;
  std::string spec;                  // bash: what `complete -p tolvan-web` prints
  std::vector<std::string> offered;  // sorted
  std::string err;
};

inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Sources the bash completion `script` in a bare bash, sets COMP_WORDS to `words` and COMP_CWORD
// to `cword`, calls the function that the script registered for tolvan-web, and returns what it
// put into COMPREPLY.
inline CompletionRun bash_complete(const std::string& script, const std::vector<std::string>& words,
                                   int cword) {
  static const char* const k_driver = R"(
src=$1; shift; cword=$1; shift
source "$src" || exit 3
spec=$(complete -p tolvan-web) || exit 4
printf '%s\n' "$spec"
fn=${spec#*-F }; fn=${fn%% *}
COMP_WORDS=("$@"); COMP_CWORD=$cword
COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$fn" tolvan-web "${COMP_WORDS[cword]}" "${COMP_WORDS[cword-1]}"
if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}"; fi
)";
  std::vector<std::string> args = {"--norc", "--noprofile",        "-c", k_driver, "bash",
                                   script,   std::to_string(cword)};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = run_program("/bin/bash", args, {base_env("")});
  CompletionRun out;
  out.status = r.status;
  out.err = r.err;
  const std::size_t eol = r.out.find('\n');
  out.spec = r.out.substr(0, eol);
  out.offered = sorted_lines(eol == std::string::npos ? "" : r.out.substr(eol + 1));
  return out;
}

// Sources the zsh completion `script` in a bare zsh with `words`, CURRENT at the 0-based `cword`
// and PREFIX the word being completed, and returns the candidates it handed to compadd. Matching
// them against the prefix is zsh's work, so all candidates are returned.
inline CompletionRun zsh_complete(const std::string& script, const std::vector<std::string>& words,
                                  int cword) {
  static const char* const k_driver = R"(
src=$1; shift; CURRENT=$(( $1 + 1 )); shift
words=("$@"); PREFIX=${words[CURRENT]}
compadd() {
  while (( $# )) && [[ $1 != -- ]]; do shift; done
  shift
  (( $# )) && print -rl -- "$@"
}
source "$src"
exit 0
)";
  std::vector<std::string> args = {"-f", "-c", k_driver, "zsh", script, std::to_string(cword)};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = run_program("/usr/bin/zsh", args, {base_env("")});
  return {r.status, "", sorted_lines(r.out), r.err};
}

// groff's complaints about the man page `page`, every warning category enabled; empty when clean.
inline RunResult groff_check(const std::string& page) {
  return run_program("/usr/bin/groff", {"-ww", "-z", "-man", page}, {base_env("")});
}

// The man page rendered as plain ASCII text on very long lines without hyphenation, so that
// every word of it can be searched for.
inline RunResult groff_text(const std::string& page) {
  return run_program("/usr/bin/groff", {"-man", "-Tascii", "-P-cbou", "-rLL=400n", "-rHY=0", page},
                     {base_env("")});
}

}  // namespace webtest
