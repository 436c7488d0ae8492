#!/usr/bin/env python3
"""Tables for scripts/bench (markdown).

    report.py COMPARE_BENCH.json
        medians of compare_bench's repetitions; keyferry against openssl
        per "Family/size", the method-limit ratio, the key-file figures.
    report.py --native-wine NATIVE.txt WINE.txt
        arith_timing lines (name, median ns, calls) of both builds; the
        median of each case over the runs, and the ratio Wine / native.
"""
import json
import statistics
import sys


def compare(path):
    with open(path) as f:
        data = json.load(f)
    medians, counters = {}, {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        parts = name.split("/")
        if len(parts) > 1 and parts[-1].isdigit() and parts[-2] in ("keyferry", "openssl"):
            name = "/".join(parts[:-1])  # the argument repeated by Google Benchmark
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        medians[name] = b["real_time"] * scale  # microseconds
        counters[name] = b
    print("## In process (native build, medians of %s interleaved repetitions)" %
          data["benchmarks"][0].get("repetitions", "?"))
    print()
    print("| operation | keyferry (us) | OpenSSL (us) | ratio | keyferry allocations per call |")
    print("|---|---:|---:|---:|---:|")
    for name in sorted(medians):
        if not name.endswith("/keyferry"):
            continue
        base = name[: -len("/keyferry")]
        other = medians.get(base + "/openssl")
        allocs = counters[name].get("allocs")
        if other:
            print("| %s | %.1f | %.1f | %.2fx | %s |" % (base, medians[name], other, medians[name] / other,
                                                      "%.0f" % allocs if allocs is not None else ""))
    print()
    pm = counters.get("PowMod/1024/keyferry")
    ref = counters.get("MacReference/1024")
    if pm and ref and "macs" in pm and "ns_per_mac" in ref:
        macs = pm["macs"]
        ns_per_mac = ref["ns_per_mac"] * 1e9 if ref["ns_per_mac"] < 1e-3 else ref["ns_per_mac"]
        limit_us = macs * ns_per_mac / 1000.0
        actual = medians["PowMod/1024/keyferry"]
        print("Method limit, 1024-bit BignumPowMod: %.0f multiply-accumulates x %.3f ns (reference loop) ="
              " %.1f us; measured %.1f us: %.2fx the limit." % (macs, ns_per_mac, limit_us, actual, actual / limit_us))
        print()
    print("| key files | median |")
    print("|---|---:|")
    for name, label in (("LoadPpkKey/rsa4096-enc", "LoadPpkKey, encrypted RSA-4096 PPK (tests/fixtures)"),
                        ("AddKeyFile/100", "AddKeyFile of 100 RSA-2048 PPK files (four emptied-agent batches of 25)")):
        if name in medians:
            print("| %s | %.1f us |" % (label, medians[name]))
        else:
            print("| %s | not run |" % label)
    print()


def read_timing(path):
    samples = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                samples.setdefault(parts[0], []).append(float(parts[1]))
    return {k: statistics.median(v) for k, v in samples.items()}


def native_wine(native_path, wine_path):
    native, wine = read_timing(native_path), read_timing(wine_path)
    print("## i686 build under Wine against the native build (bench/arith_timing, medians)")
    print()
    print("| operation | native x86-64 (us) | i686 under Wine (us) | ratio |")
    print("|---|---:|---:|---:|")
    for name in native:
        if name in wine:
            print("| %s | %.2f | %.2f | %.2fx |" % (name, native[name] / 1000, wine[name] / 1000, wine[name] / native[name]))
    print()


if __name__ == "__main__":
    if sys.argv[1] == "--native-wine":
        native_wine(sys.argv[2], sys.argv[3])
    else:
        compare(sys.argv[1])
