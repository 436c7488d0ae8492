#!/usr/bin/env python3
"""Benchmarks of the Windows agent channel under Wine, printed as markdown
tables of medians (no assertions on time): the WM_COPYDATA round trip of a
list and of an RSA-2048 signature through kphost.exe and Keyferry.dll with
both balloon settings off and with the information balloon on (which looks
up the requesting program in the system's handle table); the same requests
with the information balloon on while another process holds 1,000, 10,000
and 50,000 handles (events); and the requesting-program lookup on its own
against reading every entry's type. And the Windows OpenSSH agent pipe:
the identity-list round trip on one open pipe connection against the
WM_COPYDATA round trip of the same host (goal: at most 0.6 times), and the
requesting-program lookup of a pipe client (goal: at most 1 ms). Last, a
burst of connections against the Cygwin/MSYS emulation
(cygwin_burst_bench.py; goal: none slower than 1 s), and keyferry-bridge's
round trip through the TCP bridge against --exec with agent-request.exe
--stdio (exec_bridge_bench.py).

    channel_bench.py BIN_DIR WORK_DIR FIXTURES_DIR [--quick]

Needs DISPLAY and WINEPREFIX set up (scripts/test-windows --bench and
scripts/bench do both)."""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from channel_test import CONFIG, DATABASE, SUCCESS, AgentRequest, FixtureKey  # noqa: E402
from winetest import KpHost, check, check_equal, read_ready  # noqa: E402

HANDLE_COUNTS = (1000, 10000, 50000)
INFO_CONFIG = "Keyferry_BalloonReq=0\nKeyferry_BalloonInfo=1\n"
LINE = re.compile(r"^(list|sign): median ([0-9.]+) ms, min ([0-9.]+) ms over ([0-9]+) rounds$")


def bench(bin_dir, *args):
    result = subprocess.run(["wine", os.path.join(bin_dir, args[0])] + [str(a) for a in args[1:]],
                            capture_output=True, timeout=600)
    out = result.stdout.decode("latin-1").replace("\r\n", "\n").rstrip("\n")
    check(result.returncode == 0, "%s failed: %s" % (args[0], result.stderr.decode("latin-1")))
    return out


def round_trip(bin_dir, rounds, *request):
    """Median milliseconds of channel_bench.exe's rounds of one request."""
    out = bench(bin_dir, "channel_bench.exe", rounds, *request)
    match = LINE.match(out)
    check(match is not None, "channel_bench.exe printed %r" % out)
    return float(match.group(2))


PIPE_NAME = "keyferry-bench-%d" % os.getpid()
PIPE_PATH = "\\\\.\\pipe\\" + PIPE_NAME
PIPE_CONFIG = "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\n" % PIPE_NAME
LOOKUP = re.compile(r"^pipe client lookup: median ([0-9.]+) ms")


def start_host(bin_dir, work_dir, name, config, key):
    h = KpHost(bin_dir, os.path.join(work_dir, name), config_text=config, database_text=DATABASE)
    check_equal(h.state(), ("open", 1), "host state")
    code, out, err = AgentRequest(bin_dir)("raw", key.add_request.hex())
    check(code == 0 and out[1].split()[1] == SUCCESS, "adding the key: %r %s" % (out, err))
    return h


class HandleHolder:
    """handle_holder.exe holding count events until closed."""

    def __init__(self, bin_dir, count):
        self.process = subprocess.Popen(["wine", os.path.join(bin_dir, "handle_holder.exe"), "--events", str(count)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        check("ready" in read_ready(self.process.stdout, timeout=300), "handle_holder did not start")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=120)


def main():
    quick = "--quick" in sys.argv
    bin_dir, work_dir, fixtures = (os.path.abspath(a) for a in sys.argv[1:4])
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    key = FixtureKey(fixtures, "rsa2048", work_dir)
    list_rounds, sign_rounds, held_rounds = (40, 10, 8) if quick else (400, 100, 40)

    pipe_times = {}
    for setting, config in (("off", CONFIG), ("info", INFO_CONFIG)):
        h = start_host(bin_dir, work_dir, "pipe_" + setting, config + PIPE_CONFIG, key)
        try:
            runs = {"copydata": [], "pipe": []}
            for _ in range(3):  # alternating runs; their mean
                runs["copydata"].append(round_trip(bin_dir, list_rounds, "list"))
                runs["pipe"].append(round_trip(bin_dir, "--pipe", PIPE_PATH, list_rounds, "list"))
            for channel, values in runs.items():
                pipe_times[(setting, channel)] = sum(values) / len(values)
        finally:
            h.quit()
    lookup_out = bench(bin_dir, "requesting_program_bench.exe", "--pipe", 31 if quick else 301)
    lookup = LOOKUP.match(lookup_out)
    check(lookup is not None, "requesting_program_bench.exe --pipe printed %r" % lookup_out)

    times = {}
    for setting, config in (("off", CONFIG), ("info", INFO_CONFIG)):
        h = start_host(bin_dir, work_dir, "balloons_" + setting, config, key)
        try:
            # Two alternating runs of each request; the median of the two medians.
            runs = {"list": [], "sign": []}
            for _ in range(2):
                runs["list"].append(round_trip(bin_dir, list_rounds, "list"))
                runs["sign"].append(round_trip(bin_dir, sign_rounds, "sign", 1))
            for request, values in runs.items():
                times[(setting, request, 0)] = sum(values) / len(values)
            if setting == "info":
                for count in HANDLE_COUNTS:
                    holder = HandleHolder(bin_dir, count)
                    try:
                        times[(setting, "list", count)] = round_trip(bin_dir, held_rounds, "list")
                        times[(setting, "sign", count)] = round_trip(bin_dir, max(held_rounds // 4, 5), "sign", 1)
                    finally:
                        holder.close()
        finally:
            h.quit()

    print("## Windows channel under Wine (WM_COPYDATA with agent-request's client code, medians)")
    print()
    print("kphost.exe with Keyferry.dll holding one RSA-2048 key; bench/windows/channel_bench.exe"
          " times the whole round trip (new mapping, WM_COPYDATA, reply read back).")
    print()
    print("| request | balloons off (ms) | information balloon on (ms) | ratio |")
    print("|---|---:|---:|---:|")
    for request, label in (("list", "identity list"), ("sign", "RSA-2048 signature")):
        off, on = times[("off", request, 0)], times[("info", request, 0)]
        print("| %s | %.3f | %.3f | %.2fx |" % (label, off, on, on / off))
    print()
    print("| handles held by another process | list, information balloon on (ms) | RSA-2048 signature,"
          " information balloon on (ms) |")
    print("|---|---:|---:|")
    print("| none | %.3f | %.3f |" % (times[("info", "list", 0)], times[("info", "sign", 0)]))
    for count in HANDLE_COUNTS:
        print("| {:,} | {:.3f} | {:.3f} |".format(count, times[("info", "list", count)], times[("info", "sign", count)]))
    print()

    print("## Windows OpenSSH agent pipe under Wine (medians)")
    print()
    print("The same kphost.exe serving both channels; bench/windows/channel_bench.exe times an identity-list"
          " round trip through WM_COPYDATA (new mapping each time) and on one open pipe connection"
          " (`--pipe`: a write, the reply read back).")
    print()
    print("| balloons | WM_COPYDATA (ms) | pipe (ms) | pipe / WM_COPYDATA | goal |")
    print("|---|---:|---:|---:|---|")
    for setting, label in (("off", "off"), ("info", "information balloon on")):
        copydata, pipe = pipe_times[(setting, "copydata")], pipe_times[(setting, "pipe")]
        ratio = pipe / copydata
        goal = ("<= 0.6x: %s" % ("met" if ratio <= 0.6 else "missed")) if setting == "off" else ""
        print("| %s | %.3f | %.3f | %.2fx | %s |" % (label, copydata, pipe, ratio, goal))
    print()
    lookup_ms = float(lookup.group(1))
    print("Requesting-program lookup of a pipe client (GetNamedPipeClientProcessId and the program path;"
          " requesting_program_bench.exe --pipe): %.3f ms, goal <= 1 ms: %s." % (lookup_ms,
                                                                              "met" if lookup_ms <= 1.0 else "missed"))
    print()

    print("Requesting-program lookup alone (bench/windows/requesting_program_bench.exe, medians):")
    print()
    print("```")
    for line in bench(bin_dir, "requesting_program_bench.exe", 5 if quick else 11, 0, *HANDLE_COUNTS).splitlines():
        print(line)
    print("```")
    print()
    sys.stdout.flush()
    # A burst of Cygwin connections, straight and through the bridge.
    bridge = os.path.join(ROOT, "build", "native", "bin", "keyferry-bridge")
    burst_args = [sys.executable, os.path.join(HERE, "cygwin_burst_bench.py"), bin_dir,
                  os.path.join(work_dir, "cygwin-burst"), "--bridge", bridge] + (["--quick"] if quick else [])
    check(subprocess.run(burst_args, timeout=900).returncode == 0, "cygwin_burst_bench.py failed")
    # The bridge's round trip, TCP against --exec with agent-request.exe --stdio.
    exec_args = [sys.executable, os.path.join(HERE, "exec_bridge_bench.py"), bin_dir,
                 os.path.join(work_dir, "exec-bridge"), bridge] + (["--quick"] if quick else [])
    check(subprocess.run(exec_args, timeout=900).returncode == 0, "exec_bridge_bench.py failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
