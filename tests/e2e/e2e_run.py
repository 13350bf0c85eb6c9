#!/usr/bin/python3
"""One end-to-end run: pair, go live and stream through the headless host, as a user would.

Starts, on this machine: one WHIP receiver per plug-in instance (tests/fixtures/whip/whip_aiortc.py),
the local development service (tests/fixtures/devservice/zov_dev_service.py) whose sessions point at
those receivers, and zov-host, which opens the plug-in's window, types the service's pairing code,
presses pair and go live, plays a 1 kHz tone (left -6 dBFS, right -12 dBFS) in real time and ends
the session. Then it prints a report: what was sent, what each receiver heard, the session's log
lines, and where the WAVs and the window snapshots are.

The plug-in gathers ICE candidates on every interface, so run this inside a network namespace of its
own (tests/fixtures/netns/run-in-netns); the receivers and the service listen on the namespace's
addresses only.

  e2e_run.py --host-tool PATH --out DIR [--rate 48000] [--block 512] [--seconds 5] [--instances 1]
             [--wav FILE] [--check]

With --check the run fails (exit 1) unless every receiver heard the tone (1 kHz within 1 Hz, levels
within 1 dB of what was sent), live/stop reached the service for every session, the host's audio
passed through unchanged, and the settings file holds the pairing.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from xml.etree import ElementTree

ROOT = pathlib.Path(__file__).resolve().parents[2]
RECEIVER = ROOT / "tests/fixtures/whip/whip_aiortc.py"
SERVICE = ROOT / "tests/fixtures/devservice/zov_dev_service.py"
MEDIA_ADDRESS = "10.203.0.1"  # the namespace's own test address (run-in-netns)
STREAM_KEY = "dev-stream-key"
SENT_LEVELS_DB = (-6.02, -12.04)


def start(cmd, **kwargs):
    return subprocess.Popen([str(c) for c in cmd], stdout=subprocess.PIPE, text=True, **kwargs)


def first_line(proc, what):
    line = proc.stdout.readline().strip()
    if not line:
        raise RuntimeError(f"{what} did not start")
    return line


def stop(proc, timeout=15):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host-tool", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rate", type=float, default=48000)
    parser.add_argument("--block", type=int, default=512)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--instances", type=int, default=1)
    parser.add_argument("--wav", default="")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    out = pathlib.Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    home = pathlib.Path(tempfile.mkdtemp(prefix="zov-e2e-home-"))  # never the user's own settings
    record = out / "service-requests.jsonl"
    record.unlink(missing_ok=True)

    receivers, urls = [], []
    service = None
    try:
        for n in range(1, args.instances + 1):
            r = start([sys.executable, RECEIVER, "--host", MEDIA_ADDRESS, "--key", STREAM_KEY,
                       "--summary", out / f"receiver-{n}.json", "--wav", out / f"receiver-{n}.wav"])
            port = int(first_line(r, "the WHIP receiver"))
            receivers.append(r)
            urls.append(f"http://{MEDIA_ADDRESS}:{port}/whip/{n}")

        service_cmd = [sys.executable, SERVICE, "--host", "127.0.0.1", "--stream-key", STREAM_KEY,
                       "--record", record]
        for u in urls:
            service_cmd += ["--whip-url", u]
        service = start(service_cmd)
        base_url = first_line(service, "the development service").split()[-1]
        code = first_line(service, "the development service").split()[-1]

        host_cmd = [args.host_tool, "--base-url", base_url, "--code", code, "--rate", args.rate,
                    "--block", args.block, "--seconds", args.seconds, "--instances", args.instances,
                    "--out", out / "snapshots", "--summary", out / "host.json"]
        if args.wav:
            host_cmd += ["--wav", args.wav]
        started = time.monotonic()
        host = subprocess.run([str(c) for c in host_cmd], env=dict(os.environ, HOME=str(home)),
                              capture_output=True, text=True, timeout=180)
        host_seconds = time.monotonic() - started
    finally:
        for r in receivers:
            stop(r)
        if service is not None:
            stop(service)

    print(host.stdout, end="")
    if host.stderr.strip():
        print(host.stderr, end="", file=sys.stderr)

    host_summary = json.loads((out / "host.json").read_text()) if (out / "host.json").exists() else {}
    heard = [json.loads((out / f"receiver-{n}.json").read_text()) if (out / f"receiver-{n}.json").exists() else {}
             for n in range(1, args.instances + 1)]
    requests = [json.loads(l) for l in record.read_text().splitlines()] if record.exists() else []
    stops = [r for r in requests if r["path"] == "/api/plugin/live/stop" and r["status"] == 200]
    settings = home / ".config/ZovVelomar/ZovVelomar.settings"
    token = ""
    if settings.exists():
        for value in ElementTree.parse(settings).getroot().iter("VALUE"):
            if value.get("name") == "token":
                token = value.get("val", "")
    shutil.rmtree(home, ignore_errors=True)

    problems = []
    print()
    print("=== report ===")
    print(f"sent: {'a WAV file' if args.wav else 'a 1 kHz tone, left -6 dBFS, right -12 dBFS'}, "
          f"{args.seconds:g} s at {args.rate:g} Hz in blocks of {args.block}, {args.instances} instance(s); "
          f"host ran {host_seconds:.1f} s, exit {host.returncode}")
    for n, h in enumerate(heard, start=1):
        inst = next((i for i in host_summary.get("instances", []) if i.get("instance") == n), {})
        chans = h.get("channels", [])
        chan_text = ", ".join(f"{c['frequency_hz']:.1f} Hz at {c['level_db']:.2f} dBFS" for c in chans)
        print(f"receiver {n}: heard {h.get('seconds_decoded', 0):.2f} s [{chan_text}], "
              f"{h.get('packets', 0)} packets, {h.get('missing', 0)} lost, "
              f"timestamp steps {h.get('timestamp_steps', [])}, sender reports "
              f"{h.get('sender_reports', {}).get('count', 0)}, bye {h.get('bye')}")
        print(f"instance {n}: go live -> live {inst.get('goLiveToLiveMs', -1):.0f} ms, "
              f"{inst.get('blocks', 0)} blocks played, {inst.get('alteredBlocks', 0)} altered")
        if not args.wav:
            if len(chans) != 2:
                problems.append(f"receiver {n} heard {len(chans)} channels")
            for c, sent in zip(chans, SENT_LEVELS_DB):
                if abs(c["frequency_hz"] - 1000.0) > 1.0 or abs(c["level_db"] - sent) > 1.0:
                    problems.append(f"receiver {n} heard {c['frequency_hz']:.1f} Hz at {c['level_db']:.2f} dBFS")
        if h.get("seconds_decoded", 0) < 0.5 * args.seconds:
            problems.append(f"receiver {n} heard only {h.get('seconds_decoded', 0):.2f} s")
        if inst.get("alteredBlocks", 1) != 0:
            problems.append(f"instance {n} altered the host's audio")
    print(f"service: {len(requests)} requests; live/stop acknowledged for {len(stops)} session(s)")
    if len(stops) != args.instances:
        problems.append(f"live/stop arrived for {len(stops)} of {args.instances} sessions")
    paired = bool(token)
    print(f"settings file {'holds the pairing' if paired else 'holds NO pairing'}: {settings}")
    if not paired:
        problems.append("the settings file holds no pairing")
    print("session log lines:")
    for line in host.stdout.splitlines():
        if line.startswith("  log: "):
            print("  " + line[7:])
    print(f"WAVs: {', '.join(str(out / f'receiver-{n}.wav') for n in range(1, args.instances + 1))}")
    print(f"snapshots: {out / 'snapshots'}")
    if host.returncode != 0:
        problems.append(f"zov-host exited {host.returncode}")

    if problems:
        print("problems: " + "; ".join(problems))
    else:
        print("result: the tone arrived" if not args.wav else "result: the audio arrived")
    return 1 if args.check and problems else 0


if __name__ == "__main__":
    sys.exit(main())
