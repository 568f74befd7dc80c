#!/usr/bin/env bash
# The indexer against Hugo on the same generated trees: a cold full index, a
# warm re-index with nothing changed and one after 1 % of the files changed,
# each with its peak memory; Hugo building a site from the tree; and search
# latency on the largest index.
#   bench/index_vs_hugo.sh [sizes...]   (default: 10000 50000 entries)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
SIZES=("$@")
[ ${#SIZES[@]} -eq 0 ] && SIZES=(10000 50000)
command -v hugo >/dev/null || { apt-get install -y hugo >/dev/null 2>&1 || sudo apt-get install -y hugo >/dev/null; }

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF -DLUMERET_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target bench_index >/dev/null
BENCH=$PWD/build-bench/bench/bench_index
SRC=$PWD

for n in "${SIZES[@]}"; do
  work=$(bench_work_dir index)
  projects=$(( n / 500 < 20 ? 20 : n / 500 ))
  per=$(( n / projects ))
  python3 "$SRC/bench/gen_docs.py" "$work" "$projects" "$per"
  cp -r "$SRC/install" "$SRC/language" "$work/"
  printf '{"database": {"type": "sqlite3", "sqlite3": {"database": "data/bench.db"}}, "document": {"root": "docbase_en"}, "token": {"secret": "bench-secret"}}' >"$work/config.json"
  size=$(du -sh "$work/docbase_en" | cut -f1)
  files=$(find "$work/docbase_en" -name '*.md' | wc -l)
  echo "== $files files ($projects projects), $size"
  sync
  printf 'cold index     '; "$BENCH" index "$work"
  printf 'warm re-index  '; "$BENCH" index "$work"
  python3 - "$work/docbase_en" <<'PY'
import os, random, sys
paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(sys.argv[1]) for f in fs if f.endswith(".md"))
for p in random.Random(7).sample(paths, max(1, len(paths) // 100)):
    with open(p, "a") as f:
        f.write("\nChanged for the benchmark.\n")
PY
  printf '1%% changed     '; "$BENCH" index "$work"

  # Hugo: a minimal site whose content folder is the same tree.
  mkdir -p "$work/hugo/layouts/_default"
  printf '<html><body>{{ .Content }}</body></html>' >"$work/hugo/layouts/_default/single.html"
  printf '<html><body>{{ range .Pages }}<a href="{{ .RelPermalink }}">{{ .Title }}</a>{{ end }}</body></html>' >"$work/hugo/layouts/_default/list.html"
  printf 'baseURL = "http://example.org/"\ncontentDir = "%s"\ndisableKinds = ["taxonomy", "term"]\n' "$work/docbase_en" >"$work/hugo/config.toml"
  /usr/bin/time -f 'hugo build    %e s  peak %M KiB' hugo --quiet --source "$work/hugo" --destination "$work/hugo/public" 2>&1 | grep -E 'hugo build|Error' || true

  if [ "$n" = "${SIZES[-1]}" ]; then
    echo "-- search on the $files-entry index"
    "$BENCH" search "$work"
  fi
  rm -rf "$work"
done
