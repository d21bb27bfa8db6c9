#!/bin/sh
# Builds the page of ui/ and copies its output: build-page.sh <ui folder> <output folder> <log>
set -e
cd "$1"
if ! npm run --silent build > "$3" 2>&1; then cat "$3"; exit 1; fi
rm -rf "$2"
cp -r dist "$2"
