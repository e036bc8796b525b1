#!/bin/sh
# The setup program of Corvane Sync: this script with the program folder appended as a gzip'd tar.
# Usage: corvanesync_setup.exe [FOLDER]
# Installs into FOLDER (asked for on a terminal when not given). The old program folder is replaced as
# a whole, its Logger/ carried over; the per-user folder is never touched.
set -eu
target=${1:-}
if [ -z "$target" ]; then
  if [ -t 0 ]; then
    printf 'Install Corvane Sync into which folder? [%s] ' "$HOME/CorvaneSync"
    read -r target || true
    target=${target:-$HOME/CorvaneSync}
  else
    echo "corvanesync setup: no folder to install into" >&2
    exit 2
  fi
fi
target=${target%/}
parent=$(dirname -- "$target")
mkdir -p -- "$parent"
# Beside the target, so that the final moves are renames within one file system.
staging=$(mktemp -d -- "$target.new.XXXXXX")
trap 'rm -rf -- "$staging"' EXIT
# mktemp makes it private; an installed program folder is readable and enterable by every user.
chmod 0755 -- "$staging"
line=$(awk '/^__CORVANE_PAYLOAD__$/ { print NR + 1; exit }' "$0")
tail -n +"$line" -- "$0" | tar -xzf - -C "$staging"
if [ -d "$target" ]; then
  if [ -d "$target/Logger" ]; then mv -- "$target/Logger" "$staging/Logger"; fi
  old=$(mktemp -d -- "$target.old.XXXXXX")
  rmdir -- "$old"
  mv -- "$target" "$old"
  mv -- "$staging" "$target"
  rm -rf -- "$old"
else
  mv -- "$staging" "$target"
fi
trap - EXIT
echo "corvanesync setup: installed into $target"
exit 0
__CORVANE_PAYLOAD__
