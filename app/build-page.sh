#!/bin/sh
# Builds the page of ui/ and copies its output: build-page.sh <ui folder> <output folder> <log>
# Every build directory of the tree builds the same ui/ (under one lock): a build is done again
# only when its inputs (the page's sources, the shell's scripts it imports, its settings and
# packages, the VITE_ settings) or ui/dist itself changed since the last build made here.
set -e
cd "$1"
inputs() {
  {
    find src scripts ../shell/js -type f -print
    ls index.html package.json package-lock.json tsconfig*.json vite.config.ts
  } | LC_ALL=C sort | while IFS= read -r f; do printf '%s ' "$f"; sha256sum < "$f"; done
  env | grep '^VITE_' | LC_ALL=C sort
}
output() { (cd dist && find . -type f -print | LC_ALL=C sort | while IFS= read -r f; do printf '%s ' "$f"; sha256sum < "$f"; done); }
key=$(inputs | sha256sum | cut -d' ' -f1)
stamp=.dist-inputs
if [ -d dist ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key $(output | sha256sum | cut -d' ' -f1)" ]; then
  echo "the page is up to date in $1/dist" > "$3"
else
  rm -f "$stamp"
  if ! npm run --silent build > "$3" 2>&1; then cat "$3"; exit 1; fi
  echo "$key $(output | sha256sum | cut -d' ' -f1)" > "$stamp"
fi
rm -rf "$2"
cp -r dist "$2"
