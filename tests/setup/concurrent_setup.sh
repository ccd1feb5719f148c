#!/usr/bin/env bash
# Several runs of the setup at once on one machine, as CI copies of the suite side by side run it: every one
# must succeed and leave the same file of dependency folders behind.
set -uo pipefail
setup="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/setup"
if [ "$(id -u)" != 0 ]; then echo "the setup runs as root; skipped"; exit 77; fi
cache="${VORNIDE_CACHE:-/var/cache/vornide}"
if [ ! -f "$cache/deps.cmake" ]; then echo "the machine is not set up yet; skipped"; exit 77; fi
expected="$(cat "$cache/deps.cmake")"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed=0
for round in 1 2 3; do
    pids=()
    for copy in 1 2 3 4 5 6 7 8; do
        bash "$setup" > "$logs/$round-$copy.log" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            echo "round $round, copy $((i + 1)) failed:"; tail -n 3 "$logs/$round-$((i + 1)).log"
            failed=1
        fi
    done
done
# (Temporary files beside it are not looked for: other copies of the suite may be running the setup right now.)
if [ "$(cat "$cache/deps.cmake")" != "$expected" ]; then echo "deps.cmake changed"; failed=1; fi
exit "$failed"
