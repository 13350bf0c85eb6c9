#!/usr/bin/python3
"""One end-to-end run: pair, go live and stream through the headless host, as a user would.

Starts, on this machine: a virtual display of the run's own (Xvfb), one WHIP receiver per plug-in
instance (tests/fixtures/whip/whip_aiortc.py), the local development service
(tests/fixtures/devservice/zov_dev_service.py) whose sessions point at those receivers, and zov-host,
which opens the plug-in's window, types the service's pairing code, presses pair and go live, plays a
1 kHz tone (left -6 dBFS, right -12 dBFS) in real time and ends the session. Then it prints a report:
what was sent, what each receiver heard and how the stream held against the wall clock, what the host
process cost, the session's log lines, and where the WAVs, the logs and the window snapshots are.

The plug-in gathers ICE candidates on every interface, so run this inside a network namespace of its
own (tests/fixtures/netns/run-in-netns); the receivers and the service listen on the namespace's
addresses only. With --base-url and --code the run pairs with that service instead and starts neither
receivers nor a service of its own: only the display and zov-host.

  e2e_run.py --host-tool PATH --out DIR [--rate 48000] [--block 512] [--seconds 5] [--instances 1]
             [--wav FILE] [--rss-margin-mb 2] [--base-url URL --code NNNNNN] [--receiver-arg ARG]...

The options the main command takes (--seconds, --rate, --instances, --wav, --base-url, --code) are
checked first by scripts/check-demo-options, as scripts/demo checks them: a bad one ends the run at once
with its line "failed: ..." and exit 1, before anything is started or removed.

Every bound of the run follows --seconds. The run fails (exit 1, its last line "failed: ..." naming
what failed first and its log) when a process does not start or does not finish in time, or when
anything lands under "problems", in the order the run met them:
- zov-host failed, with its own first cause (the pairing's message and the service's answer, an
  instance that did not go live and why, a file it cannot read);
- the host wrote no summary; an instance's session sent fewer frames (20 ms each) than the time it was
  live holds, less FRAME_SLACK; the service did not acknowledge a session's live/stop;
- a receiver heard fewer packets than that, less the same slack, or lost one; its longest gap between
  two packets was over MAX_GAP_MS, or the audio drifted more than MAX_DRIFT_MS against the wall clock;
- a receiver decoded nothing, or did not hear the tone (1 kHz within 1 Hz, levels within 1 dB of what
  was sent) for nearly all of --seconds, or, with --wav, what it recorded does not match the file
  (tests/e2e/audio_match.py: where the file's channel has sound, each channel's level within 1 dB and
  its correlation with the file at least 0.95, and 0.8 in every second; where it is silent, silence);
- the host's audio altered, no pairing in the settings file, or the host's resident memory at the end
  of streaming more than its allowance above what it was at the start: --rss-margin-mb for the first
  instance and RSS_MB_PER_FURTHER_INSTANCE for each further one. Each instance's first seconds of
  streaming grow the process once (its threads' allocator arenas and buffers fill and then level off);
  a leak keeps growing and outruns the allowance.
The files of an earlier run in --out are removed first, so the report shows only what this run produced
(also written to DIR/report.txt). --receiver-arg passes an option to every receiver (tests of the run
itself use it).

SIGINT or SIGTERM ends the run at any stage within seconds: zov-host ends a live session as a user
would (end session, then live/stop), every process the run started is ended, and the run's last line
is "interrupted: ..." saying at which stage and whether the service acknowledged each session's
live/stop; the exit status is 128 + the signal's number. The run's processes have process groups of
their own, so a terminal's Ctrl-C reaches only this script, which ends them in order.
"""

import argparse
import contextlib
import ctypes
import json
import math
import os
import pathlib
import queue
import shutil
import signal

if __name__ == "__main__":
    # Until the run catches them itself: a signal that arrives this early is kept, not lost.
    EARLY_SIGNALS = []
    for _s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(_s, lambda signum, _frame: EARLY_SIGNALS.append(signum))
    # Tells the command that started the run that from now on the run says itself how a signal ended it.
    if os.environ.get("ZOV_RUN_READY"):
        open(os.environ.pop("ZOV_RUN_READY"), "w").close()

import subprocess
import sys
import tempfile
import threading
import time
import traceback
from xml.etree import ElementTree

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK_OPTIONS = ROOT / "scripts/check-demo-options"
RECEIVER = ROOT / "tests/fixtures/whip/whip_aiortc.py"
SERVICE = ROOT / "tests/fixtures/devservice/zov_dev_service.py"
MEDIA_ADDRESS = "10.203.0.1"  # the namespace's own test address (run-in-netns)
STREAM_KEY = "dev-stream-key"
SENT_LEVELS_DB = (-6.02, -12.04)
START_TIMEOUT = 30.0  # for a process's first line
STOP_GRACE = 10.0  # SIGTERM, then this long before SIGKILL
HOST_END_GRACE = 10.0  # for zov-host to end its sessions once asked to stop
OTHERS_END_GRACE = 4.0  # then for the rest, so that an interrupted run ends within 15 s
FRAMES_PER_SECOND = 50  # 20 ms Opus frames, one per packet
FRAME_SLACK = 10  # 0.2 s of frames: the stream's start and end, short of the time it was live
MAX_GAP_MS = 1000.0
MAX_DRIFT_MS = 250.0
RSS_MB_PER_FURTHER_INSTANCE = 1.0
# What a run produces in --out; removed before a run so that none of it is left from an earlier one.
RUN_FILES = ("report.txt", "e2e-run.log", "xvfb.log", "service.log", "service-requests.jsonl", "host.log",
             "host.json", "receiver-*.json", "receiver-*.wav", "receiver-*.log")


class Interrupted(Exception):
    """A signal asked the run to end."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Stops:
    """SIGINT and SIGTERM as Interrupted, raised once, and never while a process is being started (it
    would be left out of the run's list of processes to end)."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.held = 0
        self.pending = None
        self.raised = False

    def catch(self, already=()):
        for s in self.SIGNALS:
            signal.signal(s, self._arrived)
        if already:
            self._arrived(already[0], None)

    def ignore(self):
        for s in self.SIGNALS:
            signal.signal(s, signal.SIG_IGN)

    def _arrived(self, signum, _frame):
        if self.raised:
            return  # the run is already ending, in order and within its own bounds
        if self.held:
            self.pending = signum
            return
        self.raised = True
        raise Interrupted(signum)

    @contextlib.contextmanager
    def held_off(self):
        self.held += 1
        try:
            yield
        finally:
            self.held -= 1
            if not self.held and self.pending is not None and not self.raised:
                self.raised = True
                raise Interrupted(self.pending)


STOPS = Stops()


class Failure(Exception):
    """The run cannot go on: what failed, and the log that tells more."""

    def __init__(self, what, log=None):
        super().__init__(what)
        self.what, self.log = what, log


LIBC = ctypes.CDLL("libc.so.6", use_errno=True)  # loaded here: the child between fork and exec only calls it


def die_with_parent():
    # Children go when this script goes, however it goes.
    LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Child:
    """A process of the run: stderr to its log, stdout read line by line into its log and a queue."""

    def __init__(self, name, cmd, log, env=None, pass_fds=()):
        self.name, self.log = name, log
        self.lines = queue.Queue()
        self.log_file = open(log, "a", buffering=1, encoding="utf-8", errors="replace")
        try:
            # A process group of its own: a terminal's Ctrl-C reaches only the run, which ends its
            # processes in order (the service must still answer the session's live/stop).
            self.proc = subprocess.Popen([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=self.log_file,
                                         stdin=subprocess.DEVNULL, text=True, errors="replace", env=env,
                                         pass_fds=pass_fds, preexec_fn=die_with_parent, process_group=0)
        except OSError as error:
            self.log_file.close()
            raise Failure(f"{name} did not start: {error}", log)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.log_file.write(line)
            except ValueError:  # the log is closed: the run has moved on
                pass
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=START_TIMEOUT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure(f"{self.name} did not start within {timeout:.0f} s", self.log)
        if line is None:
            raise Failure(f"{self.name} did not start (exit {self.proc.wait()})", self.log)
        return line

    def stop(self, grace=STOP_GRACE):
        """Ends the process within a bounded time; True when it ended on SIGTERM."""
        return stop_all([self], grace) == []


def stop_all(children, grace=STOP_GRACE, signum=signal.SIGTERM):
    """Ends the processes together within one bounded time: the signal to each, then SIGKILL to any left
    at the end of the grace. Returns those that needed SIGKILL."""
    for child in children:
        if child.proc.poll() is None:
            child.proc.send_signal(signum)
    deadline = time.monotonic() + grace
    killed = []
    for child in children:
        try:
            child.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            killed.append(child)
            child.proc.kill()
            child.proc.wait()
    for child in children:
        child.reader.join(2.0)
        if not child.reader.is_alive():
            child.proc.stdout.close()
        child.log_file.close()
    return killed


class Display:
    """An Xvfb of the run's own, so that the host's window never lands on, or depends on, a display the
    run did not start. It listens only on the network namespace's own abstract socket: a socket file
    under /tmp/.X11-unix is shared with the whole machine, and Xvfb would replace another server's."""

    def __init__(self, out, start):
        self.log = out / "xvfb.log"
        read_end, write_end = os.pipe()
        try:
            cmd = ["Xvfb", "-displayfd", write_end, "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0", "1024x768x24"]
            self.child = start("Xvfb", cmd, self.log, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        number = b""
        deadline = time.monotonic() + START_TIMEOUT
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n") and time.monotonic() < deadline and self.child.proc.poll() is None:
            try:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
            except BlockingIOError:
                time.sleep(0.05)
        os.close(read_end)
        if not number.strip().isdigit():
            raise Failure("Xvfb did not start", self.log)
        self.name = ":" + number.decode().strip()

    def stop(self):
        self.child.stop()


def clear_earlier_run(out):
    for pattern in RUN_FILES:
        for path in out.glob(pattern):
            path.unlink()
    shutil.rmtree(out / "snapshots", ignore_errors=True)


def rss_allowance_mb(args):
    """How far the host's resident memory may grow while it streams: each instance grows it once."""
    return args.rss_margin_mb + RSS_MB_PER_FURTHER_INSTANCE * (args.instances - 1)


def read_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def clock(seconds):
    seconds = max(0, int(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class Run:
    def __init__(self, args):
        self.args = args
        self.out = pathlib.Path(args.out).resolve()
        self.children = []
        self.display = None
        self.home = None
        self.host = None
        self.host_lines = []
        self.stage = "starting"
        self.report_lines = []
        self.problems = []  # (what, log)
        self.tty = sys.stdout.isatty()
        self.progress_shown = False

    # -- output
    def say(self, line=""):
        self.clear_progress()
        print(line, flush=True)

    def report(self, line=""):
        self.say(line)
        self.report_lines.append(line)

    def problem(self, what, log=None):
        self.problems.append((what, log))

    def show_progress(self, text):
        if self.tty:
            sys.stdout.write("\r\033[K" + text)
            sys.stdout.flush()
            self.progress_shown = True

    def clear_progress(self):
        if self.progress_shown:
            sys.stdout.write("\r\033[K")
            sys.stdout.flush()
            self.progress_shown = False

    # -- the run
    def start(self, name, cmd, log, **kwargs):
        with STOPS.held_off():
            child = Child(name, cmd, log, **kwargs)
            self.children.append(child)
        return child

    def host_timeout(self):
        # Pairing, each instance's go live (the host gives each up to 40 s), the session, each end
        # session and the goodbyes (up to 10 s each), with room for a loaded machine.
        return self.args.seconds * 1.05 + 60.0 + 60.0 * self.args.instances

    def run(self):
        args = self.args
        self.out.mkdir(parents=True, exist_ok=True)
        clear_earlier_run(self.out)
        if not os.access(args.host_tool, os.X_OK):
            raise Failure(f"zov-host is not built: {args.host_tool}")
        if args.wav:
            try:
                with open(args.wav, "rb") as wav:
                    wav.read(12)
            except OSError as error:
                raise Failure(f"cannot read the WAV file to play: {error.strerror}: {args.wav}")
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="zov-e2e-home-"))  # never the user's own settings
        record = self.out / "service-requests.jsonl"

        self.stage = "starting the display"
        self.display = Display(self.out, self.start)

        receivers, service = [], None
        base_url, code = args.base_url, args.code
        if not base_url:
            self.stage = "starting the receivers"
            urls = []
            for n in range(1, args.instances + 1):
                r = self.start(f"WHIP receiver {n}",
                               [sys.executable, RECEIVER, "--host", MEDIA_ADDRESS, "--key", STREAM_KEY, "--progress",
                                "--summary", self.out / f"receiver-{n}.json", "--wav", self.out / f"receiver-{n}.wav"]
                               + args.receiver_arg, self.out / f"receiver-{n}.log")
                port = r.next_line()
                if not port.isdigit():
                    raise Failure(f"WHIP receiver {n} did not start (said {port!r})", r.log)
                receivers.append(r)
                urls.append(f"http://{MEDIA_ADDRESS}:{port}/whip/{n}")

            self.stage = "starting the development service"
            service_cmd = [sys.executable, SERVICE, "--host", "127.0.0.1", "--stream-key", STREAM_KEY,
                           "--record", record]
            for u in urls:
                service_cmd += ["--whip-url", u]
            service = self.start("the development service", service_cmd, self.out / "service.log")
            base_url = service.next_line().split()[-1]
            code = service.next_line().split()[-1]

        host_cmd = [args.host_tool, "--base-url", base_url, "--code", code, "--rate", args.rate,
                    "--block", args.block, "--seconds", args.seconds, "--instances", args.instances,
                    "--out", self.out / "snapshots", "--summary", self.out / "host.json"]
        if args.wav:
            host_cmd += ["--wav", args.wav]
        env = dict(os.environ, HOME=str(self.home), DISPLAY=self.display.name)
        env.pop("XAUTHORITY", None)
        started = time.monotonic()
        self.stage = "pairing"
        self.host = self.start("zov-host", host_cmd, self.out / "host.log", env=env)
        self.follow_host(receivers, started)
        host_seconds = time.monotonic() - started

        self.stage = "reporting"
        for r in stop_all(receivers, grace=30.0):
            self.problem(f"{r.name} did not end within 30 s of SIGTERM", r.log)
        if service is not None:
            service.stop()
        self.display.stop()
        return self.write_report(host_seconds, record)

    def follow_host(self, receivers, started):
        """Shows the host's steps as they happen and, on a terminal, how far the session has come; ends
        the host if it runs past its time."""
        args, host = self.args, self.host
        deadline = started + self.host_timeout()
        live_at, streamed = None, False
        live_instances = set()
        packets = [0] * len(receivers)
        while True:
            try:
                line = host.lines.get(timeout=0.2)
            except queue.Empty:
                line = ""
            if line is None:
                break
            if line:
                self.host_lines.append(line)
                # The stage moves before the line is shown: a signal that follows the line names its stage.
                if "] go live pressed: " in line:
                    self.stage = "going live"
                if "] live: " in line:
                    live_instances.add(line.split("]")[0])
                    if len(live_instances) == args.instances:
                        live_at = time.monotonic()
                        self.stage = "streaming"
                if "] streamed " in line or "] stream stopped " in line:
                    streamed = True
                    self.stage = "ending the session"
                if not line.startswith("  log: "):
                    self.say(line)
            for i, r in enumerate(receivers):
                while True:
                    try:
                        progress = r.lines.get_nowait()
                    except queue.Empty:
                        break
                    if progress and progress.startswith("progress "):
                        packets[i] = int(progress.split()[1])
            now = time.monotonic()
            if now > deadline:
                host.stop()
                raise Failure(f"zov-host did not finish within {self.host_timeout():.0f} s", host.log)
            if live_at is not None and not streamed:
                elapsed = now - live_at
                heard = f", {', '.join(str(p) for p in packets)} packets received" if receivers else ""
                self.show_progress(f"streaming: {clock(elapsed)} of {clock(args.seconds)}, "
                                   f"{clock(math.ceil(args.seconds - elapsed))} left{heard}")
        self.clear_progress()
        try:
            host.proc.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            host.stop()
            raise Failure(f"zov-host did not finish within {self.host_timeout():.0f} s", host.log)

    def service_requests(self, record):
        if not record.exists():
            return []
        return [json.loads(line) for line in record.read_text().splitlines() if line.strip()]

    def write_report(self, host_seconds, record):
        args, out, host = self.args, self.out, self.host
        host_log = out / "host.log"
        # What the host said failed comes first: whatever else is missing followed from it.
        if host.proc.returncode != 0:
            said = [l for l in host_log.read_text(errors="replace").splitlines() if l.startswith("zov-host: ")]
            self.problem((f"{said[-1][10:]} (zov-host exited {host.proc.returncode})" if said
                          else f"zov-host exited {host.proc.returncode}"), host_log)
        host_summary = read_json(out / "host.json")
        if host_summary is None:
            self.problem("zov-host wrote no summary (host.json)", host_log)
            host_summary = {}
        requests = self.service_requests(record)
        stops = [r for r in requests if r["path"] == "/api/plugin/live/stop" and r["status"] == 200]
        settings = self.home / ".config/ZovVelomar/ZovVelomar.settings"
        token = ""
        if settings.exists():
            for value in ElementTree.parse(settings).getroot().iter("VALUE"):
                if value.get("name") == "token":
                    token = value.get("val", "")

        self.report()
        self.report("=== report ===")
        self.report(f"sent: {'a WAV file' if args.wav else 'a 1 kHz tone, left -6 dBFS, right -12 dBFS'}, "
                    f"{args.seconds:g} s at {args.rate:g} Hz in blocks of {args.block}, {args.instances} instance(s)"
                    f"{' to ' + args.base_url if args.base_url else ''}; "
                    f"host ran {host_seconds:.1f} s, exit {host.proc.returncode}")
        process = host_summary.get("process", {})
        streamed = process.get("streamedSeconds", 0)
        if streamed > 0:
            start_mb, end_mb = process["rssAtStreamStartMb"], process["rssAtStreamEndMb"]
            cpu_ms = 1000.0 * process["cpuSecondsStreaming"] / streamed
            self.report(f"host process: resident memory {start_mb:.1f} MB when streaming started, {end_mb:.1f} MB "
                        f"when it ended ({end_mb - start_mb:+.1f} MB), peak {process['peakRssMb']:.1f} MB; CPU "
                        f"{cpu_ms:.1f} ms per second of audio while streaming ({cpu_ms / 10.0:.1f}% of one core) "
                        f"over {streamed:.1f} s, {process['cpuSecondsTotal']:.1f} s in all")
            allowance = rss_allowance_mb(args)
            if end_mb - start_mb > allowance:
                self.problem(f"the host's resident memory grew {end_mb - start_mb:.1f} MB while streaming "
                             f"(from {start_mb:.1f} to {end_mb:.1f} MB; at most {allowance:g} MB for "
                             f"{args.instances} instance(s))", host_log)

        for n in range(1, args.instances + 1):
            inst = next((i for i in host_summary.get("instances", []) if i.get("instance") == n), {})
            live_seconds = inst.get("liveSeconds", 0.0)
            expected = int(FRAMES_PER_SECOND * live_seconds)
            frames = inst.get("framesSent", -1)
            self.report(f"instance {n}: go live -> live {inst.get('goLiveToLiveMs', -1):.0f} ms, live "
                        f"{live_seconds:.1f} s, {frames if frames >= 0 else 'no'} frames sent, live/stop "
                        f"{inst.get('liveStop', 'none')}, {inst.get('blocks', 0)} blocks played, "
                        f"{inst.get('alteredBlocks', 0)} altered")
            if inst.get("alteredBlocks", 0) != 0:
                self.problem(f"instance {n} altered the host's audio", host_log)
            if inst and frames < expected - FRAME_SLACK:
                self.problem(f"instance {n} sent {max(frames, 0)} frames in {live_seconds:.1f} s live "
                             f"(at least {expected - FRAME_SLACK} expected)", host_log)
            if inst and inst.get("liveStop") != "ok":
                self.problem(f"instance {n}: the service did not acknowledge live/stop for session "
                             f"{inst.get('sessionId') or '(none)'}", host_log)
            if not args.base_url:
                self.check_receiver(n, expected)

        if not args.base_url:
            service_log = out / "service.log"
            self.report(f"service: {len(requests)} requests; live/stop acknowledged for {len(stops)} session(s)")
            if len(stops) != args.instances:
                self.problem(f"live/stop arrived for {len(stops)} of {args.instances} sessions", service_log)
        self.report(f"settings file {'held the pairing' if token else 'held NO pairing'}")
        if not token:
            self.problem("the settings file holds no pairing", host_log)
        self.report("session log lines:")
        for line in self.host_lines:
            if line.startswith("  log: "):
                self.report("  " + line[7:])
        if not args.base_url:
            self.report(f"WAVs: {', '.join(str(out / f'receiver-{n}.wav') for n in range(1, args.instances + 1))}")
        self.report(f"snapshots: {out / 'snapshots'}")
        logs = "host,xvfb" if args.base_url else "host,service,receiver-N,xvfb"
        self.report(f"logs: {out}/{{{logs}}}.log")
        shutil.rmtree(self.home, ignore_errors=True)

        if self.problems:
            self.report("problems:")
            for what, log in self.problems:
                self.report(f"  {what}" + (f" (log: {log})" if log else ""))
            what, log = self.problems[0]
            more = f"; {len(self.problems) - 1} more problem(s) above" if len(self.problems) > 1 else ""
            self.report(f"failed: {what}" + (f" (log: {log})" if log else "") + more)
            return 1
        if args.base_url:
            self.report("result: every session streamed for its whole length and was ended")
        else:
            self.report("result: the tone arrived" if not args.wav else "result: the audio arrived")
        return 0

    def check_receiver(self, n, expected):
        """What receiver n heard, against what instance n's session should have carried."""
        args, out = self.args, self.out
        receiver_log = out / f"receiver-{n}.log"
        h = read_json(out / f"receiver-{n}.json")
        if h is None:
            self.report(f"receiver {n}: wrote no summary")
            self.problem(f"receiver {n} wrote no summary", receiver_log)
            return
        heard = h.get("seconds_decoded", 0)
        if heard <= 0:
            # Whatever the length: a session that carried nothing carried neither the tone nor the file.
            self.problem(f"receiver {n} decoded no audio", receiver_log)
        chans = h.get("channels", [])
        chan_text = ", ".join(f"{c['frequency_hz']:.2f} Hz at {c['level_db']:.2f} dBFS" for c in chans)
        self.report(f"receiver {n}: heard {h.get('seconds_decoded', 0):.2f} s [{chan_text}], "
                    f"{h.get('packets', 0)} packets, {h.get('missing', 0)} lost, "
                    f"timestamp steps {h.get('timestamp_steps', [])}, sender reports "
                    f"{h.get('sender_reports', {}).get('count', 0)}, bye {h.get('bye')}")
        timing = h.get("timing", {})
        if timing.get("drift_ms") is not None:
            self.report(f"receiver {n}: longest gap between two packets {timing['longest_gap_ms']:.0f} ms; "
                        f"{timing['media_seconds']:.1f} s of audio arrived over {timing['wall_seconds']:.1f} s "
                        f"of wall clock, drift {timing['drift_ms']:+.1f} ms (lag range "
                        f"{timing['lag_min_ms']:.0f}..{timing['lag_max_ms']:.0f} ms)")
            if timing["longest_gap_ms"] > MAX_GAP_MS:
                self.problem(f"receiver {n} waited {timing['longest_gap_ms']:.0f} ms between two packets "
                             f"(at most {MAX_GAP_MS:.0f})", receiver_log)
            if abs(timing["drift_ms"]) > MAX_DRIFT_MS:
                self.problem(f"receiver {n}: the audio drifted {timing['drift_ms']:+.0f} ms against the wall clock "
                             f"(at most {MAX_DRIFT_MS:.0f} either way)", receiver_log)
        if chans and "blocks" in chans[0]:
            self.report(f"receiver {n}: block by block ({chans[0]['blocks']} blocks) the strongest tone "
                        "stayed within " + ", ".join(
                            f"{c['frequency_min_hz']:.2f}..{c['frequency_max_hz']:.2f} Hz at "
                            f"{c['block_level_min_db']:.2f}..{c['block_level_max_db']:.2f} dBFS" for c in chans))
        if not args.wav and heard > 0:
            if len(chans) != 2:
                self.problem(f"receiver {n} heard {len(chans)} channels", receiver_log)
            for c, sent in zip(chans, SENT_LEVELS_DB):
                if abs(c["frequency_hz"] - 1000.0) > 1.0 or abs(c["level_db"] - sent) > 1.0:
                    self.problem(f"receiver {n} heard {c['frequency_hz']:.1f} Hz at {c['level_db']:.2f} dBFS",
                                 receiver_log)
        if args.wav:
            self.check_wav(n)
        if h.get("missing", 0):
            self.problem(f"receiver {n} lost {h['missing']} packet(s)", receiver_log)
        if h.get("packets", 0) < expected - FRAME_SLACK:
            self.problem(f"receiver {n} heard {h.get('packets', 0)} packets (at least {expected - FRAME_SLACK} "
                         "expected)", receiver_log)
        # The receiver hears from the first packet to the last; the host streams --seconds once
        # every instance is live, so anything much shorter lost part of the session.
        if heard < 0.9 * args.seconds:
            self.problem(f"receiver {n} heard only {heard:.2f} s of {args.seconds:g} s", receiver_log)

    def check_wav(self, n):
        import audio_match  # numpy and scipy: only runs that play a file need them

        wav = self.out / f"receiver-{n}.wav"
        try:
            result = audio_match.compare(self.args.wav, wav)
        except audio_match.Unreadable as error:
            self.report(f"receiver {n}: {error}")
            self.problem(f"receiver {n}: {error}", self.out / f"receiver-{n}.log")
            return
        self.report(f"receiver {n} against the file: {audio_match.describe(result)}")
        for what in audio_match.problems(result):
            self.problem(f"receiver {n} did not hear the file: {what}", wav)

    def end_interrupted(self, stop):
        """After a signal: lets zov-host end what it started as a user would, ends every process, and
        says how far the run had come and whether each session's live/stop was acknowledged."""
        self.clear_progress()
        stage = self.stage
        host = self.host
        if host is not None and host.proc.poll() is None:
            # zov-host presses end session (or closes a plug-in still connecting) and waits for the goodbyes.
            stop_all([host], grace=HOST_END_GRACE, signum=stop.signum)
        stop_all([c for c in self.children if c is not host], grace=OTHERS_END_GRACE)
        outcome = ""
        if host is not None:
            host_summary = read_json(self.out / "host.json")
            sessions = [i for i in (host_summary or {}).get("instances", []) if i.get("sessionId")]
            acknowledged = [i for i in sessions if i.get("liveStop") == "ok"]
            if host_summary is None:
                outcome = "; zov-host ended without its summary"
            elif sessions:
                outcome = (f"; live/stop acknowledged for {len(acknowledged)} of {len(sessions)} session(s)"
                           if len(acknowledged) == len(sessions) else
                           f"; live/stop NOT acknowledged for {len(sessions) - len(acknowledged)} of "
                           f"{len(sessions)} session(s)")
            else:
                outcome = "; no session had started"
            outcome += f" (log: {self.out / 'host.log'})"
        self.report(f"interrupted: {stop} while {stage}{outcome}")
        return 128 + stop.signum

    def clean_up(self):
        stop_all(self.children)
        if self.home is not None:
            shutil.rmtree(self.home, ignore_errors=True)
        if self.report_lines and self.out.is_dir():
            (self.out / "report.txt").write_text("\n".join(self.report_lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host-tool", required=True)
    parser.add_argument("--out", required=True)
    # The main command's own options stay text until the shared check has judged them.
    demo_options = ("--rate", "--seconds", "--instances", "--wav", "--base-url", "--code")
    for option in demo_options:
        parser.add_argument(option)
    parser.add_argument("--block", type=int, default=512)
    parser.add_argument("--rss-margin-mb", type=float, default=2.0)
    parser.add_argument("--receiver-arg", action="append", default=[])
    args = parser.parse_args()
    given = []
    for option in demo_options:
        value = getattr(args, option[2:].replace("-", "_"))
        if value is not None:
            given += [option, value]
    check = subprocess.run(["bash", str(CHECK_OPTIONS)] + given, stdout=subprocess.PIPE, text=True)
    if EARLY_SIGNALS:  # a terminal's Ctrl-C ends the check too: nothing was started yet
        print(f"interrupted: {signal.Signals(EARLY_SIGNALS[0]).name} while checking the options", flush=True)
        return 128 + EARLY_SIGNALS[0]
    if check.returncode != 0:
        print(check.stdout, end="", flush=True)
        return check.returncode
    args.rate = float(args.rate or 48000)
    args.seconds = float(args.seconds or 5)
    args.instances = int(args.instances or 1)
    args.wav, args.base_url, args.code = args.wav or "", args.base_url or "", args.code or ""

    run = Run(args)
    try:
        try:
            STOPS.catch(EARLY_SIGNALS)
            return run.run()
        except Interrupted as stop:
            return run.end_interrupted(stop)
    except Failure as failure:
        STOPS.ignore()  # the run is ending already
        run.report(f"failed: {failure.what}" + (f" (log: {failure.log})" if failure.log else ""))
        return 1
    except Exception as error:  # a fault of this script: its trace goes to the log, one line here
        STOPS.ignore()
        log = run.out / "e2e-run.log"
        try:
            log.write_text(traceback.format_exc())
        except OSError:
            log = None
        run.report(f"failed: the run itself broke ({type(error).__name__}: {error})" + (f" (log: {log})" if log else ""))
        return 1
    finally:
        STOPS.ignore()
        run.clean_up()


if __name__ == "__main__":
    sys.exit(main())
