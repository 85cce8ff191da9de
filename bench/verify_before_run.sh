#!/usr/bin/env bash
# Builds verify_before_run (bench/program.sh) and runs it on a file of random bytes, 1 GiB by
# default (a small size, such as 16, makes a quick smoke run): the check an installer passes right
# before it runs, against md5sum of the same file, interleaved, file in the page cache.
# Usage: bench/verify_before_run.sh [SIZE_MIB]   (UPDATER_BENCH_RUNS: runs of each, 5)
set -euo pipefail

size_mib=${1:-1024}
source "$(dirname "${BASH_SOURCE[0]}")/program.sh"
program=$(bench_program verify_before_run)

file=$(mktemp "${TMPDIR:-/tmp}/verify-before-run.XXXXXX")
trap 'rm -f "$file" "$file.confirm"' EXIT
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null
"$program" "$file" "${UPDATER_BENCH_RUNS:-5}"
