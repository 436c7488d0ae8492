#!/usr/bin/env python3
"""Requests while the workspace is locked, under Wine: kphost.exe with
Keyferry.dll, started locked, and hostile_client.exe sending from many
threads of one process at once (2, 20 and 50 clients) or one after another.
With the unlock balloon and with the unlock dialog at once, answered yes, no
or by the balloon's time-out, every request waits for the one prompt (one
balloon, one unlock command), is answered in its order once the outcome is
known, or refused when it is no; the host keeps answering. Switching the
agent off, or the host quitting, while requests wait on the balloon or in
the unlock dialog refuses them at once (their clients have the answers
within REFUSED_WITHIN seconds) and lets the agent thread end by itself; the
unlock dialog ended by the host's quitting does not unlock. Requests on the
Windows OpenSSH pipe that come while WM_COPYDATA requests wait join the same
prompt and are answered on its outcome; one waiting on the pipe when the
agent is switched off is refused (or its connection ends) at once. Requests
of the pipe, WM_COPYDATA and the Cygwin emulation that come in turn while
the prompt waits are answered in the order they came. After each case on a
running host, its handle count comes back to what it was.

Run by tests/windows/run_windows_tests.py. The clients are threads of one
process: with the balloon setting on, every request reads the system's
handle table, which Wine 8's wineserver may crash on while other processes
start (see hostile_clients_test.py)."""
import os
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from agent_channel_test import (ENTRIES, GOOD_ENTRIES, LIST_REQUEST, UNLOCK_DIALOG, database_text,  # noqa: E402
                                pub_blob, unlock_dialog, waiting)
from channel_test import sign_request  # noqa: E402
from hostile_clients_test import Hostile, settle_handles  # noqa: E402
from kphost_test import Context, host_pid  # noqa: E402
from pipe_channel_test import FAILURE, LIST, PipeClient  # noqa: E402
from winetest import Suite, check, check_equal, read_ready, read_socket_file, wait_for_file, windows_path  # noqa: E402

# (balloon setting, clients, ms between their sends, answer). "yes" and
# "no" go through the unlock command (the dialog, or unlock-answer after a
# click on the balloon); "timeout" is the balloon's.
COUNTS = (2, 20, 50)
PROMPT_CASES = ([(1, n, 0, answer) for n in COUNTS for answer in ("yes", "no", "timeout")] +
                [(0, n, 0, answer) for n in COUNTS for answer in ("yes", "no")] +
                # One after another: all wait for the first one's prompt.
                [(1, 3, 1000, "yes"), (1, 3, 1000, "timeout"), (0, 3, 500, "yes"), (0, 3, 500, "no")])
# (what, balloon setting, the host command while the requests wait)
STOP_CASES = [
    ("agent switched off during the balloon", 1, "menu 2"),
    ("agent switched off in the unlock dialog", 0, "menu 2"),
    ("host quits during the balloon", 1, "quit"),
    ("host quits in the unlock dialog", 0, "quit"),
]
WAITERS = 5  # requests waiting when the agent stops
# How soon requests waiting for the prompt are refused once the agent is
# told to stop, for clients already running (their replies, printing and
# exit included; some 0.05 s here): sooner than the 2 s after which a stop
# gives up waiting for the agent thread and ends it.
REFUSED_WITHIN = 1.5
PIPE = "keyferry-locked-%d" % os.getpid()


class LockedHost:
    """A host started locked with one balloon setting, its handle count at
    the start, and the helpers to prompt and count."""

    def __init__(self, ctx, name, balloon, extra_config="", entries=GOOD_ENTRIES):
        self.ctx = ctx
        self.balloon = balloon
        work = os.path.join(ctx.work_dir, name)
        self.host = ctx.host(name, database_text=database_text(work, entries), locked=True,
                             config_text="Keyferry_BalloonReq=%d\nKeyferry_BalloonInfo=0\n%s" % (balloon, extra_config))
        check_equal(self.host.state(), ("locked", 1), "started locked")
        self.pid = host_pid(ctx)
        self.hostile = Hostile(ctx.bin_dir)
        self.balloon_text = ("[putty] %s requested SSH pubkey authentication\nClick here to unlock workspace..."
                             % windows_path(self.hostile.exe))
        self.baseline = None
        self.baseline_types = ""

    def handle_count(self):
        return int(self.hostile("handles", self.pid)["handles"])

    def unlocks(self):
        return int(self.host.ok("unlocks"))

    def start_clients(self, count, spacing):
        """The clients, once all of them are on their way and the prompt is
        up (the balloon shows, or the unlock dialog is there)."""
        proc = self.hostile.start("together", count, spacing, LIST_REQUEST.hex())
        check_equal(read_ready(proc.stdout, 60), "started\n", "the clients' start")
        time.sleep(0.5)  # the last one's message on its way to the agent
        dialog = None
        if self.balloon:
            self.ctx.ui.balloon(self.balloon_text, 20000)
        else:
            dialog = unlock_dialog(self.ctx)
        return proc, dialog

    def answer(self, dialog, answer):
        if self.balloon:
            if answer == "timeout":
                self.host.ok("balloon-timeout")
            else:
                self.host.ok("unlock-answer " + answer)
                self.host.ok("balloon-click")
        elif answer == "yes":
            self.ctx.ui.settext(dialog, 101, "secret")
            self.ctx.ui.click(dialog, 1)
        else:
            self.ctx.ui.click(dialog, 2)
        if dialog:
            self.ctx.ui.gone(dialog)

    def types(self):
        return self.hostile("handles", self.pid)["types"]

    def check_handles(self, what):
        try:
            settle_handles(self, what)
        except AssertionError as e:
            raise AssertionError("%s (object types now %s, before %s)" % (e, self.types(), self.baseline_types))
        self.baseline_types = self.types()


class EndWatch:
    """When each of a few running processes ends (time.monotonic()), seen
    from a thread of its own while the test goes on (a command to the host
    may itself take long when the agent does not stop at once)."""

    def __init__(self, procs):
        self.ends = [None] * len(procs)
        self.threads = [threading.Thread(target=self._wait, args=(i, p), daemon=True) for i, p in enumerate(procs)]
        for t in self.threads:
            t.start()

    def _wait(self, index, proc):
        proc.wait()
        self.ends[index] = time.monotonic()

    def check_by(self, deadline, what):
        """Each process ended by deadline; waits for them first."""
        for t in self.threads:
            t.join(120)
        late = [round(end - deadline + REFUSED_WITHIN, 2) if end else None for end in self.ends
                if end is None or end > deadline]
        check(not late, "%s: not answered within %.1f s of the stop (ended after %s s)" % (what, REFUSED_WITHIN, late))


def client_results(proc, count):
    """[(result, reply bytes)] by thread, and the order the sends returned."""
    out, err = proc.communicate(timeout=120)
    check_equal(proc.returncode, 0, "hostile_client together (%s)" % err.strip())
    words = {}
    for line in out.replace("\r\n", "\n").splitlines():
        key, _, rest = line.partition(" ")
        if key in ("result", "reply"):
            index, _, value = rest.partition(" ")
            words[(key, int(index))] = value
        elif key == "finished":
            words["finished"] = [int(w) for w in rest.split()]
    results = [(int(words[("result", i)]), bytes.fromhex(words[("reply", i)])) for i in range(count)]
    return results, words["finished"]


def two_keys(reply):
    return len(reply) > 9 and reply[4] == 12 and struct.unpack(">I", reply[5:9])[0] == len(GOOD_ENTRIES)


def run_prompt_case(h, count, spacing, answer):
    what = "%d clients%s, %s, %s" % (count, " one after another" if spacing else "",
                                     "balloon" if h.balloon else "dialog", answer)
    unlocks = h.unlocks()
    proc, dialog = h.start_clients(count, spacing)
    h.answer(dialog, answer)
    results, finished = client_results(proc, count)
    if answer == "yes":
        check(all(r == 1 for r, _ in results), "%s: results %s" % (what, [r for r, _ in results]))
        check(two_keys(results[0][1]), "%s: the reply %r is not the list of keys" % (what, results[0][1][:16]))
        check(all(reply == results[0][1] for _, reply in results), "%s: the replies differ" % what)
    else:
        check(all(r == 0 for r, _ in results), "%s: results %s" % (what, [r for r, _ in results]))
        check(all(reply == LIST_REQUEST for _, reply in results), "%s: a refused mapping was written" % what)
    if spacing:
        check_equal(finished, list(range(count)), "%s: the order the requests were answered in" % what)
    check_equal(h.unlocks() - unlocks, 0 if answer == "timeout" else 1, "%s: unlock commands" % what)
    check(h.ctx.ui.find(*UNLOCK_DIALOG) is None, "%s: an unlock dialog is left" % what)
    check_equal(h.host.state(), ("open" if answer == "yes" else "locked", 1), "%s: host state" % what)
    if answer == "yes":
        h.host.ok("lock")
    h.check_handles(what)


def test_requests_wait_for_one_prompt(ctx):
    for balloon in (1, 0):
        h = LockedHost(ctx, "prompt%d" % balloon, balloon)
        # What the first use of each path keeps for good (the prompt's
        # thread, the loaded modules) is counted in the baseline.
        proc, dialog = h.start_clients(1, 0)
        h.answer(dialog, "yes")
        client_results(proc, 1)
        h.host.ok("lock")
        time.sleep(1.0)
        h.baseline = h.handle_count()
        h.baseline_types = h.types()
        for case_balloon, count, spacing, answer in PROMPT_CASES:
            if case_balloon == balloon:
                run_prompt_case(h, count, spacing, answer)
        h.host.quit()


def test_stop_while_requests_wait(ctx):
    for what, balloon, command in STOP_CASES:
        try:
            run_stop_case(ctx, what, balloon, command)
        except AssertionError as e:
            raise AssertionError(str(e) if str(e).startswith(what) else "%s: %s" % (what, e))


def run_stop_case(ctx, what, balloon, command):
    h = LockedHost(ctx, "stop%d%s" % (balloon, command.replace(" ", "")), balloon)
    if command != "quit":
        proc, dialog = h.start_clients(1, 0)
        h.answer(dialog, "no")
        client_results(proc, 1)
        time.sleep(1.0)
        h.baseline = h.handle_count()
    proc, dialog = h.start_clients(WAITERS, 0)
    refused_by = time.monotonic() + REFUSED_WITHIN
    watch = EndWatch([proc])
    h.host.ok(command)
    if command == "quit":
        # The host ends without waiting out the balloon, and the dialog
        # it closed on its way out unlocked nothing.
        check_equal(h.host.answer(), "ended locked", "%s: how the host ended" % what)
        code = h.host.close(timeout=20)
        check_equal(code, 0, "%s: exit code" % what)
    # Refused at once: the clients have their answers within REFUSED_WITHIN
    # of the stop, not only once the thread is ended.
    results, _ = client_results(proc, WAITERS)
    watch.check_by(refused_by, what)
    check_equal([r for r, _ in results], [0] * WAITERS, "%s: results" % what)
    if command == "quit":
        return
    check_equal(h.host.state(), ("locked", 0), "%s: state" % what)
    if dialog:
        h.ctx.ui.click(dialog, 2)  # the host's dialog outlives the agent
        h.ctx.ui.gone(dialog)
    h.host.ok("menu 2")
    check_equal(h.host.state(), ("locked", 1), "%s: state after switching on again" % what)
    h.check_handles(what)
    # The new agent asks again.
    proc, dialog = h.start_clients(2, 0)
    h.answer(dialog, "yes")
    results, _ = client_results(proc, 2)
    check_equal([r for r, _ in results], [1, 1], "%s: results after switching on again" % what)
    h.host.quit()


def pipe_results(procs):
    """[(result, reply bytes)] of agent-request.exe --pipe raw clients: result
    1 with the reply, 0 when the connection ended first, -1 when the client
    printed nothing."""
    results = []
    for proc in procs:
        out, _ = proc.communicate(timeout=120)
        words = dict(line.split(" ", 1) for line in out.replace("\r\n", "\n").splitlines() if " " in line)
        if "result" in words:
            results.append((int(words["result"]), bytes.fromhex(words.get("reply", "").strip())))
        else:
            results.append((-1, b""))
    return results


def run_pipe_prompt_case(h, pipe, answer):
    what = "window and pipe clients, %s, %s" % ("balloon" if h.balloon else "dialog", answer)
    unlocks = h.unlocks()
    proc, dialog = h.start_clients(3, 0)
    pipes = [pipe.start("raw", LIST.hex()) for _ in range(3)]
    time.sleep(1.0)
    check(all(waiting(p) for p in pipes), "%s: a pipe request did not wait for the prompt" % what)
    h.answer(dialog, answer)
    window = client_results(proc, 3)[0]
    piped = pipe_results(pipes)
    if answer == "yes":
        check(all(r == 1 for r, _ in window), "%s: window results %s" % (what, [r for r, _ in window]))
        check(all(r == 1 and two_keys(reply) for r, reply in piped), "%s: pipe replies %r" % (what, piped))
    else:
        check(all(r == 0 for r, _ in window), "%s: window results %s" % (what, [r for r, _ in window]))
        check(all(r == 1 and reply == FAILURE for r, reply in piped), "%s: pipe replies %r" % (what, piped))
    # One prompt for all of them.
    check_equal(h.unlocks() - unlocks, 1, "%s: unlock commands" % what)
    check(h.ctx.ui.find(*UNLOCK_DIALOG) is None, "%s: an unlock dialog is left" % what)
    check_equal(h.host.state(), ("open" if answer == "yes" else "locked", 1), "%s: host state" % what)
    if answer == "yes":
        h.host.ok("lock")
    return what


def test_pipe_requests_join_the_prompt(ctx):
    for balloon in (1, 0):
        h = LockedHost(ctx, "pipe%d" % balloon, balloon,
                       "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s%d\n" % (PIPE, balloon))
        pipe = PipeClient(ctx.bin_dir, "%s%d" % (PIPE, balloon))
        run_pipe_prompt_case(h, pipe, "yes")  # what the first use keeps goes into the baseline
        time.sleep(1.0)
        h.baseline = h.handle_count()
        h.baseline_types = h.types()
        for answer in ("yes", "no"):
            h.check_handles(run_pipe_prompt_case(h, pipe, answer))
        # Switched off while a pipe request waits for the prompt: it ends at
        # once, refused or with its connection closed.
        what = "pipe client waiting, agent switched off (%s)" % ("balloon" if h.balloon else "dialog")
        proc, dialog = h.start_clients(1, 0)
        waiter = pipe.start("raw", LIST.hex())
        time.sleep(1.0)
        check(waiting(waiter), "%s: the pipe request did not wait" % what)
        refused_by = time.monotonic() + REFUSED_WITHIN
        watch = EndWatch([proc, waiter])
        h.host.ok("menu 2")
        check_equal([r for r, _ in client_results(proc, 1)[0]], [0], "%s: window result" % what)
        result, reply = pipe_results([waiter])[0]
        watch.check_by(refused_by, what)
        check(result == 0 or (result == 1 and reply == FAILURE), "%s: pipe reply %r" % (what, reply))
        check_equal(h.host.state(), ("locked", 0), "%s: state" % what)
        if dialog:
            h.ctx.ui.click(dialog, 2)
            h.ctx.ui.gone(dialog)
        h.host.ok("menu 2")
        check_equal(h.host.state(), ("locked", 1), "%s: state after switching on again" % what)
        h.check_handles(what)
        h.host.quit()


# The requests of the arrival-order case: each a signature by a 4096-bit RSA
# key, so that the agent takes long enough over each answer for the clients
# to see the answers' order, whatever their threads' wake-up times.
IN_TURN_KINDS = "pwc" * 3  # the pipe, WM_COPYDATA, the Cygwin emulation, in turn
IN_TURN_SPACING_MS = 700
SLOW_SIGN = sign_request(pub_blob("rsa4096"), b"arrival order")
LONG_ENTRY = [e for e in ENTRIES if e[2] == "long.ppk"]


def test_answers_in_arrival_order_across_channels(ctx):
    """Requests of every channel that came while the unlock prompt waited are
    answered in the order they came, once it is answered yes."""
    sock = os.path.join(ctx.work_dir, "order", "agent.sock")
    h = LockedHost(ctx, "order", 0, "Keyferry_PipeEnable=1\nKeyferry_PipeName=%sorder\n"
                   "Keyferry_CygwinEnable=1\nKeyferry_SockPath=%s\n" % (PIPE, windows_path(sock)),
                   entries=GOOD_ENTRIES + LONG_ENTRY)
    wait_for_file(sock)
    port, secret = read_socket_file(sock)
    count = len(IN_TURN_KINDS)
    what = "%d requests %d ms apart on the pipe, WM_COPYDATA and Cygwin in turn" % (count, IN_TURN_SPACING_MS)
    unlocks = h.unlocks()
    proc = h.hostile.start("in-turn", IN_TURN_SPACING_MS, IN_TURN_KINDS, PIPE + "order", port, secret.hex(),
                           SLOW_SIGN.hex())
    dialog = unlock_dialog(ctx)  # the first request's prompt
    check_equal(read_ready(proc.stdout, 60), "started\n", "%s: the clients' start" % what)
    time.sleep(0.5)  # the last one on its way to the agent
    h.answer(dialog, "yes")
    results, finished = client_results(proc, count)
    check_equal([r for r, _ in results], [1] * count, "%s: results" % what)
    check(results[0][1][4:5] == b"\x0e", "%s: the reply %r is not a signature" % (what, results[0][1][:16]))
    check(all(reply == results[0][1] for _, reply in results), "%s: the replies differ" % what)
    check_equal(finished, list(range(count)), "%s: the order the requests were answered in" % what)
    check_equal(h.unlocks() - unlocks, 1, "%s: unlock commands" % what)
    check_equal(h.host.state(), ("open", 1), "%s: host state" % what)
    h.host.quit()


TESTS = [test_requests_wait_for_one_prompt, test_stop_while_requests_wait, test_pipe_requests_join_the_prompt,
         test_answers_in_arrival_order_across_channels]

SUITE = Suite(TESTS, context=Context, ui=True)
