#!/usr/bin/env python3
"""Tables for scripts/bench (markdown).

    report.py COMPARE_BENCH.json [NO_IFMA.json [PLAIN.json]]
        medians of compare_bench's repetitions; keyferry against openssl
        per "Family/size" (and against OpenSSL with AVX-512 IFMA masked,
        from the second run, and with every optional code path masked,
        its plain x86-64 code, from the third), the method-limit ratio of
        BignumPowMod, the key-file figures.
    report.py --native-wine NATIVE.txt WINE.txt
        arith_timing lines (name, median ns, calls) of both builds; the
        median of each case over the runs, and the ratio Wine / native.
    report.py --goals COMPARE_BENCH.json NATIVE.txt WINE.txt SOCKET.json [NO_IFMA.json]
        the performance goals, each with its measured ratio, met or missed.
    report.py --argon2 NATIVE.txt WINE.txt
        argon2_timing lines (name, median ms) of both builds: Argon2id at
        puttygen's defaults against libargon2 and native against Wine, the
        time to open a default version 3 file, and the two goals.
"""
import json
import statistics
import sys


def compare_medians(data):
    """Median microseconds and the median entry, per benchmark name."""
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
    return medians, counters


def method_limit(medians, counters, bits=1024, family="PowModSecret"):
    """(multiply-accumulates, ns per one in the reference loop, limit us,
    measured us) of the exponentiation of that size (PowModSecret: the
    windowed constant-time method; PowMod: square and multiply), or None."""
    name = "%s/%d/keyferry" % (family, bits)
    pm = counters.get(name)
    ref = counters.get("MacReference/1024")
    if not (pm and ref and "macs" in pm and "ns_per_mac" in ref):
        return None
    macs = pm["macs"]
    ns_per_mac = ref["ns_per_mac"] * 1e9 if ref["ns_per_mac"] < 1e-3 else ref["ns_per_mac"]
    return macs, ns_per_mac, macs * ns_per_mac / 1000.0, medians[name]


def no_ifma_medians(path):
    """OpenSSL's medians from a run with some of its code masked, or {}."""
    if not path:
        return {}
    with open(path) as f:
        return compare_medians(json.load(f))[0]


def compare(path, no_ifma_path=None, plain_path=None):
    with open(path) as f:
        data = json.load(f)
    medians, counters = compare_medians(data)
    masked = no_ifma_medians(no_ifma_path)
    plain = no_ifma_medians(plain_path)
    print("## In process (native build, medians of %s interleaved repetitions)" %
          data["benchmarks"][0].get("repetitions", "?"))
    print()
    head = "| operation | keyferry (us) | OpenSSL (us) | ratio | keyferry allocations per call |"
    rule = "|---|---:|---:|---:|---:|"
    if masked:
        print("OpenSSL's three code paths on this CPU: its default (AVX-512 IFMA for 1024-bit exponentiations,"
              " RSA-2048's halves), the same with IFMA masked (OPENSSL_ia32cap=:~0x200000, the 64-bit code it"
              " runs on CPUs without IFMA: MULX/ADX and AVX2)%s." %
              (", and every optional path masked (OPENSSL_ia32cap=:0, its plain x86-64 assembly)" if plain else ""))
        print()
        head += " OpenSSL, no IFMA (us) | ratio |"
        rule += "---:|---:|"
        if plain:
            head += " OpenSSL, plain x86-64 (us) | ratio |"
            rule += "---:|---:|"
    print(head)
    print(rule)
    for name in sorted(medians):
        if not name.endswith("/keyferry"):
            continue
        base = name[: -len("/keyferry")]
        other = medians.get(base + "/openssl")
        allocs = counters[name].get("allocs")
        if other:
            row = "| %s | %.1f | %.1f | %.2fx | %s |" % (base, medians[name], other, medians[name] / other,
                                                       "%.0f" % allocs if allocs is not None else "")
            for extra in (masked, plain) if plain else (masked,) if masked else ():
                m = extra.get(base + "/openssl")
                row += " %.1f | %.2fx |" % (m, medians[name] / m) if m else " | |"
            print(row)
    print()
    # BignumPowModSecret runs on 64-bit limbs natively: its count of 32-bit
    # word products no longer measures it.
    methods = (("PowMod", "BignumPowMod (square and multiply, public exponents)"),)
    for family, label in methods:
        for bits in (1024, 2048):
            limit = method_limit(medians, counters, bits, family)
            if limit:
                macs, ns_per_mac, limit_us, actual = limit
                print("Method limit, %d-bit %s: %.0f multiply-accumulates x %.3f ns (reference loop) ="
                      " %.1f us; measured %.1f us: %.2fx the limit." %
                      (bits, label, macs, ns_per_mac, limit_us, actual, actual / limit_us))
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
            if len(parts) in (2, 3):  # name, median[, calls]
                samples.setdefault(parts[0], []).append(float(parts[1]))
    return {k: statistics.median(v) for k, v in samples.items()}


# Multiply-accumulates of the 32-word kernels timed by arith_timing.
KERNEL_MACS = {
    "Words/multiply/32": 32 * 32,
    "Words/square/32": 32 * 33 // 2,
    "Words/low-half/32": 32 * 33 // 2,
    "Words/montgomery-reduce/32": 32 * 32,  # rows a word at a time
}


def kernels(native, wine):
    print("Per multiply-accumulate, the kernels of a 1024-bit BignumPowMod against the reference loop of the same"
          " build (bench/arith_timing; a square and a low half count n (n + 1) / 2, a reduction n n, its rows"
          " a word at a time):")
    print()
    print("| kernel, 32 words | native (ns) | native / reference | i686 under Wine (ns) | Wine / reference |")
    print("|---|---:|---:|---:|---:|")
    ref_n, ref_w = native.get("MacReference/1024", 0) / 1024, wine.get("MacReference/1024", 0) / 1024
    for name, macs in KERNEL_MACS.items():
        if name in native and name in wine and ref_n and ref_w:
            n, w = native[name] / macs, wine[name] / macs
            print("| %s | %.3f | %.2fx | %.3f | %.2fx |" % (name.split("/")[1], n, n / ref_n, w, w / ref_w))
    print()


def native_wine(native_path, wine_path):
    native, wine = read_timing(native_path), read_timing(wine_path)
    print("## i686 build under Wine against the native build (bench/arith_timing, medians)")
    print()
    print("| operation | native x86-64 (us) | i686 under Wine (us) | ratio |")
    print("|---|---:|---:|---:|")
    for name in native:
        if name in wine and name not in KERNEL_MACS:
            print("| %s | %.2f | %.2f | %.2fx |" % (name, native[name] / 1000, wine[name] / 1000, wine[name] / native[name]))
    print()
    kernels(native, wine)


def goal_rows(rows):
    """(label, measured ratio or None, bound) as a table of goals."""
    print("| goal | bound | measured | |")
    print("|---|---:|---:|---|")
    for label, value, bound in rows:
        if value is None:
            print("| %s | <= %.1fx | not run | |" % (label, bound))
        else:
            print("| %s | <= %.1fx | %.2fx | %s |" % (label, bound, value, "met" if value <= bound else "missed"))
    print()


def goals(compare_path, native_path, wine_path, socket_path, no_ifma_path=None):
    with open(compare_path) as f:
        medians, counters = compare_medians(json.load(f))
    masked = no_ifma_medians(no_ifma_path)
    native, wine = read_timing(native_path), read_timing(wine_path)
    with open(socket_path) as f:
        socket = json.load(f)

    def through_socket(label):
        values = socket.get(label)
        return values[0] / values[1] if values else None  # the medians

    def throughput(label):
        values = socket.get(label)
        return values[1] / values[0] if values else None  # theirs / ours: <= 1.0 is as many or more

    def against_no_ifma(name):
        a, b = medians.get(name + "/keyferry"), masked.get(name + "/openssl")
        return a / b if a and b else None

    def wine_ratio(name):
        return wine[name] / native[name] if name in wine and name in native else None

    rows = [
        ("socket, back to back: keyferry-agent / ssh-agent, RSA-2048 sign",
         through_socket("RSA-2048 sign (rsa-sha2-256)"), 1.5),
        ("socket, back to back: keyferry-agent / ssh-agent, RSA-4096 sign",
         through_socket("RSA-4096 sign (rsa-sha2-256)"), 1.5),
        ("socket, back to back: keyferry-agent / ssh-agent, DSA-1024 sign", through_socket("DSA-1024 sign"), 1.0),
        ("socket, back to back: keyferry-agent / ssh-agent, DSA-2048 sign", through_socket("DSA-2048 sign"), 1.0),
        ("in process: RSA-2048 signature / OpenSSL's without AVX-512 IFMA", against_no_ifma("RsaSign/2048"), 2.0),
        ("in process: RSA-4096 signature / OpenSSL's without AVX-512 IFMA", against_no_ifma("RsaSign/4096"), 2.0),
        ("i686 under Wine / native: RSA-2048 signature", wine_ratio("RsaSign/2048"), 2.5),
        ("i686 under Wine / native: ECDSA P-256 signature", wine_ratio("EcdsaSign/256"), 1.5),
        # With worker threads the goal is twice ssh-agent's signatures per second.
        ("16 clients at once, RSA-2048: ssh-agent's signatures per second / keyferry-agent's",
         throughput(CONCURRENT_LABEL), 0.5),
    ]
    print("## Goals")
    print()
    goal_rows(rows)


# socket_compare.py's label of the concurrent run: [keyferry, ssh-agent]
# signatures per second.
CONCURRENT_LABEL = "16 clients at once, RSA-2048 sign (signatures per second)"


def argon2(native_path, wine_path):
    native, wine = read_timing(native_path), read_timing(wine_path)
    ours, ref = "Argon2id/8192KiB/13passes/keyferry", "Argon2id/8192KiB/13passes/libargon2"
    opened = "AddKeyFile/rsa2048-v3-default"
    print("## Argon2id at puttygen's defaults (8192 KiB, 13 passes, 1 lane, 80-byte tag; bench/argon2_timing, medians)")
    print()
    print("| operation | native x86-64 (ms) | i686 under Wine (ms) | Wine / native |")
    print("|---|---:|---:|---:|")
    for name in (ours, ref, opened):
        if name in native:
            w = wine.get(name)
            print("| %s | %.1f | %s | %s |" % (name, native[name], "%.1f" % w if w else "-",
                                             "%.2fx" % (w / native[name]) if w else "-"))
    print()
    rows = [("Argon2id: Keyferry / libargon2, native", native[ours] / native[ref] if ref in native else None, 1.3),
            ("Argon2id: i686 under Wine / native", wine[ours] / native[ours] if ours in wine else None, 1.5)]
    goal_rows(rows)


if __name__ == "__main__":
    if sys.argv[1] == "--argon2":
        argon2(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "--goals":
        goals(*sys.argv[2:7])
    elif sys.argv[1] == "--native-wine":
        native_wine(sys.argv[2], sys.argv[3])
    else:
        compare(*sys.argv[1:4])
