#!/usr/bin/env bash
# The bash completion of orvalis-3ds, sourced and asked as bash asks it
# (COMP_WORDS, COMP_CWORD, then the function; the answer in COMPREPLY).
#   completion_test.sh COMPLETION_FILE MAIN_CPP
# MAIN_CPP is the program's front end: every option it accepts must complete.
set -euo pipefail
completion=$1
main_cpp=$2
# shellcheck source=/dev/null
source "$completion"
failures=0

# The words of a command line, the last one being completed; prints the answer sorted.
answer() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _orvalis_3ds
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local want=$1
  shift
  local got
  got=$(answer "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL: [$*] completes to [$got], expected [$want]" >&2
    failures=$((failures + 1))
  fi
}

# Every option of the front end, as it compares them, and nothing else.
options=$(grep -o 'strcmp(arg, "-[^"]*")' "$main_cpp" | sed 's/.*"\(.*\)")/\1/' | LC_ALL=C sort -u |
          tr '\n' ' ' | sed 's/ $//')
[ -n "$options" ] || { echo "FAIL: no option found in $main_cpp" >&2; exit 1; }
expect "$options" orvalis-3ds -
expect "--model" orvalis-3ds --mo
expect "--json" orvalis-3ds --info --j

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir folder other.cia.d
touch x.CIA y.3ds z.Cci w.cxi v.3DSX u.txt t.cia.bak s.ciax -- -odd.cia
expect "new old" orvalis-3ds --model ""
expect "new" orvalis-3ds -x --model n
expect "folder other.cia.d" orvalis-3ds -x --output ""
expect "folder" orvalis-3ds --repo f
# Inputs: folders and the package suffixes in any letter case, nothing else.
expect "-odd.cia folder other.cia.d v.3DSX w.cxi x.CIA y.3ds z.Cci" orvalis-3ds -x ""
expect "x.CIA" orvalis-3ds --model old x
# After "--" a word beginning with "-" is an input, not an option.
expect "-odd.cia" orvalis-3ds -x -- -
expect "" orvalis-3ds -x u

if [ "$failures" -ne 0 ]; then
  echo "$failures completion case(s) failed" >&2
  exit 1
fi
echo "completion: every case passed"
