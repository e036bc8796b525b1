#!/bin/sh
# Builds the setup program: the installer head with the named files of the program folder appended.
# Usage: make_setup.sh HEAD OUT PROGRAM_FOLDER FILE...
set -eu
head=$1 out=$2 dist=$3
shift 3
tmp=$out.tmp
cat -- "$head" > "$tmp"
tar -C "$dist" -cf - -- "$@" | gzip -1 >> "$tmp"
chmod 0755 "$tmp"
mv -- "$tmp" "$out"
