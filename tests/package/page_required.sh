#!/usr/bin/env bash
# A build that should carry the page but cannot build it (no node_modules) stops at configure
# time with a message saying so; the fallback page is used only when asked for.
# usage: page_required.sh SOURCE_DIR
set -uo pipefail
SRC=$1
WORK=$(mktemp -d /tmp/zz-page-required.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/ui"
cp "$SRC/ui/package.json" "$WORK/ui/"
cfg() { cmake -S "$SRC" -B "$WORK/build" -G Ninja -DZZ_BUILD_TESTS=OFF -DZZ_UI_DIR="$WORK/ui" "$@"; }
fails=0
if cfg > "$WORK/out" 2>&1; then
  echo "FAIL: configured without the page's packages"; fails=1
elif ! tr -s ' \n' '  ' < "$WORK/out" | grep -qF "The page cannot be built: $WORK/ui/node_modules is missing"; then
  echo "FAIL: no clear message:"; cat "$WORK/out"; fails=1
fi
rm -rf "$WORK/build"
if ! cfg -DZZ_BUILD_PAGE=OFF > "$WORK/out" 2>&1; then
  echo "FAIL: the fallback page, asked for, did not configure:"; tail -20 "$WORK/out"; fails=1
fi
[ "$fails" = 0 ] && echo "ok: refused without node_modules, fallback only with ZZ_BUILD_PAGE=OFF"
exit $fails
