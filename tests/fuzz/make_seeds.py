#!/usr/bin/env python3
"""Writes first seed inputs for the reader and arithmetic fuzz targets from
the key-file fixtures, into corpus/<target>/ beside this script (or under
the folder given). The kept corpora were made with it and then minimised
with libFuzzer's -merge=1 together with what the fuzzers found; rerun it
only to start a corpus afresh."""
import base64
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(here, "..", "fixtures", "keyfiles")
out_root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
PASSPHRASE = open(os.path.join(fixtures, "passphrase.txt"), "rb").read()


def fixture(name):
    with open(os.path.join(fixtures, name), "rb") as f:
        return f.read()


def numbers(name):
    values = {}
    for line in fixture(name).decode().splitlines():
        key, _, value = line.partition("=")
        if value.startswith("0x"):
            values[key] = int(value, 16)
    return values


def u32(v):
    return struct.pack(">I", v)


def string(b):
    return u32(len(b)) + b


def mpint(v):
    return string(v.to_bytes((v.bit_length() + 8) // 8, "big"))


def ssh1_int(v):
    return struct.pack(">H", v.bit_length()) + v.to_bytes((v.bit_length() + 7) // 8, "big")


def magnitude(v):
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return struct.pack(">H", len(b)) + b


def with_passphrase(passphrase, data):
    return bytes([len(passphrase)]) + passphrase + data


def public_blob(name):
    return base64.b64decode(fixture(name).split()[1])


seeds = {"ppk_reader": {}, "ssh1_key_reader": {}, "base64": {}, "wire": {}, "key_algorithms": {}, "bignum": {}}

# Version 3 at small Argon2 parameters only, so a run is not all Argon2 (the
# reader's caps bound what a mutation can ask for).
for name in ["rsa1024.ppk", "dsa1024.ppk", "rsa1024-enc.ppk", "dsa1024-enc.ppk", "rsa2048-v3.ppk",
             "dsa1024-v3.ppk", "dsa1024-v3-argon2id.ppk", "dsa1024-v3-argon2d.ppk"]:
    seeds["ppk_reader"][name] = with_passphrase(PASSPHRASE, fixture(name))
seeds["ppk_reader"]["rsa1024-enc-empty"] = with_passphrase(b"", fixture("rsa1024-enc.ppk"))
seeds["ppk_reader"]["dsa1024-v3-argon2i-empty"] = with_passphrase(b"", fixture("dsa1024-v3-argon2i.ppk"))
# CR LF line ends read like LF ones.
v2 = fixture("rsa1024.ppk").decode()
seeds["ppk_reader"]["rsa1024-crlf"] = with_passphrase(b"", v2.replace("\n", "\r\n").encode())

for name in ["ssh1-1024.key", "ssh1-1024-enc.key"]:
    seeds["ssh1_key_reader"][name] = with_passphrase(PASSPHRASE, fixture(name))
seeds["ssh1_key_reader"]["enc-wrong"] = with_passphrase(b"wrong", fixture("ssh1-1024-enc.key"))

ppk_lines = fixture("rsa1024.ppk").decode().splitlines()
seeds["base64"]["ppk-line"] = ppk_lines[4].encode()
seeds["base64"]["padding"] = b"TWFuTWE=TQ==////T=Q==QQQTQ=A"

rsa_blob, dss_blob = public_blob("rsa1024.pub"), public_blob("dsa1024.pub")
seeds["wire"]["rsa-blob"] = bytes([3, 1, 3, 3]) + rsa_blob
seeds["wire"]["dss-blob"] = bytes([5, 0, 2, 2, 2, 2]) + dss_blob
r = numbers("ssh1-1024.txt")
seeds["wire"]["ssh1"] = bytes([3, 4, 4, 4]) + u32(r["public_modulus"].bit_length()) [2:] + \
    ssh1_int(r["public_exponent"]) + ssh1_int(r["public_modulus"])

rsa, dss = numbers("rsa1024.txt"), numbers("dsa1024.txt")
# kKeyAlgorithms order: selector bit 0 picks the table, bit 1 the agent fields.
for sel in (0, 1):
    seeds["key_algorithms"]["blob-%d-rsa" % sel] = bytes([sel]) + rsa_blob
    seeds["key_algorithms"]["blob-%d-dss" % sel] = bytes([sel]) + dss_blob
    seeds["key_algorithms"]["fields-%d-rsa" % sel] = bytes([2 | sel]) + b"".join(
        mpint(rsa[k]) for k in ["public_modulus", "public_exponent", "private_exponent",
                                "private_inverse_q_mod_p", "private_p", "private_q"])
    seeds["key_algorithms"]["fields-%d-dss" % sel] = bytes([2 | sel]) + b"".join(
        mpint(dss[k]) for k in ["p", "q", "g", "public_y", "private_x"])

for name, blob, txt in [("rsa", rsa_blob, "rsa1024.ppk"), ("dss", dss_blob, "dsa1024.ppk")]:
    lines = fixture(txt).decode().splitlines()
    at = [i for i, l in enumerate(lines) if l.startswith("Private-Lines: ")][0]
    private = base64.b64decode("".join(lines[at + 1:at + 1 + int(lines[at].split()[1])]))
    for sel in (0, 1):
        seeds["key_algorithms"]["create-%d-%s" % (sel, name)] = bytes([4 | sel]) + struct.pack(">H", len(blob)) + \
            blob + private

n, p, q, d = rsa["public_modulus"], rsa["private_p"], rsa["private_q"], rsa["private_exponent"]
seeds["bignum"]["product"] = bytes([0]) + magnitude(p) + magnitude(q) + magnitude(n)
big = int.from_bytes(fixture("rsa4096.ppk")[:600], "big")
seeds["bignum"]["karatsuba"] = bytes([0x80]) + magnitude(big) + magnitude(big // 3) + magnitude(1)
seeds["bignum"]["divide"] = bytes([1]) + magnitude(n * n + 12345) + magnitude(p)
seeds["bignum"]["divide-shift"] = bytes([1]) + magnitude(big) + magnitude(q >> 5)
seeds["bignum"]["mulmod"] = bytes([2]) + magnitude(d) + magnitude(q) + magnitude(n)
seeds["bignum"]["powmod-odd"] = bytes([3]) + magnitude(d) + magnitude(n) + magnitude(0x8f)
seeds["bignum"]["powmod-even"] = bytes([3]) + magnitude(d) + magnitude(n - 1) + magnitude(0xff)
seeds["bignum"]["powmod-small"] = bytes([3]) + magnitude(d % (1 << 128)) + magnitude(dss["q"]) + magnitude(d % (1 << 64))
seeds["bignum"]["inverse"] = bytes([4]) + magnitude(dss["q"] - 2) + magnitude(dss["q"])
seeds["bignum"]["inverse-none"] = bytes([4]) + magnitude(6) + magnitude(1 << 100)

for target, files in seeds.items():
    folder = os.path.join(out_root, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
