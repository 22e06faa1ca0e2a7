#!/usr/bin/env bash
# `id` as a user runs it on Windows, under Wine: the first run makes the key in
# C:\ProgramData\KestavineRemote, the second prints the same ID from it.
# Usage: id_windows_test.sh WINE PROGRAM.exe (on the test's WINEPREFIX, whose C: is drive_c).
set -euo pipefail
wine=$1 program=$2
dir=$WINEPREFIX/drive_c/ProgramData/KestavineRemote
rm -rf "$dir"
first=$("$wine" "$program" id)
second=$("$wine" "$program" id)
[[ $first == "$second" ]] || { echo "the ID changed: $first, then $second"; exit 1; }
grep -q "^-----BEGIN KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI-----" "$dir/host.key" ||
  { echo "no sealed key file"; exit 1; }
echo "ID $first"
