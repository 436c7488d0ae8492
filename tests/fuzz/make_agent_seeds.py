#!/usr/bin/env python3
"""Writes seed inputs for fuzz_answer_request into the given folder: runs of
chunks (uint16 size, then the bytes answered in a block of that size) that
reach every message type, with a small but consistent RSA key."""
import os
import struct
import sys

P, Q, E = 61, 53, 17
N, D, IQMP = P * Q, 2753, 38  # 2753 * 17 = 1 mod 60 and mod 52; 38 * 53 = 1 mod 61


def u32(v):
    return struct.pack(">I", v)


def string(b):
    return u32(len(b)) + b


def mpint(v):
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")
    return string(b)


def ssh1_int(v):
    return struct.pack(">H", v.bit_length()) + v.to_bytes((v.bit_length() + 7) // 8, "big")


def frame(kind, body):
    return u32(len(body) + 1) + bytes([kind]) + body


def chunk(request, room=0):
    data = request + bytes(room)
    return struct.pack(">H", len(data)) + data


ssh1_public = u32(N.bit_length()) + ssh1_int(E) + ssh1_int(N)
ssh1_add = frame(7, u32(N.bit_length()) + ssh1_int(N) + ssh1_int(E) + ssh1_int(D) + ssh1_int(IQMP) +
                 ssh1_int(P) + ssh1_int(Q) + string(b"ssh1 key"))
challenge = frame(3, ssh1_public + ssh1_int(1234) + bytes(range(16)) + u32(1))
rsa_blob = string(b"ssh-rsa") + mpint(E) + mpint(N)
ssh2_add = frame(17, string(b"ssh-rsa") + mpint(N) + mpint(E) + mpint(D) + mpint(IQMP) + mpint(P) + mpint(Q) +
                 string(b"ssh2 key"))

seeds = {
    "lists": chunk(frame(11, b"")) + chunk(frame(1, b"")),
    "ssh1": chunk(ssh1_add) + chunk(frame(1, b""), 64) + chunk(challenge, 8) + chunk(frame(8, ssh1_public)) +
            chunk(frame(9, b"")),
    "ssh2": chunk(ssh2_add) + chunk(frame(11, b""), 64) + chunk(frame(13, string(rsa_blob) + string(b"data") + u32(2))) +
            chunk(frame(18, string(rsa_blob))) + chunk(frame(19, b"")),
    "dss-name": chunk(frame(17, string(b"ssh-dss") + mpint(23) + mpint(11) + mpint(4) + mpint(8) + mpint(3) +
                            string(b"c"))),
}
os.makedirs(sys.argv[1], exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
