#!/usr/bin/env python3
"""The one runner of the Python Windows tests: the drivers in tests/windows
(each a winetest.Suite named SUITE) and tests/e2e/cygwin_bridge_e2e_test.py
(unittest TestCases), each in a process of its own with its own time limit
and a fresh work folder WORK_DIR/DRIVER, one line per case, a summary of
what passed and failed, and exit code 1 when anything failed (2 for a usage
error).

    run_windows_tests.py BIN_DIR WORK_DIR [--only NAMES] [--screenshots DIR [--screenshots-only]]
                         [--bridge PATH] [--list]

BIN_DIR is build/win32/bin. --only runs only what it names (comma-separated
DRIVER or DRIVER.CASE, as --list prints them); --screenshots DIR also takes
the screenshots into DIR (cases named take_*_screenshot), --screenshots-only
takes them and nothing else; --bridge is the keyferry-bridge the bridge
test runs (default build/native/bin/keyferry-bridge); --list prints the
selected cases instead of running them. Needs DISPLAY and WINEPREFIX set up
(scripts/test-windows does both)."""
import argparse
import importlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(ROOT, "tests", "e2e")
sys.path.insert(0, HERE)
sys.path.insert(0, E2E)
from winetest import TestRun  # noqa: E402

# (driver, time limit in seconds), in the order they run.
DRIVERS = [
    ("dll_image_test", 60),
    ("kphost_test", 900),
    ("channel_test", 600),
    ("agent_channel_test", 900),
    ("cygwin_socket_test", 600),
    ("hostile_clients_test", 600),
    ("locked_workspace_test", 900),
    ("confirm_test", 600),
    ("pipe_channel_test", 900),
    ("cygwin_bridge_e2e_test", 900),
    ("many_keys_test", 600),
]
LIMITS = dict(DRIVERS)


class Driver:
    """A driver module and its cases: a SUITE's test functions, or the
    unittest TestCases of the module (cases named CLASS.METHOD)."""

    def __init__(self, name):
        self.name = name
        self.module = importlib.import_module(name)
        self.suite = getattr(self.module, "SUITE", None)

    def unittest_cases(self):
        found = {}

        def walk(suite):
            for test in suite:
                if isinstance(test, unittest.TestSuite):
                    walk(test)
                else:
                    found[test.id().split(".", 1)[1]] = test
        walk(unittest.defaultTestLoader.loadTestsFromModule(self.module))
        return found

    def names(self):
        return self.suite.names() if self.suite else list(self.unittest_cases())

    def screenshot_names(self):
        return self.suite.screenshot_names() if self.suite else []

    def run(self, bin_dir, work_dir, cases, screenshots, runner):
        """Runs the cases named (a list) in this process, counted in runner."""
        if self.suite:
            self.suite.run(bin_dir, work_dir, set(cases), screenshots, runner)
            return
        tests = self.unittest_cases()
        unittest.TestSuite(tests[name] for name in cases).run(UnittestResult(runner))


class RecordedRun(TestRun):
    """A TestRun that keeps its results in a file as they come, with the
    case running, so that a driver that runs out of time still tells what
    passed and where it was."""

    def __init__(self, path):
        super().__init__()
        self.path = path
        self.running = None
        self.save()

    def save(self):
        with open(self.path + ".new", "w") as f:
            json.dump({"passed": self.passed, "failed": self.failures, "running": self.running}, f)
        os.replace(self.path + ".new", self.path)

    def start(self, name):
        self.running = name
        self.save()

    def run(self, name, function, *args):
        self.start(name)
        super().run(name, function, *args)

    def ok(self, name, line):
        super().ok(name, line)
        self.running = None
        self.save()

    def failed(self, name, line):
        super().failed(name, line)
        self.running = None
        self.save()


class UnittestResult(unittest.TestResult):
    """Reports unittest's outcomes through a TestRun, with the same lines.
    A skipped test is a failure: every test here has what it needs; so are
    an expected failure and an unexpected success."""

    def __init__(self, runner):
        super().__init__()
        self.runner = runner
        self.started = time.time()

    @staticmethod
    def name(test):
        return test.id().split(".", 1)[1] if isinstance(test, unittest.TestCase) else test.id()

    def startTest(self, test):
        super().startTest(test)
        self.runner.start(self.name(test))
        self.started = time.time()

    def took(self, test):
        return "%s (%.1f s)" % (self.name(test), time.time() - self.started)

    def addSuccess(self, test):
        self.runner.ok(self.name(test), self.took(test))

    def addFailure(self, test, err):
        self.runner.failed(self.name(test), self.took(test) + ":\n" + self._exc_info_to_string(err, test))

    addError = addFailure

    def addSkip(self, test, reason):
        self.runner.failed(self.name(test), self.took(test) + ": skipped: " + reason)

    # A test marked as expected to fail passes nothing: both outcomes fail.
    def addExpectedFailure(self, test, err):
        self.runner.failed(self.name(test), self.took(test) + ": an expected failure:\n" +
                           self._exc_info_to_string(err, test))

    def addUnexpectedSuccess(self, test):
        self.runner.failed(self.name(test), self.took(test) + ": an unexpected success")

    def addSubTest(self, test, subtest, err):
        if err is not None:
            self.runner.failed(self.name(subtest), self.took(subtest) + ":\n" + self._exc_info_to_string(err, test))


def usage_error(message):
    print("run_windows_tests: " + message, file=sys.stderr)
    sys.exit(2)


def selection(only, screenshots, screenshots_only):
    """[(Driver, [case names])] of what the options select, in order."""
    named = {}  # driver -> the cases named
    whole = set()  # drivers named alone
    for item in filter(None, (only or "").split(",")):
        driver, _, case = item.partition(".")
        if driver not in LIMITS:
            usage_error("no driver %s (there are %s)" % (driver, ", ".join(LIMITS)))
        named.setdefault(driver, set())
        if case:
            named[driver].add(case)
        else:
            whole.add(driver)
    chosen = []
    for name, _ in DRIVERS:
        if only and name not in named:
            continue
        driver = Driver(name)
        names = driver.names()
        shots = driver.screenshot_names()
        cases = set()
        for case in sorted(named.get(name, ())):
            # A unittest class names its methods.
            matched = [n for n in names if n == case or n.startswith(case + ".")]
            if not matched:
                usage_error("%s has no case %s (it has %s)" % (name, case, ", ".join(names)))
            if case in shots and screenshots is None:
                usage_error("%s.%s takes a screenshot: give --screenshots DIR" % (name, case))
            cases.update(matched)
        if not only or name in whole:
            cases = [n for n in names if n not in shots or screenshots is not None]
        if screenshots_only:
            cases = [n for n in cases if n in shots]
        cases = [n for n in names if n in cases]
        if cases:
            chosen.append((driver, cases))
    return chosen


def run_child(driver, cases, args):
    """Runs one driver in a process of its own (the session it leads, so
    that a time-out ends every program it started); returns its results:
    (passed, failed, what went wrong beside the cases or None)."""
    work = os.path.join(args.work_dir, driver.name)
    results = work + ".results.json"
    if os.path.exists(results):
        os.remove(results)
    command = [sys.executable, os.path.abspath(__file__), args.bin_dir, args.work_dir, "--driver", driver.name,
               "--cases", ",".join(cases), "--results", results]
    if args.screenshots is not None:
        command += ["--screenshots", args.screenshots]
    env = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONDONTWRITEBYTECODE="1", KEYFERRY_WIN32_BIN=args.bin_dir,
               KEYFERRY_BRIDGE=args.bridge, KEYFERRY_FIXTURES=os.path.join(ROOT, "tests", "fixtures", "keyfiles"))
    limit = LIMITS[driver.name]
    proc = subprocess.Popen(command, env=env, start_new_session=True)
    problem = None
    try:
        proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        problem = "timed out after %d s" % limit
    finally:
        if proc.poll() is None:  # out of time, or the runner interrupted
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    try:
        with open(results) as f:
            outcome = json.load(f)
    except (OSError, ValueError):
        outcome = {"passed": [], "failed": [], "running": None}
    if problem is None and proc.returncode != 0 and not outcome["failed"]:
        problem = "exit code %d" % proc.returncode
    if problem and outcome["running"]:  # the case it did not finish fails
        outcome["failed"].append(outcome["running"])
        problem += " in " + outcome["running"]
    # Every selected case must have an outcome of its own: one the driver
    # never reported (not run, or run under another name) fails.
    reported = set(outcome["passed"]) | set(outcome["failed"])
    unreported = [case for case in cases if case not in reported]
    if unreported:
        for case in unreported:
            print("[  FAILED  ] %s: selected but not reported" % case, flush=True)
        outcome["failed"] += unreported
        problem = (problem + "; " if problem else "") + "%d selected case(s) not reported" % len(unreported)
    return outcome["passed"], outcome["failed"], problem


def in_child(args):
    """--driver: runs the cases of one driver here and writes the results."""
    driver = Driver(args.driver)
    work = os.path.join(args.work_dir, driver.name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    runner = RecordedRun(args.results)
    driver.run(args.bin_dir, work, [c for c in args.cases.split(",") if c], args.screenshots, runner)
    return runner.summary()


def main():
    parser = argparse.ArgumentParser(description="Runs the Python Windows tests under Wine.")
    parser.add_argument("bin_dir", metavar="BIN_DIR")
    parser.add_argument("work_dir", metavar="WORK_DIR")
    parser.add_argument("--only", metavar="NAMES", help="DRIVER or DRIVER.CASE, comma-separated")
    parser.add_argument("--screenshots", metavar="DIR", help="also take the screenshots into DIR")
    parser.add_argument("--screenshots-only", action="store_true", help="take the screenshots and nothing else")
    parser.add_argument("--bridge", metavar="PATH", default=os.path.join(ROOT, "build", "native", "bin",
                                                                          "keyferry-bridge"))
    parser.add_argument("--list", action="store_true", help="print the selected cases, run nothing")
    parser.add_argument("--driver", help=argparse.SUPPRESS)
    parser.add_argument("--cases", help=argparse.SUPPRESS)
    parser.add_argument("--results", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.bin_dir = os.path.abspath(args.bin_dir)
    args.work_dir = os.path.abspath(args.work_dir)
    if args.screenshots is not None:
        args.screenshots = os.path.abspath(args.screenshots)
    elif args.screenshots_only:
        usage_error("--screenshots-only needs --screenshots DIR")
    if args.driver:
        return in_child(args)

    chosen = selection(args.only, args.screenshots, args.screenshots_only)
    if not chosen:
        usage_error("nothing selected")
    if args.list:
        for driver, cases in chosen:
            for case in cases:
                print("%s.%s" % (driver.name, case))
        return 0
    os.makedirs(args.work_dir, exist_ok=True)
    lines = []
    passed = failed = 0
    failures = []
    for driver, cases in chosen:
        print("== %s: %d selected, time limit %d s" % (driver.name, len(cases), LIMITS[driver.name]), flush=True)
        ok, bad, problem = run_child(driver, cases, args)
        passed += len(ok)
        failed += len(bad)
        failures += ["%s.%s" % (driver.name, case) for case in bad]
        line = "%s: %d passed, %d failed%s" % (driver.name, len(ok), len(bad), (": " + ", ".join(bad)) if bad else "")
        if problem:
            failures.append("%s (%s)" % (driver.name, problem))
            line += "; " + problem
            print("[  FAILED  ] %s: %s" % (driver.name, problem), flush=True)
        lines.append(line)
    print("== summary")
    for line in lines:
        print(line)
    if failures:
        print("run_windows_tests: %d passed, %d failed: %s" % (passed, failed, ", ".join(failures)))
        return 1
    print("run_windows_tests: all %d passed" % passed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
