# Sourced by the bench scripts: their options are checked before anything is
# configured, built or started, and a usage error shows the script's own
# usage (the "#   bench/NAME ..." lines of its header comment), status 2.
#
#   bench_check_options SCRIPT SPEC... -- "$@"
#
# SPEC is --name=KIND, KIND one of: MIN-MAX (a whole number from MIN to MAX,
# the range the program itself takes, e.g. --runs=1-1000), count (a whole
# number of 1 or more), whole (a whole number of 0 or more), ms (the same, in
# milliseconds), number (a decimal number), number:MIN-MAX (a decimal number
# from MIN to MAX), any (any value, an empty one too), text (any value but an
# empty one), flag (no value); a KIND ending in "..." (text...) may be
# given again, each adding a value, while any other option that takes a value
# is given once: a second one is refused ("--runs is given twice; it takes one
# value"), as halvio-core refuses it, where it would replace the first. Options take their value as the next argument
# or after '=' (--runs=5), as every program of the project does; a flag
# takes none. The inner program checks the values again, with the same
# ranges and words.
bench_usage() {
  sed -n '/^#   bench\//,/^#[[:space:]]*$/{/^#[[:space:]]*$/d;s/^#   //p}' "$1"
}

bench_check_options() {
  local script=$1 name
  name=$(basename "$script")
  shift
  local -A kinds=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    kinds[${1%%=*}]=${1#*=}
    shift
  done
  shift
  local fail=""
  local -A valued=()
  while [ $# -gt 0 ]; do
    local option=$1 kind value inline=false
    shift
    if [[ $option == --*=* ]]; then
      value=${option#*=}
      option=${option%%=*}
      inline=true
    fi
    kind=${kinds[$option]:-}
    if [ -z "$kind" ]; then
      fail="unknown option $option"
      break
    fi
    if [ "$kind" = flag ]; then
      if $inline; then
        fail="$option takes no value"
        break
      fi
      continue
    fi
    if [[ $kind == *... ]]; then
      kind=${kind%...}
    elif [ -n "${valued[$option]:-}" ]; then
      fail="$option is given twice; it takes one value"
      break
    fi
    valued[$option]=1
    if ! $inline; then
      if [ $# -eq 0 ]; then
        fail="missing value after $option"
        break
      fi
      value=$1
      shift
    fi
    case $kind in
      number:[0-9]*-[0-9]*)
        local range=${kind#number:}
        local low=${range%-*} high=${range#*-}
        if ! [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! awk -v v="$value" -v lo="$low" -v hi="$high" \
          'BEGIN { exit !(v + 0 >= lo + 0 && v + 0 <= hi + 0) }'; then
          fail="$option needs a number from $low to $high, not \"$value\""
        fi
        ;;
      [0-9]*-[0-9]*)
        local min=${kind%-*} max=${kind#*-} digits
        digits=$(sed 's/^0*//' <<<"$value")
        if ! [[ $value =~ ^[0-9]+$ ]] || [ ${#digits} -gt 18 ] || [ "$((10#${digits:-0}))" -lt "$min" ] ||
          [ "$((10#${digits:-0}))" -gt "$max" ]; then
          fail="$option needs a whole number from $min to $max, not \"$value\""
        fi
        ;;
      count) [[ $value =~ ^[0-9]+$ ]] && [ "$((10#$value))" -ge 1 ] || fail="$option needs a whole number of 1 or more, not \"$value\"" ;;
      whole) [[ $value =~ ^[0-9]+$ ]] || fail="$option needs a whole number of 0 or more, not \"$value\"" ;;
      ms) [[ $value =~ ^[0-9]+$ ]] || fail="$option needs a whole number of milliseconds, not \"$value\"" ;;
      number) [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail="$option needs a number, not \"$value\"" ;;
      text) [ -n "$value" ] || fail="$option is empty" ;;
      any) ;;
    esac
    [ -n "$fail" ] && break
  done
  if [ -n "$fail" ]; then
    {
      echo "$name: $fail"
      echo "usage: $(bench_usage "$script" | head -1)"
      bench_usage "$script" | tail -n +2 | sed 's/^/       /'
      echo "Try '$script --help' for more information."
    } >&2
    exit 2
  fi
}
