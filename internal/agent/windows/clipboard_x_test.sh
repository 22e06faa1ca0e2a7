#!/usr/bin/env bash
# The Windows clipboard and X programs' CLIPBOARD selection, both ways, through Wine: what the
# agent's clipboard writes, xclip reads; what xclip writes, the agent's clipboard reports.
# Usage: clipboard_x_test.sh WINE PROBE.exe (on the test's DISPLAY and WINEPREFIX).
set -euo pipefail
wine=$1 probe=$2
xclip_pid=""
trap '[[ -n $xclip_pid ]] && kill "$xclip_pid" 2>/dev/null; true' EXIT

# Windows to X: xclip reads while the probe still runs (its Wine session owns the selection).
# Wine's clipboard manager takes the X selection a moment after the probe's write, so xclip asks
# until the text is offered (for at most a minute, a guard against a hang).
coproc setter { "$wine" "$probe" set; echo "exit status $?"; }
read -r said <&"${setter[0]}" || true
[[ ${said%$'\r'} == set ]] || { echo "probe said \"$said\""; exit 1; }
for ((tries = 0; tries < 600; tries++)); do
  got=$(xclip -selection clipboard -o -t UTF8_STRING 2>&1) || true
  [[ $got == "from Windows ✓" ]] && break
  sleep 0.1
done
exec {setter[1]}>&-
wait "$setter_PID"
[[ $got == "from Windows ✓" ]] || { echo "xclip read \"$got\""; exit 1; }

# X to Windows: xclip owns the selection (in the foreground of its own, so that it can be ended)
# once the probe watches.
coproc reporter { "$wine" "$probe" report; }
read -r said <&"${reporter[0]}" || true
[[ ${said%$'\r'} == ready ]] || { echo "probe said \"$said\""; exit 1; }
printf 'from X ✓' | xclip -selection clipboard -i -quiet >/dev/null 2>&1 &
xclip_pid=$!
read -r reported <&"${reporter[0]}" || true
wait "$reporter_PID" || { echo "the probe heard nothing"; exit 1; }
[[ ${reported%$'\r'} == "from X ✓" ]] || { echo "probe reported \"$reported\""; exit 1; }
echo "both ways"
