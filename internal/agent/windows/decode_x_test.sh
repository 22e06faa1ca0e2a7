#!/usr/bin/env bash
# The agent's H.264 from the GDI screen, decoded by an independent decoder (GStreamer's libav
# one) on the Linux side: the test's X server's root window is #3366cc, whose BT.601
# limited-range NV12 is Y 100, U 180, V 99. The stream that COMMAND writes must come back as
# COUNT pictures of W x H in that colour (give or take 2, the encoder being lossy).
# Usage: decode_x_test.sh W H COUNT COMMAND... (on the test's DISPLAY and WINEPREFIX; Wine cannot
# start Unix programs, so the decoder runs here once COMMAND has written the stream).
set -euo pipefail
w=$1 h=$2 count=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$@" >"$work/stream.h264"
gst-launch-1.0 -q filesrc location="$work/stream.h264" ! h264parse ! avdec_h264 \
  ! video/x-raw,format=I420 ! filesink location="$work/pictures.yuv"

# I420: per picture the Y plane, then the U and the V planes at half the size both ways.
frame=$((w * h * 3 / 2))
size=$(stat -c %s "$work/pictures.yuv")
((size == count * frame)) || { echo "decoded $size bytes, not $count pictures of ${w}x$h"; exit 1; }
od -An -v -tu1 -w1 "$work/pictures.yuv" | awk -v y=$((w * h)) -v u=$((w * h / 4)) -v f=$frame '
  function check(name, want, got) {
    if (got >= want - 2 && got <= want + 2) return
    printf "byte %d: %s %d, not %d\n", NR - 1, name, got, want
    bad = 1
    exit 1
  }
  {
    i = (NR - 1) % f
    if (i < y) check("Y", 100, $1); else if (i < y + u) check("U", 180, $1); else check("V", 99, $1)
  }
  END { if (!bad) print "decoded as painted" }'
