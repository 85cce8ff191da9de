# Sourced by the measuring scripts in bench/. `bench_program TARGET` builds that one program and
# prints its path: in the existing build folder $UPDATER_BENCH_BUILD when set (configured with the
# benchmarks, as build/plain is; an up-to-date program is not rebuilt), else in a release build of
# its own, ${UPDATER_BUILD_ROOT:-<project>/build}/bench. Returns non-zero when the build fails:
# each step is checked, as a command substitution does not stop at a failure under `set -e`.

bench_program() {
    local target=$1
    local root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    local build=${UPDATER_BENCH_BUILD:-}
    if [ -z "$build" ]; then
        build=${UPDATER_BUILD_ROOT:-$root/build}/bench
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null \
            || return 1
    elif [ ! -f "$build/CMakeCache.txt" ]; then
        echo "UPDATER_BENCH_BUILD: $build is no configured build folder" >&2
        return 1
    fi
    cmake --build "$build" --target "$target" -j "${UPDATER_BUILD_JOBS:-$(nproc)}" >/dev/null || return 1
    echo "$build/bench/$target"
}
