# Sourced by the benchmarks: bench_work_dir NAME makes a fresh work folder
# for one run and prints it. It goes on tmpfs (/dev/shm) when there is one,
# so that neither side of a comparison waits on the disk; TMPDIR, when set,
# is used instead.
bench_work_dir() {
  local root=${TMPDIR:-}
  if [ -z "$root" ]; then
    root=/tmp
    if [ "$(findmnt -n -o FSTYPE --target /dev/shm 2>/dev/null | head -1)" = tmpfs ] && [ -w /dev/shm ]; then
      root=/dev/shm
    fi
  fi
  mktemp -d "$root/lm-bench-$1-XXXXXX"
}

# bench_build TARGET...: builds the targets in build-bench (a release
# build) unless BUILD_DIR names another folder whose build is used as it
# is, and sets LM_BIN, unless it is set (another build of the program, an
# older one say), to the program there.
bench_build() {
  BUILD_DIR=${BUILD_DIR:-build-bench}
  if [ "$BUILD_DIR" = build-bench ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF -DLUMERET_BUILD_BENCH=ON >/dev/null
    cmake --build build-bench --target "$@" >/dev/null
  fi
  LM_BIN=${LM_BIN:-$PWD/$BUILD_DIR/lumeret}
}
