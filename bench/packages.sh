# Shared by the benchmark scripts (sourced): the cached packages and timing helpers.
# Needs $build (a build folder holding tools/orv-make-sample) and $cache.

# Packages are named by their generator version and parameters, so a changed
# generator never reuses an old file; the third argument is the suffix (cia).
package() {
  local kind=$1 number=$2 file="$cache/v1-$1-$2.${3:-cia}"
  if [ ! -s "$file" ]; then
    "$build/tools/orv-make-sample" "$kind" "$file.part" "$number" >&2
    mv "$file.part" "$file"
  fi
  echo "$file"
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
