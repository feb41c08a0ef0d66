"""The README as a newcomer follows it: its quick start runs as written
(from a folder holding examples/demo.meshtal, as the source tree does), and
its links lead to files of the tree."""
from __future__ import print_function

import __future__
import io
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

README = os.path.join(helpers.ROOT, "README.md")


def text_of(path):
    with io.open(path, encoding="utf-8") as f:
        return f.read()


def readme():
    return text_of(README)


def section(text, title):
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def has_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


class Lines(object):
    """A standard output that keeps what is printed."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def lines(self):
        return "".join(self.parts).splitlines()


class ReadmeTest(unittest.TestCase):
    @unittest.skipUnless(helpers.has_numpy(), "needs numpy")
    @unittest.skipUnless(has_matplotlib(), "needs matplotlib (the quick start draws a picture)")
    def test_quick_start_runs_as_written(self):
        blocks = re.findall(r"```python\n(.*?)```", section(readme(), "Quick start"), re.S)
        self.assertEqual(len(blocks), 1)
        work = tempfile.mkdtemp(prefix="kuvo-readme-")
        self.addCleanup(shutil.rmtree, work)
        os.mkdir(os.path.join(work, "examples"))
        shutil.copy(os.path.join(helpers.ROOT, "examples", "demo.meshtal"), os.path.join(work, "examples"))
        here = os.getcwd()
        os.chdir(work)
        self.addCleanup(os.chdir, here)
        namespace = {"__name__": "__readme__"}
        code = compile(blocks[0], "README.md", "exec", __future__.print_function.compiler_flag, True)
        printed = Lines()
        stdout, sys.stdout = sys.stdout, printed
        try:
            exec(code, namespace)
        finally:
            sys.stdout = stdout
        self.assertEqual(len(printed.lines()), 2, printed.lines())
        self.assertTrue(printed.lines()[0].startswith("14 neutron (4, 1, 2, 1, 2)"), printed.lines())
        t, merged = namespace["t"], namespace["merged"]
        self.assertEqual((t.number, merged.number, merged.nps), (14, 14, 2 * t.nps))
        for name, magic in (("demo_14.png", b"\x89PNG"), ("demo_14.vtr", b"<?xml")):
            with open(os.path.join(work, name), "rb") as f:
                self.assertEqual(f.read(len(magic)), magic, name)

    def test_links_lead_to_files(self):
        pages = [README] + sorted(os.path.join(helpers.ROOT, "docs", n)
                                  for n in os.listdir(os.path.join(helpers.ROOT, "docs")) if n.endswith(".md"))
        missing = []
        for page in pages:
            links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text_of(page))
            folder = os.path.dirname(page)
            for link in links:
                target = os.path.normpath(os.path.join(folder, link))
                if "://" in link:
                    continue
                if not os.path.exists(target):
                    missing.append((os.path.relpath(page, helpers.ROOT), link))
        self.assertEqual(missing, [])
        self.assertIn("docs/reading.md", readme())

    def test_short(self):
        self.assertLess(readme().count("\n"), 250)


if __name__ == "__main__":
    unittest.main()
