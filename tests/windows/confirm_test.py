#!/usr/bin/env python3
"""The confirmation before a key is used, under Wine: kphost.exe with
Keyferry.dll, "Ask before each use of a key" (Keyferry_ConfirmUse) on, and
the dialog driven through its controls with uidriver.exe. Allow answers the
request, Deny and the 30 s time-out refuse it; "Allow this program until the
workspace is locked" lets the same process's next request through without a
dialog, while a new process asks again. Requests of the pipe, WM_COPYDATA and
the Cygwin emulation that need a confirmation wait in the order they came and
get their dialogs and answers in that order; a list on the pipe (and through
WM_COPYDATA) is answered while a dialog is open. Locking the workspace or
switching the agent off while a dialog is open refuses what waits, leaves no
dialog, and the host's handle count comes back to its baseline.

Run by tests/windows/run_windows_tests.py (with a screenshots folder, the
dialog's screenshot too)."""
import hashlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from agent_channel_test import (ENTRIES, Client, database_text, pub_blob, ssh1_public_numbers,  # noqa: E402
                                ssh_keygen_sha256, waiting)
from channel_test import FIXTURES as KEY_FIXTURES, FixtureKey, sign_request  # noqa: E402
from keyferry_e2e import frame  # noqa: E402
from hostile_clients_test import Hostile, settle_handles  # noqa: E402
from kphost_test import Context, host_pid  # noqa: E402
from pipe_channel_test import FAILURE, LIST, PipeClient  # noqa: E402
from winetest import (CygwinConnection, Suite, check, check_equal, grab_screen, read_ready, read_socket_file,  # noqa: E402
                      wait_for_file, windows_path)

DIALOG = ("#32770", "Keyferry: allow use of a key?")
ALLOW, ALLOW_PROGRAM, DENY = 3107, 3108, 2
PROGRAM, PATH, CHANNEL, KEY, FINGERPRINT, TIME_LEFT = 3101, 3102, 3103, 3104, 3105, 3106
PIPE = "keyferry-confirm-%d" % os.getpid()
KEY_BASE = "dsa1024"
KEY_COMMENT = "dsa1024.ppk comment"
ENTRY = [e for e in ENTRIES if e[2] == "dsa1024.ppk"]
SIGN = sign_request(pub_blob(KEY_BASE), b"confirm before use")
CHANNELS = {"p": "Channel: Windows OpenSSH pipe", "w": "Channel: Pageant window (WM_COPYDATA: PuTTY, WinSCP...)",
            "c": "Channel: Cygwin/MSYS socket emulation"}
# How soon what waits is refused once the workspace is locked or the agent
# switched off (the lock is seen within a quarter of a second).
REFUSED_WITHIN = 3.0


class ConfirmHost:
    """A host whose database key asks before use, serving the pipe and the
    Cygwin emulation, and the clients of each channel."""

    def __init__(self, ctx, name, confirm=1, balloon=0, entries=ENTRY):
        self.ctx = ctx
        work = os.path.join(ctx.work_dir, name)
        self.sock = os.path.join(work, "agent.sock")
        config = ("Keyferry_ConfirmUse=%d\nKeyferry_BalloonInfo=%d\n" % (confirm, balloon) + "Keyferry_BalloonReq=0\n"
                  "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s%s\n"
                  "Keyferry_CygwinEnable=1\nKeyferry_SockPath=%s\n" % (PIPE, name, windows_path(self.sock)))
        self.host = ctx.host(name, database_text=database_text(work, entries), config_text=config)
        check_equal(self.host.state(), ("open", 1), "host state at the start")
        self.pid = host_pid(ctx)
        self.window = Client(ctx.bin_dir)
        self.pipe = PipeClient(ctx.bin_dir, PIPE + name)
        self.pipe_name = PIPE + name
        self.hostile = Hostile(ctx.bin_dir)
        wait_for_file(self.sock)
        self.port, self.secret = read_socket_file(self.sock)
        self.baseline = None

    def handle_count(self):
        return int(self.hostile("handles", self.pid)["handles"])

    def dialog(self, ms=20000):
        """The open confirmation dialog, once its buttons are there."""
        dialog = self.ctx.ui.wait(*DIALOG, ms=ms)
        for _ in range(100):
            if DENY in self.ctx.ui.controls(dialog):
                return dialog
            time.sleep(0.05)
        raise AssertionError("the confirmation dialog has no buttons")

    def texts(self, dialog):
        controls = self.ctx.ui.controls(dialog)
        return {cid: controls[cid]["text"] for cid in (PROGRAM, PATH, CHANNEL, KEY, FINGERPRINT, TIME_LEFT)}

    def answer(self, dialog, button):
        self.ctx.ui.click(dialog, button)
        self.ctx.ui.gone(dialog)

    def no_dialog(self, what, seconds=1.0):
        time.sleep(seconds)
        check(self.ctx.ui.find(*DIALOG) is None, "%s: a confirmation dialog is open" % what)


def raw_result(proc):
    """(result, reply bytes) of agent-request.exe raw (either channel)."""
    out, _ = proc.communicate(timeout=120)
    words = dict(line.split(" ", 1) for line in out.replace("\r\n", "\n").splitlines() if " " in line)
    return int(words.get("result", "-1")), bytes.fromhex(words.get("reply", "").strip())


def signed(reply):
    return len(reply) > 5 and reply[4] == 14


def test_allow_and_deny(ctx):
    h = ConfirmHost(ctx, "allow")
    exe = windows_path(h.window.exe)
    for button, what in ((ALLOW, "allow"), (DENY, "deny")):
        proc = h.window.start("raw", SIGN.hex())
        dialog = h.dialog()
        info = ctx.ui.info(dialog)
        check_equal(info["pid"], h.pid, "%s: the dialog's process" % what)
        check_equal(info["visible"], 1, "%s: the dialog is visible" % what)
        check(info["exstyle"] & 0x8, "%s: the dialog is not topmost" % what)
        texts = h.texts(dialog)
        check_equal(texts[PROGRAM], "agent-request.exe (process %d) asks to use a key" % texts_pid(texts),
                    "%s: the program line" % what)
        check_equal(texts[PATH].lower(), exe.lower(), "%s: the program's path" % what)
        check_equal(texts[CHANNEL], CHANNELS["w"], "%s: the channel" % what)
        check_equal(texts[KEY], "Key: %s (ssh-dss)" % KEY_COMMENT, "%s: the key" % what)
        check_equal(texts[FINGERPRINT], ssh_keygen_sha256(KEY_BASE), "%s: the fingerprint" % what)
        check(texts[TIME_LEFT].startswith("Denied in "), "%s: the time left %r" % (what, texts[TIME_LEFT]))
        controls = ctx.ui.controls(dialog)
        check_equal(controls[ALLOW]["text"], "&Allow", "%s: Allow" % what)
        check_equal(controls[ALLOW_PROGRAM]["text"], "Allow this &program until the workspace is locked",
                    "%s: Allow this program" % what)
        check_equal(controls[DENY]["text"], "&Deny", "%s: Deny" % what)
        check(controls[DENY]["style"] & 0xF == 1, "%s: Deny is not the default button" % what)
        check(waiting(proc, 0.5), "%s: the request did not wait for the dialog" % what)
        h.answer(dialog, button)
        result, reply = raw_result(proc)
        if button == ALLOW:
            check_equal(result, 1, "%s: result" % what)
            check(signed(reply), "%s: the reply %r is not a signature" % (what, reply[:8]))
        else:
            check_equal(result, 0, "%s: result" % what)
    # A list asks nothing.
    keys = h.window.list()
    check_equal(len(keys), 1, "keys listed")
    h.no_dialog("after a list", 0.5)
    h.host.quit()


def texts_pid(texts):
    """The process id the program line names."""
    line = texts[PROGRAM]
    return int(line[line.index("(process ") + 9:line.index(")")])


def test_setting_marks_the_database_keys(ctx):
    """Off, the database's key signs without a dialog; ticked in the settings
    dialog, the keys are loaded again and ask; unticked, they no longer do."""
    h = ConfirmHost(ctx, "setting", confirm=0)
    for confirm in (0, 1, 0):
        if confirm != (h.host.config().get("Keyferry_ConfirmUse", "0") == "1"):
            h.host.send("event 2")
            settings = ctx.ui.wait("#32770", "Keyferry settings")
            ctx.ui.click(settings, 3013)
            ctx.ui.click(settings, 1)
            ctx.ui.gone(settings)
            check_equal(h.host.answer(), "ok", "event 2 answer")
            check_equal(h.host.config()["Keyferry_ConfirmUse"], str(confirm), "the stored setting")
        proc = h.window.start("raw", SIGN.hex())
        if confirm:
            h.answer(h.dialog(), ALLOW)
        else:
            check(ctx.ui.find(*DIALOG) is None or not waiting(proc, 2), "a dialog with the setting off")
        result, reply = raw_result(proc)
        check(result == 1 and signed(reply), "setting %d: the reply %r" % (confirm, reply[:8]))
        h.no_dialog("setting %d" % confirm, 0.3)
    h.host.quit()


def key_list(ctx, h):
    h.host.send("menu 1")
    dialog = ctx.ui.wait("#32770", "Active public keys")
    lines = ctx.ui.listbox(dialog, 100)
    ctx.ui.click(dialog, 1)
    ctx.ui.gone(dialog)
    check_equal(h.host.answer(), "ok", "menu 1 answer")
    return lines


def test_client_added_keys_and_what_shows_it(ctx):
    """With the setting off, a key added with the confirm constraint (ssh-add
    -c) asks before use and one added without it does not; the key list
    and the information balloon say which keys ask."""
    h = ConfirmHost(ctx, "added", confirm=0, balloon=1)
    keys_dir = os.path.join(ctx.work_dir, "added", "keys")
    os.makedirs(keys_dir, exist_ok=True)
    key = FixtureKey(KEY_FIXTURES, "rsa1024", keys_dir)
    constrained = frame(bytes([25]) + key.add_request[5:] + bytes([2]))
    check_equal(h.pipe.raw_bytes(constrained)[1:], (1, bytes([0, 0, 0, 1, 6])), "the constrained add")
    lines = key_list(ctx, h)
    asking = [line for line in lines if line.endswith("\tasks before use; " + key.comment)]
    check_equal(len(asking), 1, "the added key's line among %r" % lines)
    check(any(line.endswith("\t" + KEY_COMMENT) for line in lines), "the database key's line among %r" % lines)
    signing = sign_request(key.blob, b"added with -c")
    proc = h.window.start("raw", signing.hex())
    ctx.ui.balloon("Authenticating %s with SSH public key... (a key that asks before use)"
                   % windows_path(h.window.exe), 30000)
    dialog = h.dialog()
    check_equal(h.texts(dialog)[KEY], "Key: %s (ssh-rsa)" % key.comment, "the added key in the dialog")
    h.answer(dialog, ALLOW)
    result, reply = raw_result(proc)
    check(result == 1 and signed(reply), "the added key's signature %r" % reply[:8])
    # Added again without the constraint: it no longer asks.
    check_equal(h.pipe.raw_bytes(key.add_request)[1:], (1, bytes([0, 0, 0, 1, 6])), "the plain add")
    check(any(line.endswith("\t" + key.comment) for line in key_list(ctx, h)), "the key's line after the plain add")
    proc = h.window.start("raw", signing.hex())
    result, reply = raw_result(proc)
    check(result == 1 and signed(reply), "the re-added key's signature %r" % reply[:8])
    h.no_dialog("after the plain add", 0.3)
    h.host.quit()


def test_window_request_changed_while_the_user_decides(ctx):
    """A WM_COPYDATA client that writes another request into its mapping
    while the dialog asks about the first gets the failure reply, not an
    answer to what the user never saw."""
    h = ConfirmHost(ctx, "swap")
    other = sign_request(pub_blob(KEY_BASE), b"what the user did not see")
    proc = h.hostile.start("swap", SIGN.hex(), other.hex())
    check_equal(read_ready(proc.stdout, 60), "sent\n", "the client's send")
    dialog = h.dialog()
    proc.stdin.write("\n")
    proc.stdin.flush()
    check_equal(read_ready(proc.stdout, 60), "swapped\n", "the client's swap")
    h.answer(dialog, ALLOW)
    lines = h.hostile.finish(proc, 60)
    check_equal((lines.get("result"), lines.get("reply")), ("1", FAILURE.hex()), "the swapped request's answer")
    # Unchanged, the same request is answered.
    proc = h.window.start("raw", SIGN.hex())
    h.answer(h.dialog(), ALLOW)
    result, reply = raw_result(proc)
    check(result == 1 and signed(reply), "the unchanged request's reply %r" % reply[:8])
    h.host.quit()


def ssh1_challenge(name, secret, session):
    """An SSH-1 RSA challenge for the key file's key (secret encrypted to
    it), and the response the agent owes: MD5 of secret's 32 bytes and the
    session id."""
    n, e = (int.from_bytes(x, "big") for x in ssh1_public_numbers(name))

    def mpint1(v):
        return v.bit_length().to_bytes(2, "big") + v.to_bytes((v.bit_length() + 7) // 8, "big")
    body = (bytes([3]) + n.bit_length().to_bytes(4, "big") + mpint1(e) + mpint1(n) + mpint1(pow(secret, e, n)) +
            session + (1).to_bytes(4, "big"))
    return frame(body), frame(bytes([4]) + hashlib.md5(secret.to_bytes(32, "big") + session).digest())


def test_ssh1_challenge_asks(ctx):
    """An SSH-1 key of the database asks before it answers a challenge
    through WM_COPYDATA too."""
    h = ConfirmHost(ctx, "ssh1", entries=[e for e in ENTRIES if e[2] == "legacy.ppk"])
    request, response = ssh1_challenge("ssh1-1024.key", 0x1234567890ABCDEF << 100, bytes(range(16)))
    for button, what in ((DENY, "deny"), (ALLOW, "allow")):
        proc = h.window.start("raw", request.hex())
        dialog = h.dialog()
        check(h.texts(dialog)[KEY].endswith("(ssh1)"), "%s: the key %r" % (what, h.texts(dialog)[KEY]))
        h.answer(dialog, button)
        result, reply = raw_result(proc)
        if button == ALLOW:
            check_equal((result, reply), (1, response), "%s: the response" % what)
        else:
            check_equal(result, 0, "%s: result" % what)
    h.host.quit()


def test_time_out(ctx):
    h = ConfirmHost(ctx, "timeout")
    proc = h.pipe.start("raw", SIGN.hex())
    dialog = h.dialog()
    shown = time.monotonic()
    check_equal(h.texts(dialog)[CHANNEL], CHANNELS["p"], "the channel")
    ctx.ui.gone(dialog, 45000)
    took = time.monotonic() - shown
    check(28.0 <= took <= 36.0, "the dialog closed after %.1f s, not 30" % took)
    check_equal(raw_result(proc), (1, FAILURE), "the request after the time-out")
    h.host.quit()


def test_allow_this_program(ctx):
    h = ConfirmHost(ctx, "program")
    # One process, two requests one after the other: the second asks nothing.
    proc = h.hostile.start("repeat", 2, SIGN.hex())
    dialog = h.dialog()
    h.answer(dialog, ALLOW_PROGRAM)
    lines = h.hostile.finish(proc, 60)
    check_equal(lines.get("refused"), "0", "the same process's requests refused")
    check_equal(lines.get("same"), "2", "the same process's requests answered")
    check(ctx.ui.find(*DIALOG) is None, "a dialog for the same process's second request")
    # A new process of the same program asks again.
    proc = h.hostile.start("repeat", 1, SIGN.hex())
    dialog = h.dialog()
    h.answer(dialog, DENY)
    lines = h.hostile.finish(proc, 60)
    check_equal(lines.get("refused"), "1", "the new process's request after Deny")
    # Locking ends the approval: one process asks, is allowed until the
    # lock, and its request after the lock and the unlock asks again.
    h.host.ok("unlock-answer yes")
    proc = h.hostile.start("in-turn", 4000, "ww", h.pipe_name, h.port, h.secret.hex(), SIGN.hex())
    h.answer(h.dialog(), ALLOW_PROGRAM)
    h.host.ok("lock")
    time.sleep(0.5)
    h.host.ok("unlock")
    check_equal(h.host.state(), ("open", 1), "host state after the unlock")
    h.answer(h.dialog(), DENY)
    out, err = proc.communicate(timeout=120)
    check_equal(proc.returncode, 0, "hostile_client in-turn (%s)" % err.strip())
    results = [line.split()[2] for line in out.splitlines() if line.startswith("result ")]
    check_equal(results, ["1", "0"], "the results before and after the lock")
    h.host.quit()


def in_turn_results(proc, count):
    """[(result, reply bytes)] by client, and the order the replies came in."""
    out, err = proc.communicate(timeout=120)
    check_equal(proc.returncode, 0, "hostile_client in-turn (%s)" % err.strip())
    words = {}
    for line in out.replace("\r\n", "\n").splitlines():
        key, _, rest = line.partition(" ")
        if key in ("result", "reply"):
            i, _, value = rest.partition(" ")
            words[(key, int(i))] = value
        elif key == "finished":
            words["finished"] = [int(w) for w in rest.split()]
    return ([(int(words[("result", i)]), bytes.fromhex(words[("reply", i)])) for i in range(count)],
            words["finished"])


def test_queue_across_channels_in_order(ctx):
    """Six requests of the pipe, WM_COPYDATA and the Cygwin emulation in turn
    get their dialogs in the order they came and their answers in that
    order: the first three allowed, the others denied (the stream channels
    get the failure reply, WM_COPYDATA's send returns 0)."""
    h = ConfirmHost(ctx, "queue")
    kinds = "pwcpwc"
    proc = h.hostile.start("in-turn", 400, kinds, h.pipe_name, h.port, h.secret.hex(), SIGN.hex())
    check_equal(read_ready(proc.stdout, 60), "started\n", "the clients' start")
    time.sleep(1.0)  # the last one on its way to the agent
    seen = []
    for index, kind in enumerate(kinds):
        dialog = h.dialog()
        seen.append(h.texts(dialog)[CHANNEL])
        h.answer(dialog, ALLOW if index < 3 else DENY)
    check_equal(seen, [CHANNELS[k] for k in kinds], "the dialogs' order")
    results, finished = in_turn_results(proc, len(kinds))
    for index, (kind, (result, reply)) in enumerate(zip(kinds, results)):
        what = "request %d (%s)" % (index, kind)
        if index < 3:
            check(result == 1 and signed(reply), "%s allowed: %r" % (what, (result, reply[:8])))
        elif kind == "w":
            check_equal(result, 0, "%s denied: result" % what)
        else:
            check_equal((result, reply), (1, FAILURE), "%s denied" % what)
    check_equal(finished, list(range(len(kinds))), "the order the requests were answered in")
    h.host.quit()


def test_list_answered_while_a_dialog_is_open(ctx):
    h = ConfirmHost(ctx, "list")
    proc = h.pipe.start("raw", SIGN.hex())
    dialog = h.dialog()
    started = time.monotonic()
    code, result, reply = h.pipe.raw_bytes(LIST)
    check_equal((code, result), (0, 1), "the pipe list while the dialog is open")
    check(len(reply) > 9 and reply[4] == 12, "the pipe list's reply %r" % reply[:9])
    check_equal(len(h.window.list()), 1, "the window's list while the dialog is open")
    check(time.monotonic() - started < 10, "the lists took %.1f s" % (time.monotonic() - started))
    check(ctx.ui.find(*DIALOG) == dialog, "the dialog went while the lists were answered")
    h.answer(dialog, DENY)
    check_equal(raw_result(proc), (1, FAILURE), "the pipe's sign request after Deny")
    h.host.quit()


def test_lock_and_agent_off_while_a_dialog_is_open(ctx):
    h = ConfirmHost(ctx, "stop")
    # What the first use keeps (the dialog's thread, modules) is counted in
    # the baseline.
    proc = h.pipe.start("raw", SIGN.hex())
    h.answer(h.dialog(), DENY)
    raw_result(proc)
    time.sleep(1.0)
    h.baseline = h.handle_count()
    for command, what in (("lock", "workspace locked"), ("menu 2", "agent switched off")):
        piped = h.pipe.start("raw", SIGN.hex())
        dialog = h.dialog()
        window = h.window.start("raw", SIGN.hex())
        time.sleep(1.0)
        check(waiting(window, 0.1) and waiting(piped, 0.1), "%s: the requests did not wait" % what)
        stopped = time.monotonic()
        h.host.ok(command)
        ctx.ui.gone(dialog, 5000)
        pipe_result, pipe_reply = raw_result(piped)
        window_result, _ = raw_result(window)
        took = time.monotonic() - stopped
        check(took < REFUSED_WITHIN, "%s: refused after %.1f s" % (what, took))
        check(pipe_result == 0 or pipe_reply == FAILURE, "%s: the pipe's reply %r" % (what, pipe_reply))
        check_equal(window_result, 0, "%s: the window's result" % what)
        check(ctx.ui.find(*DIALOG) is None, "%s: a dialog is left" % what)
        if command == "lock":
            check_equal(h.host.state(), ("locked", 1), "%s: state" % what)
            h.host.ok("unlock-answer yes")
            h.host.ok("unlock")
        else:
            check_equal(h.host.state(), ("open", 0), "%s: state" % what)
            h.host.ok("menu 2")
        settle_handles(h, what)
    # It asks again afterwards.
    proc = h.pipe.start("raw", SIGN.hex())
    h.answer(h.dialog(), ALLOW)
    result, reply = raw_result(proc)
    check(result == 1 and signed(reply), "allowed after the stops: %r" % reply[:8])
    h.host.quit()


def test_client_gone_while_its_dialog_is_open(ctx):
    """A pipe or Cygwin client that hangs up while its dialog is open takes
    the dialog with it; the next request asks at once, and the host's
    handles come back to their baseline."""
    h = ConfirmHost(ctx, "gone")
    proc = h.pipe.start("raw", SIGN.hex())
    h.answer(h.dialog(), DENY)
    raw_result(proc)
    time.sleep(1.0)
    h.baseline = h.handle_count()
    for kind in ("pipe", "cygwin"):
        if kind == "pipe":
            proc = h.pipe.start("raw", SIGN.hex())
            dialog = h.dialog()
            proc.kill()
            proc.wait()
        else:
            c = CygwinConnection(h.port)
            c.handshake(h.secret)
            c.send(SIGN)
            dialog = h.dialog()
            c.close()
        ctx.ui.gone(dialog, 5000)
        proc = h.window.start("raw", SIGN.hex())
        h.answer(h.dialog(), ALLOW)
        result, reply = raw_result(proc)
        check(result == 1 and signed(reply), "%s: the next request %r" % (kind, reply[:8]))
        settle_handles(h, "%s client gone" % kind)
    h.host.quit()


def test_allow_clicked_just_after_a_lock(ctx):
    """An Allow that comes right after the workspace was locked (before the
    lock was seen) allows nothing."""
    h = ConfirmHost(ctx, "lockclick")
    for round in range(3):
        proc = h.pipe.start("raw", SIGN.hex())
        dialog = h.dialog()
        h.host.ok("lock")
        h.ctx.ui.ask("click %s %d" % (dialog, ALLOW))  # the dialog may be gone already
        ctx.ui.gone(dialog, 5000)
        check_equal(raw_result(proc), (1, FAILURE), "round %d: the request" % round)
        h.host.ok("unlock-answer yes")
        h.host.ok("unlock")
    h.host.quit()


def test_locked_workspace_unlock_first_then_confirmation(ctx):
    """While the workspace is locked, the unlock prompt comes first, then the
    confirmation; a denied unlock asks nothing more."""
    h = ConfirmHost(ctx, "locked")
    h.host.ok("lock")
    for unlock in ("no", "yes"):
        h.host.ok("unlock-answer dialog")
        proc = h.pipe.start("raw", SIGN.hex())
        unlock_dialog = ctx.ui.wait("#32770", "Unlock Workspace", 20000)
        check(ctx.ui.find(*DIALOG) is None, "unlock %s: a confirmation before the unlock" % unlock)
        if unlock == "no":
            ctx.ui.click(unlock_dialog, 2)
            ctx.ui.gone(unlock_dialog)
            check_equal(raw_result(proc), (1, FAILURE), "refused while still locked")
            h.no_dialog("unlock no", 0.5)
            continue
        ctx.ui.settext(unlock_dialog, 101, "secret")
        ctx.ui.click(unlock_dialog, 1)
        ctx.ui.gone(unlock_dialog)
        h.answer(h.dialog(), ALLOW)
        result, reply = raw_result(proc)
        check(result == 1 and signed(reply), "allowed after the unlock: %r" % reply[:8])
    check_equal(h.host.state(), ("open", 1), "state")
    h.host.quit()


def test_quit_while_a_dialog_is_open(ctx):
    """Quitting the host while a dialog asks refuses what waits and leaves
    no dialog."""
    h = ConfirmHost(ctx, "quit")
    piped = h.pipe.start("raw", SIGN.hex())
    dialog = h.dialog()
    window = h.window.start("raw", SIGN.hex())
    time.sleep(1.0)
    check(waiting(window, 0.1), "the window's request did not wait")
    h.host.ok("quit")
    check_equal(h.host.close(timeout=20), 0, "the host's exit code")
    ctx.ui.gone(dialog, 5000)
    pipe_result, pipe_reply = raw_result(piped)
    check(pipe_result == 0 or pipe_reply == FAILURE, "the pipe's reply %r" % pipe_reply)
    check(raw_result(window)[0] in (0, -1), "the window's request was answered")


def take_confirm_screenshot(ctx, path):
    h = ConfirmHost(ctx, "screenshot")
    proc = h.pipe.start("raw", SIGN.hex())
    dialog = h.dialog()
    time.sleep(0.5)
    info = ctx.ui.info(dialog)
    grab_screen(path, info["x"], info["y"], info["width"], info["height"])
    h.answer(dialog, DENY)
    raw_result(proc)
    h.host.quit()


def test_a_request_longer_than_a_small_mapping_is_confirmed_whole(ctx):
    """A sign request of some 12 KiB (longer than the 8192 bytes of PuTTY's
    mappings) asks and, allowed, is signed: on WM_COPYDATA with a larger
    mapping and on the pipe; the approval is of the whole request."""
    h = ConfirmHost(ctx, "long")
    request = sign_request(pub_blob(KEY_BASE), b"x" * 12000)
    check(len(request) > 8192, "the request is longer than a small mapping")
    for kind, proc in (("w", lambda: h.window.start("--map-size", "65536", "raw", request.hex())),
                       ("p", lambda: h.pipe.start("raw", request.hex()))):
        for button in (ALLOW, DENY):
            what = "%s, %s" % (CHANNELS[kind], "allow" if button == ALLOW else "deny")
            client = proc()
            dialog = h.dialog()
            check_equal(h.texts(dialog)[CHANNEL], CHANNELS[kind], what + ": the channel")
            h.answer(dialog, button)
            result, reply = raw_result(client)
            if button == ALLOW:
                check(result == 1 and signed(reply), "%s: %r" % (what, (result, reply[:8])))
            elif kind == "w":
                check_equal(result, 0, what + ": result")
            else:
                check_equal((result, reply), (1, FAILURE), what)
    h.host.quit()


TESTS = [test_allow_and_deny, test_setting_marks_the_database_keys, test_client_added_keys_and_what_shows_it,
         test_window_request_changed_while_the_user_decides, test_ssh1_challenge_asks, test_time_out, test_allow_this_program, test_queue_across_channels_in_order,
         test_list_answered_while_a_dialog_is_open, test_lock_and_agent_off_while_a_dialog_is_open,
         test_client_gone_while_its_dialog_is_open, test_allow_clicked_just_after_a_lock, test_locked_workspace_unlock_first_then_confirmation, test_quit_while_a_dialog_is_open,
         test_a_request_longer_than_a_small_mapping_is_confirmed_whole]

SUITE = Suite(TESTS, context=Context, ui=True,
              screenshots=[("take_confirm_screenshot", take_confirm_screenshot, "confirm-dialog.png")])
