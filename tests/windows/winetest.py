"""Helpers for driving Windows programs under Wine from Python tests: line
channels to kphost.exe and uidriver.exe, with a time limit on every wait."""
import json
import os
import queue
import subprocess
import threading
import time

ANSWER_TIMEOUT = 20.0


def windows_path(path):
    """A Linux path as Wine's Z: drive sees it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_ready(stream, timeout=ANSWER_TIMEOUT):
    """The first line of a helper's output (its "ready"), or "" when none
    comes within timeout seconds."""
    result = queue.Queue()
    threading.Thread(target=lambda: result.put(stream.readline()), daemon=True).start()
    try:
        line = result.get(timeout=timeout)
    except queue.Empty:
        return ""
    return line.decode("latin-1") if isinstance(line, bytes) else line


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class Channel:
    """A program under Wine that answers one line per command line."""

    def __init__(self, args, cwd=None):
        self.args = args
        self.proc = subprocess.Popen(["wine"] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=cwd, text=True, encoding="latin-1",
                                     bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout=ANSWER_TIMEOUT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("%s: no answer within %.0f s" % (os.path.basename(self.args[0]), timeout))
        if line is None:
            raise AssertionError("%s ended (exit code %s)" % (os.path.basename(self.args[0]), self.proc.poll()))
        return line

    def no_answer_yet(self, wait=0.3):
        try:
            line = self.lines.get(timeout=wait)
        except queue.Empty:
            return True
        self.lines.put(line)
        return False

    def ask(self, command, timeout=ANSWER_TIMEOUT):
        self.send(command)
        return self.answer(timeout)

    def ok(self, command, timeout=ANSWER_TIMEOUT):
        line = self.ask(command, timeout)
        if not line.startswith("ok"):
            raise AssertionError("%r answered %r" % (command, line))
        return line[3:]

    def close(self, timeout=20):
        try:
            if self.proc.stdin:
                self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("%s did not end within %d s" % (os.path.basename(self.args[0]), timeout))


class UiDriver(Channel):
    def __init__(self, bin_dir):
        super().__init__([os.path.join(bin_dir, "uidriver.exe")])

    def find(self, cls, title):
        line = self.ask("find %s %s" % (quote(cls), quote(title)))
        return line[3:] if line.startswith("ok") else None

    def wait(self, cls, title, ms=10000):
        return self.ok("wait %s %s %d" % (quote(cls), quote(title), ms), timeout=ms / 1000 + 10)

    def gone(self, hwnd, ms=10000):
        self.ok("gone %s %d" % (hwnd, ms), timeout=ms / 1000 + 10)

    def info(self, hwnd):
        return json.loads(self.ok("info " + hwnd))

    def controls(self, hwnd):
        return {c["id"]: c for c in json.loads(self.ok("controls " + hwnd))}

    def all_controls(self, hwnd):
        return json.loads(self.ok("controls " + hwnd))

    def click(self, hwnd, control):
        self.ok("click %s %d" % (hwnd, control))

    def settext(self, hwnd, control, text):
        self.ok("settext %s %d %s" % (hwnd, control, quote(text)))

    def listbox(self, hwnd, control):
        """The strings of a list box, in its order."""
        return json.loads(self.ok("listbox %s %d" % (hwnd, control)))

    def close(self, hwnd=None, timeout=20):
        """With a window: posts WM_CLOSE to it. Without: ends the driver."""
        if hwnd is None:
            return super().close(timeout)
        self.ok("close " + hwnd)

    def balloon(self, text=None, ms=20000):
        """Waits for a visible balloon (showing exactly text, when given)."""
        command = "balloon %d" % ms + ("" if text is None else " " + quote(text))
        return json.loads(self.ok(command, timeout=ms / 1000 + 10))

    def message_box(self, caption, ms=10000):
        """Waits for a message box; returns (hwnd, its text)."""
        hwnd = self.wait("#32770", caption, ms)
        texts = [c["text"] for c in self.all_controls(hwnd) if c["class"].lower() == "static" and c["text"]]
        return hwnd, "\n".join(texts)


class KpHost(Channel):
    """kphost.exe with the plug-in, a configuration file and a database. Its
    first line, "ready" (it reads commands from then on), is not an answer:
    it sets started instead; nor are the lines that tell the plug-in's
    message boxes ("box: CAPTION: TEXT"): box() reads them."""

    BUSY = "busy: a dialog is open"

    def __init__(self, bin_dir, work_dir, config_text=None, database_text=None, locked=False, files=None):
        self.started = threading.Event()
        self.boxes = queue.Queue()
        os.makedirs(work_dir, exist_ok=True)
        self.config_path = os.path.join(work_dir, "config.txt")
        if config_text is not None:
            with open(self.config_path, "w", newline="\n") as f:
                f.write(config_text)
        elif os.path.exists(self.config_path):
            os.remove(self.config_path)
        for name, content in (files or {}).items():
            with open(os.path.join(work_dir, name), "wb") as f:
                f.write(content)
        args = [os.path.join(bin_dir, "kphost.exe"), "--plugin", windows_path(os.path.join(bin_dir, "Keyferry.dll")),
                "--config", windows_path(self.config_path)]
        if database_text is not None:
            db = os.path.join(work_dir, "database.txt")
            with open(db, "w", newline="\n") as f:
                f.write(database_text)
            args += ["--database", windows_path(db)]
        if locked:
            args.append("--locked")
        super().__init__(args, cwd=work_dir)

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\r\n")
            if line == "ready" and not self.started.is_set():
                self.started.set()
                continue
            if line.startswith("box: "):
                self.boxes.put(line[5:])
                continue
            self.lines.put(line)
        self.lines.put(None)

    def box(self, timeout=ANSWER_TIMEOUT):
        """The next message box the plug-in showed, as "CAPTION: TEXT"."""
        try:
            return self.boxes.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("kphost.exe told no message box within %.0f s" % timeout)

    def wait_ready(self, timeout=ANSWER_TIMEOUT):
        """True once the host has written its ready line (within timeout)."""
        return self.started.wait(timeout)

    def state(self):
        words = self.ok("state").split()
        return words[0], int(words[1])

    def config(self):
        if not os.path.exists(self.config_path):
            return {}
        values = {}
        with open(self.config_path, encoding="latin-1") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                values[key] = value
        return values

    def quit(self):
        self.ok("quit")
        code = self.close()
        if code != 0:
            raise AssertionError("kphost exit code %d" % code)


class HostContext:
    """What a test function gets: the kphost.exe processes it started (each
    in a folder of its own under work_dir), killed at cleanup, and the UI
    driver in ui when the run has one."""

    def __init__(self, bin_dir, work_dir):
        self.bin_dir = bin_dir
        self.work_dir = work_dir
        self.ui = None
        self.hosts = []

    def host(self, name, **kwargs):
        h = KpHost(self.bin_dir, os.path.join(self.work_dir, name), **kwargs)
        self.hosts.append(h)
        return h

    def cleanup(self):
        for h in self.hosts:
            if h.proc.poll() is None:
                h.proc.kill()
                h.proc.wait()
        self.hosts = []


class TestRun:
    """Runs named test functions, prints one line per test, counts failures."""

    def __init__(self):
        self.passed = []
        self.failures = []

    def run(self, name, function, *args):
        start = time.time()
        try:
            function(*args)
        except Exception as e:  # a failed check or a broken channel alike
            self.failed(name, "%s (%.1f s): %s" % (name, time.time() - start, e))
            return
        self.ok(name, "%s (%.1f s)" % (name, time.time() - start))

    def ok(self, name, line):
        self.passed.append(name)
        print("[       OK ] " + line, flush=True)

    def failed(self, name, line):
        self.failures.append(name)
        print("[  FAILED  ] " + line, flush=True)

    def summary(self):
        print("%d tests, %d failed%s" % (len(self.passed) + len(self.failures), len(self.failures),
                                         (": " + ", ".join(self.failures)) if self.failures else ""), flush=True)
        return 1 if self.failures else 0


class Suite:
    """A driver's cases in the one form tests/windows/run_windows_tests.py
    runs: test functions, each named by its __name__.

    tests take a context, context(bin_dir, work_dir) (a HostContext by
    default), cleaned up after each. With shared = (start name,
    make_agent), make_agent(ctx) first makes one agent that each of
    shared_tests takes, then finish(agent) runs when given (else the
    agent's host quits: "host ends cleanly"); this part comes before tests
    and runs only when one of shared_tests or finish is selected.
    screenshots are (name, function, file name) cases run as function(ctx,
    path) only when the run is given a folder for screenshots, after the
    others. With ui, ctx.ui holds a UI driver all the while."""

    HOST_ENDS = "host ends cleanly"

    def __init__(self, tests=(), context=HostContext, ui=False, shared=None, shared_tests=(), finish=None,
                 screenshots=()):
        self.tests = list(tests)
        self.context = context
        self.ui = ui
        self.shared = shared
        self.shared_tests = list(shared_tests)
        self.finish = finish
        self.screenshots = list(screenshots)

    def names(self):
        """The names of the cases a run can select, in their order."""
        names = [t.__name__ for t in self.shared_tests]
        if self.finish is not None:
            names.append(self.finish.__name__)
        names += [t.__name__ for t in self.tests]
        return names + [name for name, _, _ in self.screenshots]

    def screenshot_names(self):
        return [name for name, _, _ in self.screenshots]

    def run(self, bin_dir, work_dir, only=None, screenshots=None, runner=None):
        """Runs the cases named in only (all when None) with a context of
        bin_dir and work_dir, printing one line per case, counted in runner
        (a new TestRun when None); returns the runner."""
        runner = runner or TestRun()
        wanted = lambda name: only is None or name in only  # noqa: E731
        ctx = self.context(bin_dir, work_dir)
        if self.ui:
            ctx.ui = UiDriver(bin_dir)
        try:
            self._run_shared(ctx, runner, wanted)
            for test in self.tests:
                if wanted(test.__name__):
                    try:
                        runner.run(test.__name__, test, ctx)
                    finally:
                        ctx.cleanup()
            for name, function, file_name in self.screenshots:
                if screenshots is not None and wanted(name):
                    try:
                        runner.run(name, function, ctx, os.path.join(screenshots, file_name))
                    finally:
                        ctx.cleanup()
        finally:
            if ctx.ui is not None:
                try:
                    ctx.ui.ok("quit")
                except AssertionError:
                    pass
                ctx.ui.close()
        return runner

    def _run_shared(self, ctx, runner, wanted):
        tests = [t for t in self.shared_tests if wanted(t.__name__)]
        if self.shared is None or not (tests or (self.finish is not None and wanted(self.finish.__name__))):
            return
        start_name, make_agent = self.shared
        agents = []
        try:
            runner.run(start_name, lambda: agents.append(make_agent(ctx)))
            if not agents:
                return
            for test in tests:
                runner.run(test.__name__, test, agents[0])
            if self.finish is None:
                runner.run(self.HOST_ENDS, agents[0].host.quit)
            else:
                runner.run(self.finish.__name__, self.finish, agents[0])
        finally:
            ctx.cleanup()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise AssertionError("%s: expected %r, got %r" % (what, expected, actual))


def grab_screen(path, x, y, width, height, margin=8):
    """Saves the screen rectangle (with a margin) as a PNG file."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    full = path + ".full.png"
    subprocess.run(["import", "-window", "root", full], check=True, timeout=60)
    crop = "%dx%d+%d+%d" % (width + 2 * margin, height + 2 * margin, max(x - margin, 0), max(y - margin, 0))
    subprocess.run(["convert", full, "-crop", crop, "+repage", path], check=True, timeout=60)
    os.remove(full)
    print("screenshot: %s" % path)


# --- the Cygwin/MSYS socket emulation, from the Linux side ---------------------

# The digits in upper case, as Cygwin writes them.
SOCKET_FILE_PATTERN = rb"!<socket >([1-9][0-9]*) s ([0-9A-F]{8})-([0-9A-F]{8})-([0-9A-F]{8})-([0-9A-F]{8})\x00"


def read_socket_file(path):
    """(port, 16-byte secret) from a socket file that must hold exactly the
    announced text and its zero byte."""
    import re
    import struct
    with open(path, "rb") as f:
        data = f.read()
    m = re.fullmatch(SOCKET_FILE_PATTERN, data)
    if not m:
        raise AssertionError("socket file %s holds %r" % (path, data))
    secret = b"".join(struct.pack("<I", int(word, 16)) for word in m.groups()[1:])
    return int(m.group(1)), secret


def wait_for_file(path, timeout=ANSWER_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.monotonic() > deadline:
            raise AssertionError("%s did not appear" % path)
        time.sleep(0.05)


class CygwinConnection:
    """A TCP connection to the emulation, speaking its steps byte by byte."""

    def __init__(self, port, timeout=ANSWER_TIMEOUT, receive_buffer=None):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:  # before connecting, so that the window offered is small from the start
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def receive_exactly(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def handshake(self, secret, pid=4242, uid=1000, gid=1001):
        """Secret and credentials; returns the agent's (pid, uid, gid)."""
        import struct
        self.send(secret)
        echo = self.receive_exactly(16)
        if echo != secret:
            raise AssertionError("secret echo %r" % echo)
        self.send(struct.pack("<III", pid, uid, gid))
        answer = self.receive_exactly(12)
        if len(answer) != 12:
            raise AssertionError("credentials answer %r" % answer)
        return struct.unpack("<III", answer)

    def reply(self):
        import struct
        head = self.receive_exactly(4)
        if len(head) < 4:
            return head
        return head + self.receive_exactly(struct.unpack(">I", head)[0])

    def request(self, payload):
        import struct
        self.send(struct.pack(">I", len(payload)) + payload)
        return self.reply()

    def ended(self):
        """'closed' (end of stream), 'reset' (closed with our bytes unread)
        or the bytes that came instead."""
        try:
            data = self.sock.recv(1)
        except ConnectionResetError:
            return "reset"
        return "closed" if data == b"" else data
