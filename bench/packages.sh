# Shared by the benchmark scripts (sourced): the cached packages and timing helpers.
# Needs $build (a build folder holding tools/orv-make-sample) and $cache.

# Packages are named by their generator version and parameters, so a changed
# generator never reuses an old file. The suffix (cia by default) chooses the container.
package() {
  local kind=$1 number=$2 suffix=${3:-cia}
  local file="$cache/v2-$kind-$number.$suffix"
  if [ ! -s "$file" ]; then
    # The partial file keeps the suffix, which tells the generator the container.
    "$build/tools/orv-make-sample" "$kind" "$file.part.$suffix" "$number" >&2
    mv "$file.part.$suffix" "$file"
  fi
  echo "$file"
}

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
