#!/usr/bin/env bash
# Confines a Wine prefix so that a scan of every drive sees only the prefix's C: and
# its D:. Every other drive letter goes (z: maps the whole Linux root), and every link
# inside C: that leads out of the prefix becomes an empty folder: a new prefix links
# C:\users\<user>\Desktop, Documents, Downloads, Music, Pictures, Videos and
# AppData\Roaming\Microsoft\Windows\Templates to $HOME.
#   tools/wine-isolate.sh PREFIX
set -euo pipefail

prefix=$(realpath "$1")
[ -d "$prefix/dosdevices" ] && [ -d "$prefix/drive_c" ] || { echo "wine-isolate: $prefix is no Wine prefix" >&2; exit 1; }

for drive in "$prefix"/dosdevices/?:; do
  [ -e "$drive" ] || [ -L "$drive" ] || continue
  case ${drive##*/} in
    c: | d:) ;;
    *) rm -f "$drive" ;;
  esac
done

find "$prefix/drive_c" -type l -print0 | while IFS= read -r -d '' link; do
  target=$(realpath -m "$link")
  case $target in
    "$prefix"/*) ;;
    *) rm -f "$link" && mkdir -p "$link" ;;
  esac
done
