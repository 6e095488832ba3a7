#!/usr/bin/env python3
"""scripts/kind-check against its fixtures: it names every wrap in
kind_check/lost_kind.cpp (the calls whose first line ends in `// lost`) and
passes every form in kind_check/kept_kind.cpp."""

import re
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CHECK = ROOT / "scripts" / "kind-check"
FIXTURES = HERE / "kind_check"


def run(*files):
    return subprocess.run([sys.executable, str(CHECK), *map(str, files)], capture_output=True, text=True)


class KindCheck(unittest.TestCase):
    def test_names_every_wrap_that_loses_the_kind(self):
        fixture = FIXTURES / "lost_kind.cpp"
        marked = [n for n, line in enumerate(fixture.read_text().splitlines(), 1) if line.endswith("// lost")]
        self.assertEqual(len(marked), 6)
        result = run(fixture)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        named = [int(m.group(1)) for m in re.finditer(r"lost_kind\.cpp:(\d+):", result.stderr)]
        self.assertEqual(named, marked)
        self.assertIn("6 errors are made of another error's text without its kind", result.stderr)

    def test_passes_the_wraps_that_keep_it(self):
        result = run(FIXTURES / "kept_kind.cpp")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_one_bad_file_fails_the_whole_run(self):
        result = run(FIXTURES / "kept_kind.cpp", FIXTURES / "lost_kind.cpp")
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("kept_kind.cpp", result.stderr)


if __name__ == "__main__":
    unittest.main()
