# bash completion for kestrum (loaded by bash-completion): options, the
# values of --format, --tests (also after a comma) and --print-fio=, files
# for --output, directories for DIR, and the subcommands merge, compare and
# report with their options and documents.

_kestrum_subcommand() {
  local sub=$1 options="-h --help -V --version"
  case $sub in
    report) options+=" --format --no-color -o --output" ;;
    merge) options+=" --format --count-memory" ;;
    compare) options+=" --format --fail-slower --fail-p99-slower --strict" ;;
  esac
  case $prev in
    --format)
      local formats="text json csv markdown"
      [[ $sub == report ]] && formats+=" html openmetrics"
      [[ $sub == compare ]] && formats+=" html"
      mapfile -t COMPREPLY < <(compgen -W "$formats" -- "$cur")
      return ;;
    --fail-slower|--fail-p99-slower)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  _filedir
}

_kestrum() {
  local cur prev words cword split
  _init_completion -s || return

  if ((cword > 1)); then
    case ${words[1]} in
      merge | compare | report)
        _kestrum_subcommand "${words[1]}"
        return ;;
    esac
  fi

  case $prev in
    --format)
      mapfile -t COMPREPLY < <(compgen -W "text json csv markdown report openmetrics html" \
        -- "$cur")
      return ;;
    --print-fio)
      # Only its =jobfile form takes a value; after a blank comes DIR.
      if $split; then
        mapfile -t COMPREPLY < <(compgen -W "jobfile" -- "$cur")
        return
      fi ;;
    --tests)
      # Completes the item after the last comma and keeps what precedes it.
      local head=""
      [[ $cur == *,* ]] && head=${cur%,*},
      mapfile -t COMPREPLY < <(compgen -P "$head" -W "seq1m-q8t1-read seq1m-q8t1-write
        seq1m-q1t1-read seq1m-q1t1-write rnd4k-q32t1-read rnd4k-q32t1-write
        rnd4k-q1t1-read rnd4k-q1t1-write seq1m-q8t1 seq1m-q1t1 rnd4k-q32t1 rnd4k-q1t1
        read write all" -- "${cur##*,}")
      compopt -o nospace
      return ;;
    --profile)
      mapfile -t COMPREPLY < <(compgen -W "default peak real-world flash mix sustained" -- "$cur")
      return ;;
    --data)
      mapfile -t COMPREPLY < <(compgen -W "unique seed zeros" -- "$cur")
      return ;;
    --engine)
      mapfile -t COMPREPLY < <(compgen -W "io_uring threads" -- "$cur")
      return ;;
    --test)
      mapfile -t COMPREPLY < <(compgen -W "seq1m-q8t1-read seq1m-q8t1-write seq128k-q32t1-read
        seq128k-q32t1-write rnd4k-q32t16-read rnd4k-q32t16-write rnd4k-q1t1-read
        rnd4k-q1t1-write rnd4k-q1t1-mix70" -- "$cur")
      return ;;
    -o | --output | --export-json | --export-html | --export-markdown)
      _filedir
      return ;;
    -s | --size | -t | --time | --mask | -n | --runs | --label | --pause | --start-at | --slot)
      return ;;  # a number, size or name: nothing to offer
  esac
  $split && return

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "-h --help -V --version -s --size -t --time --tests
      --mask --profile --test --pause --data --engine --start-at --slot -n --runs --format --label -o --output --export-json --export-html
      --export-markdown --latency --print-fio -q --quiet
      --no-color --dry-run -y --yes" -- "$cur")
    return
  fi
  _filedir -d
  if ((cword == 1)); then
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "merge compare report" -- "$cur")
  fi
} &&
  complete -F _kestrum kestrum
