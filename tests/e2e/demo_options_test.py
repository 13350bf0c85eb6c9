#!/usr/bin/python3
"""The main command's options are checked before anything is set up or built.

scripts/demo runs from a copy of scripts/ whose set-up only leaves a mark and fails, so a case that
reached set-up shows. Each bad value ends the run within 2 s with one line "failed: ..." naming the
option and what it takes, exit 1, no set-up and out/ untouched; the end-to-end run (e2e_run.py) says the
same line for it. Each good value gets past the check (ZOV_DEMO_CHECK_ONLY=1 stops right after it), and
a good run without that switch empties out/ and then reaches set-up. WAV files of the formats the run
plays pass, RIFF or RF64, however many chunks come before their audio; others, directories, files that
are not WAVs and files whose sizes do not fit them (a data chunk past the file's end, an RF64 without
its ds64 sizes or whose sizes are impossible) are refused. A base URL passes only with an http or https
scheme, a host name or address (an IPv6 address's brackets closed) and a port from 1 to 65535.

  demo_options_test.py
"""

import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))

import audio_match  # noqa: E402

WITHIN = 2.0
FAKE_SETUP = """#!/usr/bin/env bash
touch "$(dirname "$0")/../setup-reached"
exit 1
"""
GUID_TAIL = bytes.fromhex("00001000800000aa00389b71")  # of the PCM and float sub-formats


def write_wav(path, tag=1, channels=2, rate=48000, bits=16, frames=4800, extensible=False, list_first=False,
              data_first=False, empty_chunks=0, list_bytes=0, rf64=False, ds64=True, junk_first=False,
              riff_size=None, data_size=None,
              ds64_sizes=(None, None), keep=None):
    """A WAV of silence in the format given, its chunks in the order given: RIFF, or RF64 with its sizes
    in a ds64 chunk (after a JUNK chunk with junk_first). riff_size, data_size and ds64_sizes (its RIFF
    size, its data size) replace the sizes written (None: the true one); keep cuts the file to that many
    bytes."""
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * channels * bits // 8,
                      channels * bits // 8, bits)
    if extensible:
        fmt += struct.pack("<HHII", 22, bits, 3, tag) + GUID_TAIL
    data = bytes(frames * channels * bits // 8)
    fmt_chunk = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if data_size is None:
        data_size = 0xFFFFFFFF if rf64 else len(data)
    data_chunk = b"data" + struct.pack("<I", data_size) + data
    chunks = [b"LIST" + struct.pack("<I", 9) + b"INFOabcde\0"] if list_first else []
    chunks += [b"pad " + struct.pack("<I", 0)] * empty_chunks
    chunks += [b"LIST" + struct.pack("<I", list_bytes) + bytes(list_bytes + list_bytes % 2)] if list_bytes else []
    chunks += [data_chunk, fmt_chunk] if data_first else [fmt_chunk, data_chunk]
    if rf64:
        rest = b"".join(chunks)
        junk = b"JUNK" + struct.pack("<I", 28) + bytes(28) if junk_first else b""
        riff_64 = 4 + len(junk) + (36 if ds64 else 0) + len(rest) if ds64_sizes[0] is None else ds64_sizes[0]
        data_64 = len(data) if ds64_sizes[1] is None else ds64_sizes[1]
        sizes = b"ds64" + struct.pack("<IQQQI", 28, riff_64, data_64, frames, 0) if ds64 else b""
        whole = b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + junk + sizes + rest
    else:
        body = b"WAVE" + b"".join(chunks)
        whole = b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body
    path.write_bytes(whole if keep is None else whole[:keep])
    return path


BAD_URLS = [
    # --base-url, why it is refused
    ("http://[::1", "its '[' has no ']' closing the address"),
    ("http://[::1/zov]", "its '[' has no ']' closing the address"),
    ("http://[fe80::zz]/", "'fe80::zz' is not an IPv6 address"),
    ("http://[1:2:3:4:5:6:7:8:9]/", "'1:2:3:4:5:6:7:8:9' is not an IPv6 address"),
    ("http://[1::2::3]/", "'1::2::3' is not an IPv6 address"),
    ("http://[1:2:3:4:5:6:7::8]/", "'1:2:3:4:5:6:7::8' is not an IPv6 address"),
    ("http://[1:2:3:4:5:6::1.2.3.4]/", "'1:2:3:4:5:6::1.2.3.4' is not an IPv6 address"),
    ("http://[::1.2.3.256]/", "'::1.2.3.256' is not an IPv6 address"),
    ("http://[:1]/", "':1' is not an IPv6 address"),
    ("http://[::1]x/", "only a port may follow its ']'"),
    ("http://999.0.0.1/", "'999.0.0.1' is not a host name or address"),
    ("http://-zov.example/", "'-zov.example' is not a host name or address"),
    ("http://zov..example/", "'zov..example' is not a host name or address"),
    ("http://zov_example!/", "'zov_example!' is not a host name or address"),
    ("HTTP://x:99999", "its port '99999' is not from 1 to 65535"),
    ("https://x:65536/", "its port '65536' is not from 1 to 65535"),
    ("http://x:0", "its port '0' is not from 1 to 65535"),
    ("http://x:00000", "its port '00000' is not from 1 to 65535"),
    ("http://x:", "its port '' is not from 1 to 65535"),
    ("http://x:8o", "its port '8o' is not from 1 to 65535"),
    ("http://x:99999999999999999999999", "its port '99999999999999999999999' is not from 1 to 65535"),
]


def url_refused(url, why):
    """The failed line's words for a base URL refused for that reason."""
    return f"--base-url takes an http or https URL, such as https://zov.example (not '{url}': {why})"


class DemoOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="zov-demo-options-"))
        cls.root = cls.scratch / "clone"
        shutil.copytree(ROOT / "scripts", cls.root / "scripts")
        (cls.root / "scripts/setup").write_text(FAKE_SETUP)
        cls.caller = cls.scratch / "caller"  # where the user runs the command from
        cls.caller.mkdir()
        w = cls.caller
        cls.wavs = {
            "16-bit stereo": write_wav(w / "stereo16.wav"),
            "8-bit mono": write_wav(w / "mono8.wav", channels=1, bits=8, rate=8000),
            "24-bit after a LIST chunk": write_wav(w / "list24.wav", bits=24, list_first=True),
            "32-bit PCM": write_wav(w / "pcm32.wav", bits=32, rate=96000),
            "32-bit float": write_wav(w / "float32.wav", tag=3, bits=32),
            "extensible 16-bit": write_wav(w / "ext16.wav", extensible=True),
            "extensible float": write_wav(w / "extfloat.wav", tag=3, bits=32, extensible=True),
            "RF64": write_wav(w / "rf64.wav", rf64=True),
            "RF64 whose data chunk gives its size too": write_wav(w / "rf64-both.wav", rf64=True, data_size=19200),
            "RF64 24-bit extensible after a LIST chunk": write_wav(w / "rf64-ext24.wav", rf64=True, bits=24,
                                                                   extensible=True, list_first=True),
            "70 empty chunks before its data": write_wav(w / "chunks70.wav", empty_chunks=70),
            "3000 empty chunks before its data": write_wav(w / "chunks3000.wav", empty_chunks=3000),
            "its format and data past a LIST chunk of 200 kB": write_wav(w / "list200k.wav", list_bytes=200000),
            "RF64, its format and data past a LIST chunk of 200 kB": write_wav(w / "rf64-list200k.wav", rf64=True,
                                                                                list_bytes=200001),
            "a RIFF size past its end": write_wav(w / "riff-size-over.wav", riff_size=0xFFFFFFFF),
        }
        (w / "a-directory.wav").mkdir()
        (w / "text.wav").write_text("not a sound at all, only words\n")
        (w / "empty.wav").write_bytes(b"")
        os.mkfifo(w / "fifo.wav")
        write_wav(w / "pcm12.wav", bits=12)
        write_wav(w / "float64.wav", tag=3, bits=64)
        write_wav(w / "adpcm.wav", tag=2, bits=4)
        write_wav(w / "data-first.wav", data_first=True)
        write_wav(w / "no-frames.wav", frames=0)
        (w / "cut-in-format.wav").write_bytes((w / "stereo16.wav").read_bytes()[:30])
        (w / "cut-before-a-frame.wav").write_bytes((w / "stereo16.wav").read_bytes()[:46])  # 2 of a frame's 4 bytes
        write_wav(w / "cut-short.wav", keep=44 + 1000)
        write_wav(w / "streamed.wav", data_size=0xFFFFFFFF)  # as a writer that could not go back leaves it
        write_wav(w / "riff-size-0.wav", riff_size=0)
        write_wav(w / "riff-size-short.wav", riff_size=4 + 24, list_first=True)  # ends before the format
        write_wav(w / "rf64-no-ds64.wav", rf64=True, ds64=False)
        write_wav(w / "rf64-ds64-late.wav", rf64=True, junk_first=True)
        write_wav(w / "rf64-no-audio.wav", rf64=True, ds64_sizes=(None, 0))
        write_wav(w / "rf64-audio-over.wav", rf64=True, ds64_sizes=(None, 19200 + 4))
        write_wav(w / "rf64-size-over.wav", rf64=True, ds64_sizes=(19272 + 4, None))
        write_wav(w / "rf64-size-0.wav", rf64=True, ds64_sizes=(0, None))
        write_wav(w / "rf64-cut-short.wav", rf64=True, keep=80 + 1000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(self.root / "out", ignore_errors=True)

    def demo(self, args, keep_out=False, **env):
        (self.root / "setup-reached").unlink(missing_ok=True)
        if not keep_out:
            shutil.rmtree(self.root / "out", ignore_errors=True)
        started = time.monotonic()
        done = subprocess.run(["bash", str(self.root / "scripts/demo")] + args, cwd=self.caller, capture_output=True,
                              text=True, timeout=30, env=dict(os.environ, **env), stdin=subprocess.DEVNULL)
        return done, time.monotonic() - started

    def e2e_run(self, args):
        out = self.scratch / "e2e-out"
        done = subprocess.run([sys.executable, str(ROOT / "tests/e2e/e2e_run.py"), "--host-tool", "/nonexistent",
                               "--out", str(out)] + args, cwd=self.caller, capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        self.assertFalse(out.exists(), "the run touched --out before its options were checked")
        return done

    def test_bad_values(self):
        cases = [
            # options, what the failed line says
            (["--seconds", "0"], "--seconds takes a number of seconds, at least 1 (not '0')"),
            (["--seconds", "0.9"], "--seconds takes a number of seconds, at least 1"),
            (["--seconds", "-5"], "--seconds takes a number of seconds, at least 1"),
            (["--seconds", "five"], "--seconds takes a number of seconds, at least 1"),
            (["--seconds", ""], "--seconds takes a number of seconds, at least 1"),
            (["--rate", "abc"], "--rate takes a whole number of Hz from 8000 to 384000 (not 'abc')"),
            (["--rate", "7999"], "--rate takes a whole number of Hz from 8000 to 384000"),
            (["--rate", "384001"], "--rate takes a whole number of Hz from 8000 to 384000"),
            (["--rate", "44100.5"], "--rate takes a whole number of Hz from 8000 to 384000"),
            (["--instances", "0"], "--instances takes a whole number from 1 to 8, the host's limit (not '0')"),
            (["--instances", "9"], "--instances takes a whole number from 1 to 8, the host's limit"),
            (["--instances", "50"], "--instances takes a whole number from 1 to 8, the host's limit"),
            (["--instances", "two"], "--instances takes a whole number from 1 to 8, the host's limit"),
            (["--wav", "a-directory.wav"], "a-directory.wav is a directory"),
            (["--wav", "missing.wav"], "there is no missing.wav"),
            (["--wav", "fifo.wav"], "fifo.wav is not a regular file"),
            (["--wav", "text.wav"], "text.wav is not a WAV file"),
            (["--wav", "empty.wav"], "empty.wav is not a WAV file"),
            (["--wav", "cut-in-format.wav"], "cut-in-format.wav has a format chunk too short to read"),
            (["--wav", "cut-before-a-frame.wav"], "cut-before-a-frame.wav holds no audio"),
            (["--wav", "no-frames.wav"], "no-frames.wav holds no audio"),
            (["--wav", "data-first.wav"], "data-first.wav has no format chunk before its audio"),
            (["--wav", "pcm12.wav"], "pcm12.wav holds 12-bit PCM; the run plays PCM of 8, 16, 24 or 32 bits"),
            (["--wav", "float64.wav"], "float64.wav holds 64-bit float; the run plays PCM of 8, 16, 24 or 32 bits"),
            (["--wav", "adpcm.wav"], "adpcm.wav is neither PCM nor float (format 2)"),
            (["--wav", "cut-short.wav"],
             "cut-short.wav gives 19200 bytes of audio in its data chunk, more than the 1000 it holds"),
            (["--wav", "streamed.wav"],
             "streamed.wav gives 4294967295 bytes of audio in its data chunk, more than the 19200 it holds"),
            (["--wav", "riff-size-0.wav"],
             "riff-size-0.wav holds no audio (no data chunk within the 8 bytes its header gives)"),
            (["--wav", "riff-size-short.wav"], "riff-size-short.wav holds no audio (no data chunk within the 36 bytes"),
            (["--wav", "rf64-no-ds64.wav"], "rf64-no-ds64.wav is an RF64 file without its ds64 chunk of sizes"),
            (["--wav", "rf64-ds64-late.wav"], "rf64-ds64-late.wav is an RF64 file without its ds64 chunk of sizes"),
            (["--wav", "rf64-no-audio.wav"], "rf64-no-audio.wav holds no audio (its ds64 chunk gives 0 bytes of it)"),
            (["--wav", "rf64-audio-over.wav"],
             "rf64-audio-over.wav gives 19204 bytes of audio in its ds64 chunk, more than the 19200 it holds"),
            (["--wav", "rf64-size-over.wav"],
             "rf64-size-over.wav gives its size as 19284 bytes in its ds64 chunk, not 19280"),
            (["--wav", "rf64-size-0.wav"], "rf64-size-0.wav gives its size as 8 bytes in its ds64 chunk, not 19280"),
            (["--wav", "rf64-cut-short.wav"],
             "rf64-cut-short.wav gives its size as 19280 bytes in its ds64 chunk, not 1080"),
            (["--code", "123456"], "--code needs --base-url"),
            (["--code", "12", "--base-url", "http://127.0.0.1:9"], "--code takes six digits (not '12')"),
            (["--base-url", "http://127.0.0.1:9"], "--base-url needs --code"),
            (["--base-url", "ftp://zov.example", "--code", "123456"], "--base-url takes an http or https URL"),
            (["--base-url", "zov.example", "--code", "123456"], "--base-url takes an http or https URL"),
            (["--base-url", "http://", "--code", "123456"], "--base-url takes an http or https URL"),
            (["--base-url", "https://zov .example", "--code", "123456"], "--base-url takes an http or https URL"),
        ]
        cases += [(["--base-url", url, "--code", "123456"], url_refused(url, why)) for url, why in BAD_URLS]
        if os.geteuid() != 0:  # root reads any file
            locked = self.caller / "locked.wav"
            shutil.copy(self.wavs["16-bit stereo"], locked)
            locked.chmod(0)
            cases.append((["--wav", "locked.wav"], "cannot read locked.wav"))
        for args, says in cases:
            with self.subTest(args=args):
                done, took = self.demo(args)
                lines = done.stdout.splitlines()
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(lines), 1, done.stdout)
                self.assertTrue(lines[0].startswith("failed: " + args[0]) or lines[0].startswith("failed: --"), lines)
                self.assertIn(says, lines[0])
                self.assertLess(took, WITHIN)
                self.assertFalse((self.root / "setup-reached").exists(), "set-up ran")
                self.assertFalse((self.root / "out").exists(), "out/ was touched")
                # The end-to-end run checks the same options the same way.
                run = self.e2e_run(args)
                self.assertEqual((run.returncode, run.stdout), (1, done.stdout))

    def test_the_judge_reads_what_the_check_takes(self):
        # The run's judge reads the played file itself: every file the check takes, and none of those
        # the check refuses for their layout or sizes.
        for name, path in self.wavs.items():
            with self.subTest(name):
                audio, rate = audio_match.read_sent(path)
                rate_written = {"mono8.wav": 8000, "pcm32.wav": 96000}.get(path.name, 48000)
                self.assertEqual((audio.shape, rate), ((4800, 2), rate_written))
        for name in ("cut-short", "streamed", "riff-size-0", "riff-size-short", "rf64-no-ds64", "rf64-ds64-late",
                     "rf64-no-audio", "rf64-audio-over", "rf64-size-over", "rf64-size-0", "rf64-cut-short",
                     "data-first", "no-frames", "pcm12", "adpcm"):
            with self.subTest(name):
                with self.assertRaises(audio_match.Unreadable):
                    audio_match.read_sent(self.caller / f"{name}.wav")

    def test_unknown_options_show_the_usage(self):
        for args in (["--bogus", "1"], ["--seconds"], ["--instances", "2", "--rate"]):
            with self.subTest(args=args):
                done, took = self.demo(args)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith("usage: scripts/demo "), done.stderr)
                self.assertIn("1 to 8", done.stderr)  # the host's limit
                self.assertLess(took, WITHIN)
                self.assertFalse((self.root / "setup-reached").exists(), "set-up ran")

    def test_good_values(self):
        cases = [
            [],
            ["--seconds", "1"],
            ["--seconds", "3600"],
            ["--seconds", "2.5"],
            ["--rate", "8000"],
            ["--rate", "44100"],
            ["--rate", "384000"],
            ["--instances", "1"],
            ["--instances", "8"],
            ["--base-url", "https://zov.example", "--code", "012345"],
            ["--base-url", "HTTP://127.0.0.1:8080/zov/", "--code", "999999", "--seconds", "10"],
            ["--base-url", "http://[::1]:8080/zov", "--code", "123456"],
            ["--base-url", "https://[2001:db8::7]", "--code", "123456"],
            ["--base-url", "http://[::ffff:127.0.0.1]:9/", "--code", "123456"],
            ["--base-url", "http://[1:2:3:4:5:6:7:8]", "--code", "123456"],
            ["--base-url", "http://[fe80::1%25eth0]:8080", "--code", "123456"],
            ["--base-url", "http://[::]", "--code", "123456"],
            ["--base-url", "HTTP://x:65535", "--code", "123456"],
            ["--base-url", "http://x:1?a=b", "--code", "123456"],
            ["--base-url", "http://localhost:08080#top", "--code", "123456"],
            ["--base-url", "https://zov-1.example.:443/", "--code", "123456"],
            ["--wav", str(self.wavs["16-bit stereo"])],  # absolute
        ] + [["--wav", path.name] for path in self.wavs.values()]  # relative to the caller's directory
        for args in cases:
            with self.subTest(args=args):
                done, took = self.demo(args, ZOV_DEMO_CHECK_ONLY="1")
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                self.assertLess(took, WITHIN)
                self.assertFalse((self.root / "setup-reached").exists(), "set-up ran")

    def test_a_good_run_empties_out_before_set_up(self):
        out = self.root / "out"
        (out / "snapshots").mkdir(parents=True)
        for name in ("report.txt", "host.json", "receiver-1.wav", "snapshots/window-1-01-opened.png", "build.log"):
            (out / name).write_text("from an earlier run")
        done, _ = self.demo(["--seconds", "2", "--wav", "stereo16.wav"], keep_out=True)
        self.assertTrue((self.root / "setup-reached").exists(), done.stdout)
        self.assertEqual(done.stdout.splitlines()[-1], f"failed: setting up the machine's packages (log: {out}/setup.log)")
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["setup.log"])

    def test_a_wav_in_out_is_refused_before_out_is_emptied(self):
        out = self.root / "out"
        out.mkdir()
        played = shutil.copy(self.wavs["16-bit stereo"], out / "receiver-1.wav")
        done, took = self.demo(["--wav", str(played)], keep_out=True)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stdout.startswith("failed: --wav takes a file outside out/"), done.stdout)
        self.assertTrue(pathlib.Path(played).exists())
        self.assertFalse((self.root / "setup-reached").exists(), "set-up ran")


if __name__ == "__main__":
    unittest.main(verbosity=2)
