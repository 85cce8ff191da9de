#!/usr/bin/env bash
# Builds verify_before_run (plain release build) and runs it on a file of random bytes, 1 GiB by
# default (a small size, such as 16, makes a quick smoke run): the check an installer passes right
# before it runs, against md5sum of the same file, interleaved, file in the page cache.
# Usage: bench/verify_before_run.sh [SIZE_MIB]   (UPDATER_BENCH_RUNS: runs of each, 5)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${UPDATER_BUILD_ROOT:-$root/build}/bench
size_mib=${1:-1024}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target verify_before_run -j 3 >/dev/null

file=$(mktemp "${TMPDIR:-/tmp}/verify-before-run.XXXXXX")
trap 'rm -f "$file" "$file.confirm"' EXIT
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null
"$build/bench/verify_before_run" "$file" "${UPDATER_BENCH_RUNS:-5}"
