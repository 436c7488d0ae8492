#!/usr/bin/env python3
"""The Windows agent channel end to end under Wine: kphost.exe with
Keyferry.dll, driven with agent-request.exe as a PuTTY-family client would.
Keys reach the agent through the channel itself (add requests built here from
the committed PEM fixtures); public blobs are checked against ssh-keygen's and
signatures with OpenSSL. Run by tests/windows/run_windows_tests.py."""
import base64
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from winetest import HostContext, Suite, check, check_equal, windows_path  # noqa: E402
from keyferry_e2e import (SSH2_AGENT_SIGN_RESPONSE, SSH2_AGENTC_SIGN_REQUEST, Reader, frame, mpint,  # noqa: E402
                          string, u32)

# No balloons: every request goes through the notification step at once.
CONFIG = "Keyferry_BalloonReq=0\nKeyferry_BalloonInfo=0\n"
DATABASE = "master=secret\n"
FIXTURES = os.path.abspath(os.path.join(HERE, "..", "fixtures", "keys"))
FAILURE = "0000000105"
SUCCESS = "0000000106"
TIMEOUT = 60


def run(args, input=None, check_rc=True):
    result = subprocess.run(args, input=input, capture_output=True, timeout=TIMEOUT)
    if check_rc and result.returncode != 0:
        raise AssertionError("%s exited %d: %s" % (" ".join(args), result.returncode,
                                                   result.stderr.decode(errors="replace")))
    return result


# --- keys from the PEM fixtures --------------------------------------------------

def der_integers(der):
    """The INTEGERs of a DER SEQUENCE of INTEGERs (PKCS #1 and OpenSSL's DSA
    private key forms)."""
    def length_at(pos):
        first = der[pos]
        if first < 0x80:
            return first, pos + 1
        n = first & 0x7F
        return int.from_bytes(der[pos + 1:pos + 1 + n], "big"), pos + 1 + n

    check(der[0] == 0x30, "not a DER sequence")
    end_of_sequence, pos = length_at(1)
    numbers = []
    while pos < len(der):
        check(der[pos] == 0x02, "not an INTEGER at %d" % pos)
        length, pos = length_at(pos + 1)
        numbers.append(int.from_bytes(der[pos:pos + length], "big", signed=True))
        pos += length
    return numbers


class FixtureKey:
    """A PEM fixture: its numbers, its add request, its OpenSSH public blob."""

    def __init__(self, fixtures, name, workdir):
        self.name = name
        self.pem = os.path.join(fixtures, name + ".pem")
        self.algorithm = "ssh-rsa" if name.startswith("rsa") else "ssh-dss"
        # The traditional forms: PKCS #1 for RSA, OpenSSL's sequence for DSA.
        tool = ["rsa", "-traditional"] if self.algorithm == "ssh-rsa" else ["dsa"]
        der = run(["openssl"] + tool + ["-in", self.pem, "-outform", "DER"]).stdout
        numbers = der_integers(der)[1:]
        if self.algorithm == "ssh-rsa":
            n, e, d, p, q, _, _, iqmp = numbers
            fields = b"".join(mpint(v) for v in (n, e, d, iqmp, p, q))
        else:
            p, q, g, y, x = numbers
            fields = b"".join(mpint(v) for v in (p, q, g, y, x))
        self.comment = "%s fixture" % name
        self.add_request = frame(bytes([17]) + string(self.algorithm) + fields + string(self.comment))
        # The public key as OpenSSL writes it, for verifying; the blob as
        # ssh-keygen derives it, for the list.
        self.public_pem = os.path.join(workdir, name + ".pub.pem")
        run(["openssl", "pkey", "-in", self.pem, "-pubout", "-out", self.public_pem])
        private_copy = os.path.join(workdir, name + ".key")
        shutil.copyfile(self.pem, private_copy)
        os.chmod(private_copy, 0o600)
        line = run(["ssh-keygen", "-y", "-f", private_copy]).stdout.decode().split()
        check_equal(line[0], self.algorithm, "ssh-keygen's key type")
        self.blob = base64.b64decode(line[1])

    def verify(self, data_path, signature_blob, workdir, kind=None, digest="sha1"):
        """OpenSSL's verdict on a signature blob over the file's bytes: of
        type kind (the key's algorithm unless given), over the digest."""
        r = Reader(signature_blob)
        check_equal(r.string().decode(), kind or self.algorithm, "signature type")
        raw = r.string()
        check(r.at_end(), "bytes after the signature")
        if self.algorithm == "ssh-dss":
            check_equal(len(raw), 40, "DSA signature length")
            raw = dsa_der(int.from_bytes(raw[:20], "big"), int.from_bytes(raw[20:], "big"))
        signature = os.path.join(workdir, self.name + ".sig")
        with open(signature, "wb") as f:
            f.write(raw)
        result = run(["openssl", "dgst", "-" + digest, "-verify", self.public_pem, "-signature", signature, data_path],
                     check_rc=False)
        return result.returncode == 0 and b"Verified OK" in result.stdout


def dsa_der(r, s):
    def integer(v):
        body = v.to_bytes((v.bit_length() + 8) // 8, "big")
        return bytes([0x02, len(body)]) + body
    body = integer(r) + integer(s)
    return bytes([0x30, len(body)]) + body


def sign_request(blob, data, flags=0):
    """A framed SSH-2 sign request."""
    return frame(bytes([SSH2_AGENTC_SIGN_REQUEST]) + string(blob) + string(data) + u32(flags))


def signature_of(reply, what="sign reply"):
    """The signature blob of a framed sign reply, which must hold nothing else."""
    r = Reader(reply)
    check_equal(r.u32(), len(reply) - 4, "%s length" % what)
    check_equal(r.byte(), SSH2_AGENT_SIGN_RESPONSE, "%s type" % what)
    signature = r.string()
    check(r.at_end(), "%s: bytes after the signature" % what)
    return signature


# --- the client -----------------------------------------------------------------

class AgentRequest:
    def __init__(self, bin_dir):
        self.exe = os.path.join(bin_dir, "agent-request.exe")

    def __call__(self, *args):
        """(exit code, stdout lines, stderr text)."""
        result = subprocess.run(["wine", self.exe] + [str(a) for a in args], capture_output=True, timeout=TIMEOUT)
        out = result.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
        return result.returncode, out, result.stderr.decode("latin-1")

    def raw(self, request, *options):
        code, out, err = self(*options, "raw", request.hex() if isinstance(request, bytes) else request)
        check(len(out) == 2 and out[0].startswith("result ") and out[1].startswith("reply "),
              "raw output %r (%s)" % (out, err))
        return code, int(out[0].split()[1]), out[1].split(" ", 1)[1] if " " in out[1] else ""

    def ok(self, *args):
        code, out, err = self(*args)
        if code != 0:
            raise AssertionError("agent-request %s: exit %d: %s" % (" ".join(map(str, args)), code, err))
        return out


class Context(HostContext):
    def __init__(self, bin_dir, work_dir, fixtures=FIXTURES):
        super().__init__(bin_dir, work_dir)
        self.client = AgentRequest(bin_dir)
        keys_dir = os.path.join(work_dir, "keys")
        os.makedirs(keys_dir, exist_ok=True)
        self.keys = {name: FixtureKey(fixtures, name, keys_dir) for name in ("rsa2048", "rsa1024", "dsa1024")}

    def host(self, name, config=CONFIG, database=DATABASE):
        h = super().host(name, config_text=config, database_text=database)
        check_equal(h.state(), ("open", 1), "host state")  # answered once the agent is up
        return h

    def add(self, key, *options):
        code, result, reply = self.client.raw(key.add_request, *options)
        check_equal((code, result, reply), (0, 1, SUCCESS), "adding %s" % key.name)

    def listed(self, *options):
        keys = []
        for line in self.client.ok(*options, "list"):
            blob, _, comment = line.partition(" ")
            keys.append((base64.b64decode(blob), comment))
        return keys


# --- tests --------------------------------------------------------------------------

def test_list_and_sign_round_trip(ctx):
    h = ctx.host("round_trip")
    check_equal(ctx.listed(), [], "list before adding")
    for name in ("rsa2048", "dsa1024", "rsa1024"):
        ctx.add(ctx.keys[name])
    listed = ctx.listed()
    expected = {(k.blob, k.comment) for k in ctx.keys.values()}
    check_equal(set(listed), expected, "listed keys")
    check_equal(len(listed), 3, "number of listed keys")
    # Adding a key already held replaces its comment (here the same one);
    # it is held once.
    code, result, reply = ctx.client.raw(ctx.keys["rsa2048"].add_request)
    check_equal((result, reply), (1, SUCCESS), "adding a key twice")
    check_equal(ctx.listed(), listed, "list after the duplicate")

    data = os.path.join(ctx.work_dir, "to-sign.bin")
    with open(data, "wb") as f:
        f.write(b"data signed through the Windows channel\n" * 3)
    by_blob = {k.blob: k for k in ctx.keys.values()}
    for index, (blob, _) in enumerate(listed, 1):
        key = by_blob[blob]
        out = ctx.client.ok("sign", index, windows_path(data))
        check_equal(len(out), 1, "sign output lines")
        signature = base64.b64decode(out[0])
        check(key.verify(data, signature, ctx.work_dir), "OpenSSL rejects the %s signature" % key.name)
        # A signature over other bytes does not verify: the oracle is awake.
        other = data + ".other"
        with open(other, "wb") as f:
            f.write(b"other bytes")
        check(not key.verify(other, signature, ctx.work_dir), "%s signature verifies other data" % key.name)

    # The SHA-2 kinds of an RSA-2048 signature, asked for with the flags word.
    key = ctx.keys["rsa2048"]
    with open(data, "rb") as f:
        payload = f.read()
    for flags, kind, digest in ((2, "rsa-sha2-256", "sha256"), (4, "rsa-sha2-512", "sha512")):
        code, result, reply = ctx.client.raw(sign_request(key.blob, payload, flags))
        check_equal((code, result), (0, 1), "%s reply" % kind)
        signature = signature_of(bytes.fromhex(reply), "%s reply" % kind)
        check(key.verify(data, signature, ctx.work_dir, kind, digest), "OpenSSL rejects the %s signature" % kind)

    # Errors: a key number past the list, a file that is not there.
    code, out, err = ctx.client("sign", 4, windows_path(data))
    check(code != 0 and "3 keys" in err, "sign 4 of 3: %d %r" % (code, err))
    code, out, err = ctx.client("sign", 1, windows_path(data + ".missing"))
    check(code != 0 and "cannot read" in err, "sign of a missing file: %d %r" % (code, err))
    h.quit()


def test_mapping_size(ctx):
    h = ctx.host("mapping_size")
    long_comment = "c" * 1500
    for name, key in ctx.keys.items():
        request = frame(key.add_request[4:-len(string(key.comment))] + string(long_comment + name))
        code, result, reply = ctx.client.raw(request)
        check_equal((result, reply), (1, SUCCESS), "adding %s with a long comment" % name)
    list_request = "000000010b"
    # The agent sees whole pages: 5000 bytes hold what 8192 do, 100 what 4096 do.
    for size, fits in ((8192, True), (65536, True), (5000, True), (4096, False), (100, False)):
        code, result, reply = ctx.client.raw(list_request, "--map-size", size)
        check_equal(result, 1, "result with a %d-byte mapping" % size)
        if fits:
            check(reply.startswith("0c", 8) and len(reply) // 2 > 4096, "list in %d bytes: %s..." % (size, reply[:20]))
        else:
            check_equal(reply, FAILURE, "list in a %d-byte mapping" % size)
    code, out, err = ctx.client("--map-size", 4096, "list")
    check(code != 0 and "failure" in err, "list in one page: %d %r" % (code, err))
    check_equal(len(ctx.listed("--map-size", 8192)), 3, "keys listed in 8192 bytes")
    # A request longer than the mapping is not sent.
    code, out, err = ctx.client("--map-size", 4, "raw", list_request)
    check(code != 0 and "does not fit" in err, "request longer than the mapping: %d %r" % (code, err))
    h.quit()


def test_client_errors(ctx):
    # No agent window at all.
    code, out, err = ctx.client("list")
    check(code != 0 and "no agent window" in err, "without an agent: %d %r" % (code, err))
    code, out, err = ctx.client("bogus")
    check(code == 2 and "usage" in err, "unknown command: %d %r" % (code, err))
    code, out, err = ctx.client("raw", "0g")
    check(code == 2, "bad hex: %d %r" % (code, err))
    h = ctx.host("client_errors")
    # A malformed request gets the failure reply; an empty list is 9 bytes.
    code, result, reply = ctx.client.raw("00000000")
    check_equal((code, result, reply), (0, 1, FAILURE), "zero-length request")
    code, result, reply = ctx.client.raw("000000010b")
    check_equal(reply, "000000050c00000000", "empty list")
    # With the agent switched off the window is gone.
    h.ok("menu 2")
    code, out, err = ctx.client("list")
    check(code != 0 and "no agent window" in err, "agent off: %d %r" % (code, err))
    h.quit()


def test_balloon_settings_on(ctx):
    # With a balloon setting on the requesting program is looked up first
    # (the holder of the mapping: agent-request.exe); the request is answered.
    # One client at a time: the lookup reads the system's handle table,
    # which Wine 8's wineserver may crash on while other processes start
    # (see hostile_clients_test.py).
    h = ctx.host("balloons_on", config="Keyferry_BalloonReq=1\nKeyferry_BalloonInfo=1\n")
    ctx.add(ctx.keys["dsa1024"])
    check_equal(ctx.listed(), [(ctx.keys["dsa1024"].blob, ctx.keys["dsa1024"].comment)], "listed keys")
    h.quit()


TESTS = [
    test_list_and_sign_round_trip,
    test_mapping_size,
    test_client_errors,
    test_balloon_settings_on,
]

SUITE = Suite(TESTS, context=Context)
