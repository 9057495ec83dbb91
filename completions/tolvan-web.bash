# bash completion for tolvan-web
# Offers the verbs (and their aliases) as the first word, the flags anywhere, and nothing for
# queries, questions, URLs, notebook names, titles or flag values.

_tolvan_web() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local flags="-n --count --timeout --json --clip --help -h --describe"
  local verbs="search web query q ask answer context ctx ground clip save help"
  COMPREPLY=()

  # readline splits "--count=5" into "--count", "=", "5": a value is being typed.
  if [[ $cur == "=" || ${COMP_WORDS[COMP_CWORD - 1]} == "=" ]]; then
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return 0
  fi

  # Flags may stand before the verb: find whether a word was typed before this one, skipping
  # flags and the values of -n, --count and --timeout.
  local i=1 word
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    case $word in
      -n | --count | --timeout)
        if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
          ((i += 1))
        fi
        if ((i + 1 == COMP_CWORD)); then
          return 0  # the value itself
        fi
        ((i += 2))
        ;;
      -?*) ((i += 1)) ;;
      *) return 0 ;;  # the verb or the query has begun: the rest is free text
    esac
  done
  COMPREPLY=($(compgen -W "$verbs" -- "$cur"))
}

complete -F _tolvan_web tolvan-web
