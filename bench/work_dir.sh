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
