#!/usr/bin/env python3
"""Benchmarks of the Windows agent channel under Wine (medians printed, no
assertions on time): the WM_COPYDATA round trip of a list and of an RSA-2048
signature through kphost.exe and Keyferry.dll; the same list request with
the information balloon on (so the requesting program is looked up) while
another process holds many events; and the requesting-program lookup on its
own against reading every entry's type.

    channel_bench.py BIN_DIR WORK_DIR FIXTURES_DIR

Needs DISPLAY and WINEPREFIX set up (scripts/test-windows --bench does both)."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from channel_test import CONFIG, DATABASE, SUCCESS, AgentRequest, FixtureKey  # noqa: E402
from winetest import KpHost, check, check_equal, read_ready  # noqa: E402

EVENT_COUNTS = (0, 4000, 16000)


def bench(bin_dir, *args):
    result = subprocess.run(["wine", os.path.join(bin_dir, args[0])] + [str(a) for a in args[1:]],
                            capture_output=True, timeout=600)
    out = result.stdout.decode("latin-1").replace("\r\n", "\n").rstrip("\n")
    check(result.returncode == 0, "%s failed: %s" % (args[0], result.stderr.decode("latin-1")))
    return out


def start_host(bin_dir, work_dir, name, config, key):
    h = KpHost(bin_dir, os.path.join(work_dir, name), config_text=config, database_text=DATABASE)
    check_equal(h.state(), ("open", 1), "host state")
    code, out, err = AgentRequest(bin_dir)("raw", key.add_request.hex())
    check(code == 0 and out[1].split()[1] == SUCCESS, "adding the key: %r %s" % (out, err))
    return h


def main():
    bin_dir, work_dir, fixtures = (os.path.abspath(a) for a in sys.argv[1:4])
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    key = FixtureKey(fixtures, "rsa2048", work_dir)

    print("WM_COPYDATA round trip, balloons off, one RSA-2048 key:")
    h = start_host(bin_dir, work_dir, "plain", CONFIG, key)
    print("  " + bench(bin_dir, "channel_bench.exe", 400, "list"))
    print("  " + bench(bin_dir, "channel_bench.exe", 100, "sign", 1))
    h.quit()

    print("list request with the information balloon on, another process holding N events:")
    h = start_host(bin_dir, work_dir, "balloon_info", "Keyferry_BalloonReq=0\nKeyferry_BalloonInfo=1\n", key)
    for count in EVENT_COUNTS:
        holder = subprocess.Popen(["wine", os.path.join(bin_dir, "handle_holder.exe"), "--events", str(count)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            check("ready" in read_ready(holder.stdout), "handle_holder did not start")
            print("  N=%-6d %s" % (count, bench(bin_dir, "channel_bench.exe", 40, "list")))
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
    h.quit()

    print("requesting-program lookup alone (ms):")
    for line in bench(bin_dir, "requesting_program_bench.exe", 11, 0, 2000, 8000).splitlines():
        print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
