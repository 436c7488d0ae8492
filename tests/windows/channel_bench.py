#!/usr/bin/env python3
"""Benchmarks of the Windows agent channel under Wine, printed as markdown
tables of medians (no assertions on time): the WM_COPYDATA round trip of a
list and of an RSA-2048 signature through kphost.exe and Keyferry.dll with
both balloon settings off and with the information balloon on (which looks
up the requesting program in the system's handle table); the same requests
with the information balloon on while another process holds 1,000, 10,000
and 50,000 handles (events); and the requesting-program lookup on its own
against reading every entry's type.

    channel_bench.py BIN_DIR WORK_DIR FIXTURES_DIR [--quick]

Needs DISPLAY and WINEPREFIX set up (scripts/test-windows --bench and
scripts/bench do both)."""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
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

    print("Requesting-program lookup alone (bench/windows/requesting_program_bench.exe, medians):")
    print()
    print("```")
    for line in bench(bin_dir, "requesting_program_bench.exe", 5 if quick else 11, 0, *HANDLE_COUNTS).splitlines():
        print(line)
    print("```")
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
