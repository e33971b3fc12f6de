#!/usr/bin/env bash
# The server core's figures (docs/performance.md, "The server's core on every CPU"): builds
# tavk_server_figures and the example server in the Release build with the benchmarks on
# (build/bench) and runs it; it prints markdown rows, each with the load average. Arguments go
# to tavk_server_figures, except:
#
#   --server-at NAME=COMMIT  also measure the example server of COMMIT (its tree taken with
#                            git archive into build/figures-NAME, built there, Release); the
#                            rounds alternate between this tree's server ("this") and it
#
#   scripts/server-figures.sh                                    # every figure, this tree
#   scripts/server-figures.sh --server-at before=83c3b26          # before and after, alternated
#   scripts/server-figures.sh --only floods,busy --rounds 3
#
# The default CPUs suit 15 or more: the server on 0-3, the timed client on 4, the load on 5-14
# (--server-cpus, --client-cpu, --load-cpus). The clients' own failure reports (a handshake
# that timed out under a flood) go to build/bench/server-figures.log, not the terminal.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
jobs="${TAVK_JOBS:-$(nproc)}"

args=()
servers=()
while (($#)); do
  case "$1" in
    --server-at) servers+=("$2"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVKSCANNERERROR_BUILD_BENCH=ON -DTAVKSCANNERERROR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tavk_server_figures tavkscannererror_server -j "$jobs"

programs=()
if ((${#servers[@]})); then
  programs+=(--server "this=$build/bin/server")
  for entry in "${servers[@]}"; do
    name="${entry%%=*}"
    commit="${entry#*=}"
    other="$root/build/figures-$name"
    sha="$(git -C "$root" rev-parse "$commit^{commit}")"
    # A tree taken again only when the commit changed, so that its build is kept.
    if [[ "$(cat "$other/commit" 2>/dev/null)" != "$sha" ]]; then
      rm -rf "$other"
      mkdir -p "$other/src"
      git -C "$root" archive "$sha" | tar -x -C "$other/src"
      echo "$sha" >"$other/commit"
    fi
    cmake -S "$other/src" -B "$other/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVKSCANNERERROR_BUILD_TESTS=OFF -DTAVKSCANNERERROR_BUILD_EXAMPLES=ON >/dev/null
    cmake --build "$other/build" --target tavkscannererror_server -j "$jobs" \
      >"$other/build.log" 2>&1 || { tail -30 "$other/build.log" >&2; exit 1; }
    programs+=(--server "$name=$other/build/bin/server")
    echo "== $name: $(git -C "$root" log -1 --format='%h %s' "$commit" | cut -c1-90)"
  done
fi

echo "== this: $(git -C "$root" log -1 --format='%h %s' | cut -c1-90)"
echo "== $(nproc) cores, $(uptime)"
"$build/bin/tavk_server_figures" "${programs[@]}" "${args[@]}" 2>"$build/server-figures.log"
echo "== $(uptime)"
