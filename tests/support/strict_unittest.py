#!/usr/bin/env python3
"""Runs the unittest TestCases of one test script, as its own
unittest.main() would, except that what unittest counts as a pass without
the test's checks having passed fails the run: a skipped test, an expected
failure, an unexpected success, and a run of no test at all. The CTest
entries of the Python tests (tests/e2e, tests/layers_test.py) run through
it.

    strict_unittest.py SCRIPT [unittest's arguments, e.g. -v or TestCase.test_name]
"""
import importlib.util
import os
import sys
import unittest


class StrictResult(unittest.TextTestResult):
    def wasSuccessful(self):
        return (super().wasSuccessful() and self.testsRun > 0 and not self.skipped and not self.expectedFailures
                and not self.unexpectedSuccesses)

    def printErrors(self):
        super().printErrors()
        for test, reason in self.skipped:
            self.stream.writeln("FAILED (a skip is a failure here): %s: %s" % (test.id(), reason))
        for test, _ in self.expectedFailures:
            self.stream.writeln("FAILED (an expected failure is a failure here): %s" % test.id())
        for test in self.unexpectedSuccesses:
            self.stream.writeln("FAILED (an unexpected success is a failure here): %s" % test.id())
        if self.testsRun == 0:
            self.stream.writeln("FAILED: no test ran")


class StrictRunner(unittest.TextTestRunner):
    resultclass = StrictResult


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    script = os.path.abspath(sys.argv[1])
    sys.argv = [script] + sys.argv[2:]  # as the script would see them run on its own
    sys.path.insert(0, os.path.dirname(script))
    name = os.path.splitext(os.path.basename(script))[0]
    spec = importlib.util.spec_from_file_location(name, script)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    program = unittest.main(module=module, argv=sys.argv, exit=False,
                            testRunner=StrictRunner)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
