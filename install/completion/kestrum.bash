# bash completion for kestrum (loaded by bash-completion): options, the
# values of --format and --tests (also after a comma), files for --output
# and directories for DIR.

_kestrum() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    --format)
      mapfile -t COMPREPLY < <(compgen -W "text json csv markdown report openmetrics" -- "$cur")
      return ;;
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
    -o | --output)
      _filedir
      return ;;
    -s | --size | -t | --time | --mask | -n | --runs | --label)
      return ;;  # a number, size or name: nothing to offer
  esac
  $split && return

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "-h --help --version -s --size -t --time --tests
      --mask -n --runs --format --label -o --output --latency -q --quiet --no-color" -- "$cur")
    return
  fi
  _filedir -d
} &&
  complete -F _kestrum kestrum
