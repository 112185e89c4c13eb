#!/bin/sh
# What the library archive lets a program that links it see: the functions its
# public headers declare, and the C++ runtime's templates (which every program
# that instantiates them shares). Everything else in it is made local, so a
# program may define any name of its own (a `ctr_extract`, a `sys_open`).
#   library-symbols.sh localize LD OBJCOPY NM OUTPUT HEADERS OBJECT...
#     links the objects into the one object OUTPUT and localises the rest;
#   library-symbols.sh check NM ARCHIVE HEADERS
#     lists every other defined global symbol of the archive and fails if any.
# HEADERS is the folder of the public headers.
set -eu

# The names the public headers in folder $1 declare as functions.
api_names() {
  grep -ohE '\borv_[a-z0-9_]+ *\(' "$1"/*.h | sed 's/ *($//' | sort -u
}

# "mangled<TAB>demangled" of every defined global symbol of $2 that is neither
# the API (names in the file $3) nor the C++ runtime's.
internal_symbols() {
  nm=$1 file=$2 api=$3
  "$nm" -g --defined-only -P "$file" | awk 'NF >= 2 && length($2) == 1 { print $1 }' | sort -u >"$api.mangled"
  c++filt <"$api.mangled" >"$api.demangled"
  paste "$api.mangled" "$api.demangled" | awk -F '\t' -v api="$api" '
    BEGIN { while ((getline name < api) > 0) public[name] = 1 }
    {
      base = $2
      sub(/\(.*/, "", base)
      if (base in public) next
      if ($2 ~ /^(std::|__gnu_cxx::|DW\.ref\.|(typeinfo|typeinfo name|vtable|guard variable) for (std|__gnu_cxx)::)/) next
      print $1 "\t" $2
    }'
  rm -f "$api.mangled" "$api.demangled"
}

mode=${1:-}
[ $# -gt 0 ] && shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
case $mode in
  localize)
    ld=$1 objcopy=$2 nm=$3 output=$4
    api_names "$5" >"$scratch/api"
    shift 5
    "$ld" -r -o "$scratch/joined.o" "$@"
    internal_symbols "$nm" "$scratch/joined.o" "$scratch/api" | cut -f1 >"$scratch/local"
    "$objcopy" --localize-symbols="$scratch/local" "$scratch/joined.o" "$output"
    ;;
  check)
    nm=$1 archive=$2
    api_names "$3" >"$scratch/api"
    internal_symbols "$nm" "$archive" "$scratch/api" >"$scratch/leaks"
    if [ -s "$scratch/leaks" ]; then
      echo "library-symbols: $archive exports names that are not its API:" >&2
      cut -f2 "$scratch/leaks" | sed 's/^/  /' >&2
      exit 1
    fi
    echo "library-symbols: $archive exports only its API and the C++ runtime's templates"
    ;;
  *)
    echo "usage: $0 localize LD OBJCOPY NM OUTPUT HEADERS OBJECT... | check NM ARCHIVE HEADERS" >&2
    exit 2
    ;;
esac
