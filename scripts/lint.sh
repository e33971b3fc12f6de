#!/usr/bin/env bash
# Checks the tracked C++ sources against the root .clang-format (any deviation fails) and runs
# clang-tidy (the root .clang-tidy, warnings are errors) over the libraries and examples, with
# the compile commands of the `default` build, which must exist (scripts/test.sh builds it
# first).
#
#   scripts/lint.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/install-packages.sh"
install_missing clang-format clang-tidy

echo "== clang-format"
git ls-files '*.c' '*.cc' '*.h' | xargs clang-format --dry-run --Werror

echo "== clang-tidy"
if [[ ! -f build/default/compile_commands.json ]]; then
  echo "error: build/default/compile_commands.json is missing; run scripts/test.sh default first" >&2
  exit 1
fi
jobs="${TAVK_JOBS:-$(nproc)}"
# Only the project's own sources: the compile database also names GoogleTest's.
run-clang-tidy -p build/default -quiet -j "$jobs" "^$root/(platform|tavkscannererror|examples)/" \
  >build/default/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/default/clang-tidy.log | sort -u >&2
  echo "error: clang-tidy found problems (full output: build/default/clang-tidy.log)" >&2
  exit 1
}
echo "== lint passed"
