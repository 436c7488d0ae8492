#!/usr/bin/env python3
"""The plug-in with a database of 300 keys (100 each of RSA-2048, Ed25519 and
ECDSA P-256, made by tests/e2e/many_keys.py), kphost.exe under Wine with the
Cygwin/MSYS emulation and the Windows OpenSSH pipe on. Their identity list
(about 49 KB) is longer than the 8192-byte mapping PuTTY's clients use:
WM_COPYDATA with such a mapping gets the failure reply, with a mapping of
64 KiB the whole list; the pipe and keyferry-bridge (ssh-add) list all 300
keys, and the first and last keys of the list sign on each channel (checked
with python3-cryptography, and ssh-keygen -Y verify through the bridge). The
key list dialog shows 300 lines. An add of 100 KiB (a long comment) works
through the bridge (ssh-add) and on the pipe (agent-request --stdio).

Run by tests/windows/run_windows_tests.py."""
import base64
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from keyferry_e2e import BOUND, Reader, frame, read_line, run, sha256_fingerprint, sshsig_verify  # noqa: E402
from agent_channel_test import Client, database_text  # noqa: E402
from channel_test import sign_request, signature_of  # noqa: E402
from kphost_test import Context, close_modal, open_modal  # noqa: E402
from winetest import Suite, check, check_equal, wait_for_file, windows_path  # noqa: E402
import many_keys  # noqa: E402

BRIDGE = os.environ.get("KEYFERRY_BRIDGE", "")
PIPE = "keyferry-many-%d" % os.getpid()
PER_KIND = 100
KINDS = ("rsa2048", "ed25519", "ecdsa256")
FAILURE = bytes([0, 0, 0, 1, 5])
SUCCESS = bytes([0, 0, 0, 1, 6])
DATA = b"signed by one of many keys\x00\xff"


def verify(blob, data, signature_blob):
    """python3-cryptography's verdict (OpenSSL underneath) on an agent
    signature blob of the key blob."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
    key, sig = Reader(blob), Reader(signature_blob)
    kind, algorithm, value = key.string(), sig.string().decode(), sig.string()
    try:
        if kind == b"ssh-rsa":
            e, n = (int.from_bytes(key.string(), "big") for _ in range(2))
            digest = {"ssh-rsa": hashes.SHA1(), "rsa-sha2-256": hashes.SHA256(), "rsa-sha2-512": hashes.SHA512()}
            rsa.RSAPublicNumbers(e, n).public_key().verify(value, data, padding.PKCS1v15(), digest[algorithm])
        elif kind == b"ssh-ed25519":
            check_equal(algorithm, "ssh-ed25519", "signature algorithm")
            Ed25519PublicKey.from_public_bytes(key.string()).verify(value, data)
        else:
            check_equal(algorithm, "ecdsa-sha2-nistp256", "signature algorithm")
            key.string()
            point = key.string()
            x, y = int.from_bytes(point[1:33], "big"), int.from_bytes(point[33:], "big")
            rs = Reader(value)
            r, s = int.from_bytes(rs.string(), "big"), int.from_bytes(rs.string(), "big")
            ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key().verify(
                encode_dss_signature(r, s), data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


class PipeClient(Client):
    def __call__(self, *args):
        return super().__call__("--pipe", PIPE, *args)


class Bridge:
    """keyferry-bridge for the plug-in's socket file until stop()."""

    def __init__(self, socket_file, listen):
        self.socket = listen
        self.proc = subprocess.Popen([BRIDGE, "--socket-file", socket_file, "--listen", listen],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready_line = read_line(self.proc.stdout, BOUND)

    def env(self):
        env = dict(os.environ, SSH_AUTH_SOCK=self.socket)
        env.pop("SSH_ASKPASS", None)
        return env

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=BOUND)
        return self.proc.returncode


def make_host(ctx, name, keys, boxes=()):
    """A host serving keys from its database, with the pipe and the Cygwin
    emulation on; boxes: the (caption, text) of each box the loading shows,
    in order, each checked and closed."""
    work = os.path.join(ctx.work_dir, name)
    entries = [("Key %03d" % i, None, "key%03d.ppk" % i, key.ppk().encode(), "loaded") for i, key in enumerate(keys)]
    socket_file = os.path.join(work, "cygwin.sock")
    config = ("Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\nKeyferry_CygwinEnable=1\nKeyferry_SockPath=%s\n"
              "Keyferry_BalloonInfo=0\n" % (PIPE, windows_path(socket_file)))
    h = ctx.host(name, config_text=config, database_text=database_text(work, entries))
    for caption, text in boxes:
        box, shown = ctx.ui.message_box(caption, 20000)
        check_equal(shown, text, "text under " + caption)
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
    check_equal(h.state(), ("open", 1), "host state")
    return h, socket_file


def listed_blobs(lines):
    return [base64.b64decode(line.split(" ", 1)[0]) for line in lines]


def signs(client, index, blob, data_path, *options):
    """The index-th key (from 1) of the list signs through client."""
    signature = base64.b64decode(client.ok(*options, "sign", index, windows_path(data_path))[0])
    return verify(blob, DATA, signature)


def test_300_keys_on_every_channel(ctx):
    material = os.path.join(ctx.work_dir, "material")
    keys = [k for kind in KINDS for k in many_keys.make_keys(kind, PER_KIND, material)]
    expected = sorted(k.blob for k in keys)
    check(many_keys.identity_list_length(keys) > 8192 * 4, "a list far longer than a small mapping")
    h, socket_file = make_host(ctx, "many", keys)
    data_path = os.path.join(ctx.work_dir, "data.bin")
    with open(data_path, "wb") as f:
        f.write(DATA)

    # WM_COPYDATA: the mapping bounds the reply. The keys come with the
    # database, loaded on the host's thread.
    client = Client(ctx.bin_dir)
    deadline = time.monotonic() + BOUND
    while len(client("--map-size", 65536, "list")[1]) < len(keys) and time.monotonic() < deadline:
        time.sleep(0.2)
    code, result, reply = client.raw(frame(bytes([11])))
    check_equal((code, result, bytes.fromhex(reply)[:5]), (0, 1, FAILURE), "list in an 8192-byte mapping")
    code, out, err = client("list")
    check(code != 0 and "failure" in err, "list in 8192 bytes: %d %r" % (code, err))
    lines = client.ok("--map-size", 65536, "list")
    blobs = listed_blobs(lines)
    check_equal(sorted(blobs), expected, "keys listed in a 64 KiB mapping")
    for index in (1, len(blobs)):
        check(signs(client, index, blobs[index - 1], data_path, "--map-size", 65536), "window: key %d signs" % index)
    # A sign request still fits the small mapping.
    code, result, reply = client.raw(sign_request(blobs[-1], DATA, 0))
    check_equal((code, result), (0, 1), "window, 8192 bytes: a sign request")
    check(verify(blobs[-1], DATA, signature_of(bytes.fromhex(reply), "sign reply")),
          "window, 8192 bytes: the last key signs")

    # The pipe: up to 256 KiB.
    pipe = PipeClient(ctx.bin_dir)
    pipe_blobs = listed_blobs(pipe.ok("list"))
    check_equal(pipe_blobs, blobs, "keys listed on the pipe")
    for index in (1, len(blobs)):
        check(signs(pipe, index, blobs[index - 1], data_path), "pipe: key %d signs" % index)

    # The Cygwin emulation through keyferry-bridge, with OpenSSH's programs.
    wait_for_file(socket_file)
    bridge = Bridge(socket_file, os.path.join(ctx.work_dir, "agent.sock"))
    try:
        check("ready" in bridge.ready_line, "bridge ready: %r" % bridge.ready_line)
        listed = run(["ssh-add", "-l"], env=bridge.env()).stdout.decode().splitlines()
        check_equal([line.split()[1] for line in listed], [sha256_fingerprint(b) for b in blobs],
                    "ssh-add -l through the bridge")
        by_blob = {k.blob: k for k in keys}
        for blob in (blobs[0], blobs[-1]):
            pub = os.path.join(ctx.work_dir, "signer.pub")
            with open(pub, "w") as f:
                f.write(by_blob[blob].pub_line() + "\n")
            run(["ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", data_path], env=bridge.env())
            check_equal(sshsig_verify(pub, data_path + ".sig", DATA, ctx.work_dir).returncode, 0,
                        "ssh-keygen -Y sign through the bridge, " + by_blob[blob].comment)
            os.unlink(data_path + ".sig")
    finally:
        check_equal(bridge.stop(), 0, "bridge exit status")

    # The key list dialog: a line per key, in the list's order.
    h.send("menu 1")
    dialog = open_modal(ctx, h, "Active public keys", "menu 1")
    shown = ctx.ui.listbox(dialog, 100)
    close_modal(ctx, h, dialog, "menu 1")
    check_equal(len(shown), len(keys), "key list lines")
    check_equal([line.split("\t")[3] for line in shown], [sha256_fingerprint(b) for b in blobs],
                "key list fingerprints")
    check_equal([line.split("\t")[4] for line in shown], [by_blob[b].comment for b in blobs], "key list comments")
    h.quit()


def test_add_of_100_kib_on_the_stream_channels(ctx):
    material = os.path.join(ctx.work_dir, "material")
    keys = many_keys.make_keys("ed25519", 3, material, prefix="long")
    h, socket_file = make_host(ctx, "long", keys[:1])
    keys[1].comment = "b" * (100 * 1024)
    keys[2].comment = "p" * (100 * 1024)
    # Through the bridge: ssh-add of a key file with a 100 KiB comment.
    wait_for_file(socket_file)
    bridge = Bridge(socket_file, os.path.join(ctx.work_dir, "agent.sock"))
    try:
        check("ready" in bridge.ready_line, "bridge ready: %r" % bridge.ready_line)
        path = many_keys.write_files([keys[1]], os.path.join(ctx.work_dir, "openssh"), "openssh")[0]
        run(["ssh-add", path], env=bridge.env())
        # On the pipe: the add message itself (over 100 KiB), relayed by
        # agent-request --stdio.
        request = frame(keys[2].add_message())
        check(len(request) > 100 * 1024, "an add of over 100 KiB")
        relay = subprocess.run(["wine", os.path.join(ctx.bin_dir, "agent-request.exe"), "--pipe", PIPE, "--stdio"],
                               input=request + frame(bytes([11])), capture_output=True, timeout=BOUND)
        check_equal(relay.returncode, 0, "agent-request --stdio exit status (%s)" % relay.stderr[-300:])
        check_equal(relay.stdout[:5], SUCCESS, "the 100 KiB add on the pipe")
        listing = Reader(relay.stdout[5 + 4 + 1:])
        held = [(listing.string(), listing.string().decode()) for _ in range(listing.u32())]
        check_equal(sorted(held), sorted((k.blob, k.comment) for k in keys), "the pipe's list after the adds")
        listed = run(["ssh-add", "-L"], env=bridge.env()).stdout.decode().splitlines()
        check_equal(sorted(listed), sorted(k.pub_line() for k in keys), "ssh-add -L through the bridge")
    finally:
        check_equal(bridge.stop(), 0, "bridge exit status")
    h.quit()


def test_keys_past_the_list_bound_get_one_box(ctx):
    """Keys with comments of 100 KiB: two fit the list, the third gets the
    box of its own, the three after it one box together, and a small key
    after them still loads."""
    keys = many_keys.make_keys("ed25519", 7, os.path.join(ctx.work_dir, "material"), prefix="big")
    for key in keys[:6]:
        key.comment = key.comment + "-" + "c" * (100 * 1024)
    full = "This key would make the agent's key list too long for one reply"
    later = ", ".join("key%03d.ppk (entry Key %03d)" % (i, i) for i in (3, 4, 5))
    h, _ = make_host(ctx, "full", keys, [
        ("Error while loading key key002.ppk (entry Key 002)", full),
        ("Keys not loaded", "3 more keys would make the agent's key list too long for one reply and are not "
                            "loaded: " + later)])
    time.sleep(0.5)
    check(ctx.ui.find("#32770", "Keys not loaded") is None, "a second summary box")
    held = listed_blobs(PipeClient(ctx.bin_dir).ok("list"))
    check_equal(sorted(held), sorted(k.blob for k in keys[:2] + keys[6:]), "the keys that fit")
    h.quit()


SUITE = Suite([test_300_keys_on_every_channel, test_add_of_100_kib_on_the_stream_channels,
               test_keys_past_the_list_bound_get_one_box], context=Context, ui=True)
