#!/usr/bin/env bash
# Builds md5_throughput (bench/program.sh says where) and runs it on a file of random bytes, 1 GiB
# by default: FileMd5Hex against md5sum, the best of a few runs each, file in the page cache.
# Usage: bench/md5_throughput.sh [SIZE_MIB]   (UPDATER_BENCH_RUNS: runs of each, 3)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/program.sh"
size_mib=${1:-1024}
runs=${UPDATER_BENCH_RUNS:-3}

program=$(bench_program md5_throughput)

file=$(mktemp "${TMPDIR:-/tmp}/md5-throughput.XXXXXX")
trap 'rm -f "$file"' EXIT
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null
"$program" "$file" "$runs"
