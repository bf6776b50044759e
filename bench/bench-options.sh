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
# from MIN to MAX), counts:MIN-MAX (whole numbers from MIN to MAX separated
# by commas, at least one: --photos=300,3000), numbers:MIN-MAX (decimal
# numbers from MIN to MAX separated by commas, none too: --delays=0,5), any
# (any value, an empty one too), text (any value but an empty one), flag (no
# value); a KIND ending in "..." (text...) may be
# given again, each adding a value, while any other option that takes a value
# is given once: a second one is refused ("--runs is given twice; it takes one
# value"), as halvio-core refuses it, where it would replace the first. Options take their value as the next argument
# or after '=' (--runs=5), as every program of the project does; a flag
# takes none. The inner program checks the values again, with the same
# ranges and words.
bench_usage() {
  sed -n '/^#   bench\//,/^#[[:space:]]*$/{/^#[[:space:]]*$/d;s/^#   //p}' "$1"
}

# The first item of a comma-separated list that is not a number of the
# kind's range ("" when each is); empty items are skipped, as the programs
# skip them. $1 whole|decimal, $2 MIN, $3 MAX, $4 the list.
bench_bad_item() {
  local item digits
  local IFS=,
  for item in $4; do
    [ -n "$item" ] || continue
    if [ "$1" = whole ]; then
      digits=$(sed 's/^0*//' <<<"$item")
      if ! [[ $item =~ ^[0-9]+$ ]] || [ ${#digits} -gt 18 ] || [ "$((10#${digits:-0}))" -lt "$2" ] ||
        [ "$((10#${digits:-0}))" -gt "$3" ]; then
        echo "$item"
        return
      fi
    elif ! [[ $item =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
      ! awk -v v="$item" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v + 0 >= lo + 0 && v + 0 <= hi + 0) }'; then
      echo "$item"
      return
    fi
  done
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
      counts:[0-9]*-[0-9]*)
        local range=${kind#counts:} bad
        bad=$(bench_bad_item whole "${range%-*}" "${range#*-}" "$value")
        if [ -n "$bad" ]; then
          fail="$option needs a whole number from ${range%-*} to ${range#*-}, not \"$bad\""
        elif [ -z "${value//,/}" ]; then
          fail="$option needs at least one count"
        fi
        ;;
      numbers:[0-9]*-[0-9]*)
        local range=${kind#numbers:} bad
        bad=$(bench_bad_item decimal "${range%-*}" "${range#*-}" "$value")
        [ -z "$bad" ] || fail="$option needs a number from ${range%-*} to ${range#*-}, not \"$bad\""
        ;;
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
