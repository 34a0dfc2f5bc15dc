"""Tests of scripts/check-includes: clean trees pass, every kind of wrong
include fails with a line that names the file and the rule.

Usage: check_includes_test.py <path of check-includes> <source root>
"""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = None
SOURCE_ROOT = None


def run_check(root):
    p = subprocess.run([sys.executable, CHECK, "--root", root],
                       capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def make_tree(root, modules, files):
    """A tree with a top CMakeLists.txt naming `modules` and the given files."""
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write("project(x)\n# lowest first\nset(QS_MODULES\n  "
                + "\n  ".join(modules) + "  # a comment\n)\n")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


MODULES = ["base", "protocol/json", "protocol", "host/a", "host/b",
           "viewer/app", "menubar/ui"]


class PlantedTrees(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.root)

    def check(self, files):
        make_tree(self.root, MODULES, files)
        return run_check(self.root)

    def test_downward_includes_pass(self):
        rc, out = self.check({
            "base/a.h": "#pragma once\n",
            "protocol/json/w.h": '#include "base/a.h"\n',
            "protocol/p.cpp": '#include "protocol/json/w.h"\n#include "protocol/p.h"\n#include <vector>\n',
            "host/b/x.cpp": '#include "host/a/y.h"\n#include "protocol/p.h"\n',
            "viewer/app/v.cpp": '#include "protocol/p.h"\n',
            "menubar/ui/m.cpp": '#include "viewer/app/v.h"\n',
            # Outside the modules anything goes.
            "tests/host/t.cpp": '#include "menubar/ui/m.h"\n',
        })
        self.assertEqual(rc, 0, out)

    def test_faults(self):
        cases = {
            "upward include": (
                {"base/a.cpp": '#include "protocol/p.h"\n'},
                'base/a.cpp:1: base includes "protocol/p.h" of protocol, which comes after it'),
            "nested module is its own": (
                {"protocol/json/w.cpp": '\n#include "protocol/p.h"\n'},
                'protocol/json/w.cpp:2: protocol/json includes "protocol/p.h" of protocol'),
            "viewer includes host": (
                {"viewer/app/v.cpp": '#include "host/a/y.h"\n'},
                "viewer/app/v.cpp:1: viewer/app includes \"host/a/y.h\": the viewer and the menu-bar app never include host/"),
            "menu-bar app includes host": (
                {"menubar/ui/m.h": '#  include "host/b/z.h"\n'},
                "menubar/ui/m.h:1: menubar/ui includes \"host/b/z.h\": the viewer and the menu-bar app never include host/"),
            "module includes tests": (
                {"host/a/y.cpp": '#include "tests/support/x.h"\n', "tests/support/x.h": ""},
                'host/a/y.cpp:1: module host/a includes "tests/support/x.h" from tests/'),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                rc, out = self.check(files)
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_cycle_is_named_with_its_includes(self):
        rc, out = self.check({
            "host/a/y.cpp": '#include "host/b/z.h"\n',
            "host/b/z.cpp": '#include "host/a/y.h"\n',
        })
        self.assertEqual(rc, 1, out)
        self.assertIn("cycle between modules host/a, host/b: "
                      "host/a -> host/b (host/a/y.cpp:1); host/b -> host/a (host/b/z.cpp:1)", out)
        self.assertIn("check-includes: 2 fault(s)", out)

    def test_missing_module_list_is_an_error(self):
        with open(os.path.join(self.root, "CMakeLists.txt"), "w") as f:
            f.write("project(x)\n")
        rc, out = run_check(self.root)
        self.assertNotEqual(rc, 0)
        self.assertIn("no QS_MODULES list", out)


class OurTree(unittest.TestCase):
    def copy_of_our_modules(self, dest):
        """The top CMakeLists.txt and the sources of every module folder."""
        loader = importlib.machinery.SourceFileLoader("check_includes", CHECK)
        spec = importlib.util.spec_from_loader("check_includes", loader)
        checker = importlib.util.module_from_spec(spec)
        loader.exec_module(checker)
        shutil.copy(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), dest)
        modules = checker.read_module_order(SOURCE_ROOT)
        for rel in checker.source_files(SOURCE_ROOT, modules):
            os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE_ROOT, rel), os.path.join(dest, rel))

    def test_our_tree_passes(self):
        rc, out = run_check(SOURCE_ROOT)
        self.assertEqual(rc, 0, out)

    def test_a_planted_back_edge_in_our_tree_fails(self):
        with tempfile.TemporaryDirectory() as root:
            self.copy_of_our_modules(root)
            with open(os.path.join(root, "base", "result.h"), "a") as f:
                f.write('#include "transport/rtp/packet.h"\n')
            rc, out = run_check(root)
            self.assertEqual(rc, 1, out)
            self.assertIn('base includes "transport/rtp/packet.h" of transport/rtp, '
                          "which comes after it in the module order", out)
            # transport/rtp includes base, so the back-edge also closes a cycle.
            self.assertRegex(out, r"cycle between modules base, transport, transport/rtp: "
                                  r"base -> transport/rtp \(base/result.h:\d+\)")
            self.assertIn("check-includes: 2 fault(s)", out)


if __name__ == "__main__":
    CHECK, SOURCE_ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
