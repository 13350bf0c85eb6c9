#!/usr/bin/env bash
# Hosts the built LV2 in jalv on a private JACK server (dummy driver) and checks that a stereo
# signal passes through bit-exact.
#   jalv_roundtrip.sh ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI
set -euo pipefail
tool="$1" lv2dir="$(realpath "$2")" uri="$3"

export JACK_DEFAULT_SERVER="zov-test-$$"
export JACK_NO_START_SERVER=1
export LV2_PATH="$lv2dir"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 1024 > "$scratch/jackd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  jack_lsp > /dev/null 2>&1 && break
  sleep 0.1
done

# jalv's console quits when its input ends: hold a pipe open until this script exits.
mkfifo "$scratch/console"
jalv -x -n zovjalv "$uri" < "$scratch/console" > "$scratch/jalv.log" 2>&1 &
pids+=($!)
exec 3> "$scratch/console"

if ! "$tool" zovjalv; then
  echo "--- jackd"; cat "$scratch/jackd.log"
  echo "--- jalv"; cat "$scratch/jalv.log"
  exit 1
fi
