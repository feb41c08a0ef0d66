"""Runs the unittest modules of tests/ under the running interpreter.

  python tests/run.py [-k PATTERN] [--summary FILE]   run, write the counts to FILE
  python tests/run.py --total FILE...                  add up summaries, print the closing line

Puts the repository root on sys.path; when no real numpy can be imported, it
also puts the placeholder package of tests/support/placeholder there so that
the module can load (numpy-backed tests skip under it).
"""
import json
import os
import sys
import unittest
import warnings

# The readers' FormatWarning about the damaged files the tests read on
# purpose; the tests that look at warnings catch them themselves.
warnings.filterwarnings("ignore", message=r'".*", line \d+: tally ')

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def total(files):
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    missing = 0
    for name in files:
        try:
            with open(name) as f:
                data = json.load(f)
        except (IOError, OSError, ValueError):
            missing += 1
            continue
        for key in counts:
            counts[key] += data[key]
    counts["failed"] += missing  # a runner that died counts as a failure
    print("%d passed, %d failed, %d skipped" % (counts["passed"], counts["failed"], counts["skipped"]))
    return 1 if counts["failed"] else 0


def main(argv):
    if argv[:1] == ["--total"]:
        return total(argv[1:])
    summary = None
    pattern = None
    while argv:
        opt = argv.pop(0)
        if opt == "--summary":
            summary = argv.pop(0)
        elif opt == "-k":
            pattern = argv.pop(0)
    sys.path.insert(0, ROOT)
    sys.path.insert(0, HERE)
    try:
        import numpy  # noqa: F401
    except ImportError:
        sys.path.append(os.path.join(HERE, "support", "placeholder"))
    loader = unittest.TestLoader()
    if pattern:
        loader.testMethodPrefix = "test"
    suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    if pattern:
        suite = filter_suite(suite, pattern)
    runner = unittest.TextTestRunner(verbosity=1, stream=sys.stdout)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(getattr(result, "unexpectedSuccesses", []))
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    tag = "Python %d.%d" % sys.version_info[:2]
    print("%s: %d passed, %d failed, %d skipped" % (tag, passed, failed, skipped))
    if summary:
        with open(summary, "w") as f:
            json.dump({"passed": passed, "failed": failed, "skipped": skipped}, f)
    return 1 if failed else 0


def filter_suite(suite, pattern):
    out = unittest.TestSuite()
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            out.addTests(filter_suite(item, pattern))
        elif pattern in item.id():
            out.addTest(item)
    return out


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
