#!/usr/bin/env bash
# Hosts the built LV2 in jalv on a private JACK server (dummy driver) and checks that a stereo
# signal passes through bit-exact.
#   jalv_roundtrip.sh ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI
# SIGINT or SIGTERM ends it within seconds, with every process it started, one line "interrupted: ..."
# and exit status 128 + the signal's number: an interrupted check never passes. The JACK server is
# named for the run and shut down on every way out, so that it leaves nothing in /dev/shm.
set -euo pipefail

# JACK keeps its state machine-wide in /dev/shm: a registry with room for a few servers, and a metadata
# database whose lock, held by a process killed at the wrong moment, hangs every later JACK server and
# client for good. The round trip therefore runs in user, mount and IPC namespaces of its own, on a
# private /dev/shm that goes away with its last process: nothing it does or suffers there reaches the
# machine's JACK, and nothing of the machine's reaches it. jalv makes a folder of its own in /tmp
# whatever TMPDIR says, and leaves it there when it is killed: there, /tmp is a private one too, into
# which everything of the machine's /tmp is bound back, so the folder goes away with the namespaces.
# Where namespaces are refused, it shares the machine's. (exec keeps this process's id, which names the
# run's JACK server.)
namespaces=(--user --map-root-user --mount --ipc)
private_shm=(mount -t tmpfs -o mode=1777 tmpfs /dev/shm)
private_tmp=(/usr/bin/python3 "$(dirname "$0")/../support/private_tmp.py" --)
# Tried first as the run needs it: a system may allow the namespaces yet refuse the mounts in them.
if [ "${ZOV_JACK_PRIVATE_OF:-}" != "$$" ] \
  && unshare "${namespaces[@]}" "${private_tmp[@]}" "${private_shm[@]}" 2>/dev/null; then
  ZOV_JACK_PRIVATE_OF=$$ exec unshare "${namespaces[@]}" -- "${private_tmp[@]}" bash "$0" "$@"
fi
shm_is_private=0
if [ "${ZOV_JACK_PRIVATE_OF:-}" = "$$" ]; then
  "${private_shm[@]}"
  shm_is_private=1
fi

tool="$1" lv2dir="$(realpath "$2")" uri="$3"

export JACK_DEFAULT_SERVER="zov-test-$$"
export JACK_NO_START_SERVER=1
# The check needs no display, and with DISPLAY unset the plug-in's window system would open :0, which
# any other X server on the machine may hold and take away mid-check. A name with no ':' names no
# display at all: nothing is opened.
export DISPLAY=no-display
export LV2_PATH="$lv2dir"
scratch="$(mktemp -d)"

# Microseconds on the clock: graces are measured in time, not in turns of a loop that a busy machine
# slows down.
now() { now_us="${EPOCHREALTIME//[!0-9]/}"; }

running() {
  local line
  { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 1
  line="${line##*) }" # past the command's name, which may hold anything
  [ "${line:0:1}" != Z ]
}

# Ends one process within a bounded time: the signal, up to $3 tenths of a second of grace, then SIGKILL.
stop() {
  local pid="$1" signal="$2" grace="$3" end_us
  kill "-$signal" "$pid" 2>/dev/null || return 0
  now
  end_us=$((now_us + grace * 100000))
  while running "$pid" && now && [ "$now_us" -lt "$end_us" ]; do
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# On the machine's /dev/shm, a JACK server that could not shut down in time (it waits 5 s for a client
# that died mid-call) keeps its place in the registry, which holds a few servers only, and its clients'
# files. Started once more under the same name and shut down at once, it gives its place back; the
# files are this run's alone (the server is named for it). Bounded: a server that cannot start costs
# the way out a few seconds, not a wait for good.
release_jack_leftovers() {
  local registry=/dev/shm/jack-shm-registry
  if [ -f "$registry" ] && grep -aqF ":$JACK_DEFAULT_SERVER:" "$registry"; then
    jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy > /dev/null 2>&1 &
    local pid=$! end_us
    now
    end_us=$((now_us + 2000000))
    while running "$pid" && now && [ "$now_us" -lt "$end_us" ]; do
      timeout 1 jack_lsp > /dev/null 2>&1 && break
      sleep 0.1
    done
    stop "$pid" TERM 10
  fi
  rm -f /dev/shm/jack_sem."$(id -u)_${JACK_DEFAULT_SERVER}"_* /dev/shm/jack_"${JACK_DEFAULT_SERVER}"_*
}

# jalv first, while its server still answers (it leaves promptly on SIGINT); its
# console waits on its input, so that pipe closes first. Then the server.
tool_pid="" jalv_pid="" jackd_pid="" probe_pid=""
# A server that never answered has no client to wait for: it gets a second, one that did three.
jackd_grace=10
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -z "$probe_pid" ] || stop "$probe_pid" TERM 10
  [ -z "$tool_pid" ] || stop "$tool_pid" TERM 20
  [ -z "$jalv_pid" ] || stop "$jalv_pid" INT 20
  [ -z "$jackd_pid" ] || stop "$jackd_pid" TERM "$jackd_grace"
  [ -z "$jackd_pid" ] || [ "$shm_is_private" -eq 1 ] || release_jack_leftovers
  rm -rf "$scratch"
}
trap cleanup EXIT
interrupted() {
  trap '' INT TERM
  echo "interrupted: $1"
  exit "$2"
}
trap 'interrupted SIGINT 130' INT
trap 'interrupted SIGTERM 143' TERM

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 4096 > "$scratch/jackd.log" 2>&1 &
jackd_pid=$!
# Bounded: a JACK client waits for good on the machine's shared JACK state (/dev/shm/jack_db-*) when a
# process was killed while holding it. Waited for in the background, so that a signal reaches the trap
# at once rather than once the probe gives up.
answers() {
  timeout 5 jack_lsp > /dev/null 2>&1 &
  probe_pid=$!
  local status=0
  wait "$probe_pid" || status=$?
  probe_pid=""
  return "$status"
}
up=0 deadline=$((SECONDS + 15))
while [ "$SECONDS" -lt "$deadline" ] && running "$jackd_pid"; do
  if answers; then
    up=1 jackd_grace=30
    break
  fi
  sleep 0.1
done
if [ "$up" -eq 0 ]; then
  registry=/dev/shm/jack-shm-registry
  if grep -q "Too many servers already active" "$scratch/jackd.log"; then
    # Each JACK server that ended without shutting down keeps its place in the machine's registry.
    echo "failed: the machine's JACK registry ($registry) is full, so no JACK server can start;" \
      "it names the servers $(grep -aoE 'jack-[0-9]+:[^:]+:' "$registry" | sed -E 's/^jack-[0-9]+:(.*):$/\1/' | paste -sd ' ')" \
      "(servers that did not shut down keep their places; once none of them runs, the registry may be removed)"
  else
    echo "failed: the JACK server $JACK_DEFAULT_SERVER did not start or does not answer"
  fi
  echo "--- jackd"; cat "$scratch/jackd.log"
  exit 1
fi

# jalv's console quits when its input ends: hold a pipe open until this script is done with it.
mkfifo "$scratch/console"
jalv -x -n zovjalv "$uri" < "$scratch/console" > "$scratch/jalv.log" 2>&1 &
jalv_pid=$!
exec 3> "$scratch/console"

# In the background, waited for: a signal reaches the trap at once. (timeout runs the tool in a process
# group of its own, which a terminal's Ctrl-C does not reach.)
timeout -k 5 40 "$tool" zovjalv &
tool_pid=$!
status=0
wait "$tool_pid" || status=$?
tool_pid=""
if [ "$status" -ne 0 ]; then
  echo "--- jackd"; cat "$scratch/jackd.log"
  echo "--- jalv"; cat "$scratch/jalv.log"
  exit 1
fi
