#!/usr/bin/env bash
# Copies the browser libraries installed from the npm registry into the
# git-ignored folder static/vendor, where the pages load them from.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p static/vendor
copy() { # package-relative source, destination below static/vendor
  local src="node_modules/$1" dst="static/vendor/$2"
  if [ -e "$src" ]; then
    mkdir -p "$(dirname "$dst")"
    if [ -d "$src" ]; then rm -rf "$dst"; cp -r "$src" "$dst"; else cp "$src" "$dst"; fi
  fi
}
copy boxicons/css/boxicons.min.css boxicons/css/boxicons.min.css
# The icon font's face lets the page's text show at once; the icon boxes keep
# their size until the font has arrived. The font files are linked with the
# package's version, so browsers may keep them as long as it lasts.
icons=static/vendor/boxicons/css/boxicons.min.css
if [ -f "$icons" ] && ! grep -q 'font-display' "$icons"; then
  version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' node_modules/boxicons/package.json | head -n 1)
  sed -i -e 's/@font-face{/@font-face{font-display:swap;/' \
    -e "s#\(\.\./fonts/boxicons\.\(woff2\|woff\|ttf\)\))#\1?v=${version:-1})#g" "$icons"
fi
copy boxicons/fonts boxicons/fonts
copy chart.js/dist/chart.umd.js chart.js/chart.umd.js
copy qrcode-generator/dist/qrcode.js qrcode-generator/qrcode.js
