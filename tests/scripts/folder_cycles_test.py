#!/usr/bin/env python3
"""scripts/folder-cycles on tiny trees: each case is a tree of sources, the roots asked, the pairs it must print
and its exit status. The script runs from a copy in the tree, so the tree is its project.

Usage: folder_cycles_test.py SOURCE_DIR
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])

BOTH_WAYS = {
    "Tomery/A/a.cpp": '#include "Tomery/B/b.hpp"\n',
    "Tomery/B/b.cpp": '#include "Tomery/A/a.hpp"\n',
    "Tomery/A/a.hpp": "",
    "Tomery/B/b.hpp": "",
}

# (what it shows, files, roots, pairs printed, exit status)
CASES = [
    ("two folders by project paths", BOTH_WAYS, [], {"Tomery: A <-> B"}, 1),
    ("one way only", {
        "Tomery/A/a.cpp": '#include "Tomery/B/b.hpp"\n',
        "Tomery/B/b.hpp": "",
    }, [], set(), 0),
    ("a folder's own subfolders are the folder", {
        "Tomery/A/a.cpp": '#include "Tomery/A/Deep/d.hpp"\n',
        "Tomery/A/Deep/d.hpp": '#include "Tomery/B/b.hpp"\n',
        "Tomery/B/b.hpp": '#include "../A/Deep/d.hpp"\n',
    }, [], {"Tomery: A <-> B"}, 1),
    ("an include by a path beside the file", {
        "Tomery/A/a.cpp": '#include "../B/b.hpp"\n',
        "Tomery/B/b.hpp": '#include "Tomery/A/a.hpp"\n',
        "Tomery/A/a.hpp": "",
    }, [], {"Tomery: A <-> B"}, 1),
    ("a file beside the includer wins over the project's, as in the compiler", {
        "Tomery/A/a.cpp": '#include "Tomery/B/b.hpp"\n',
        "Tomery/A/Tomery/B/b.hpp": "",
        "Tomery/B/b.hpp": '#include "Tomery/A/a.hpp"\n',
        "Tomery/A/a.hpp": "",
    }, [], set(), 0),
    ("includes inside block comments are no includes", {
        "Tomery/A/a.cpp": '/* Used as\n#include "Tomery/B/b.hpp"\n */\n',
        "Tomery/B/b.cpp": '#include "Tomery/A/a.hpp" /* not\n#include "Tomery/C/c.hpp" */\n',
        "Tomery/C/c.hpp": '#include "Tomery/B/b.hpp"\n',
        "Tomery/A/a.hpp": "",
        "Tomery/B/b.hpp": "",
    }, [], set(), 0),
    ("a directive after a closed comment counts", {
        "Tomery/A/a.cpp": '/* one */ // a note\n/* two */ #include "Tomery/B/b.hpp" // why\n',
        "Tomery/B/b.cpp": '#include "Tomery/A/a.hpp"\n',
        "Tomery/A/a.hpp": "",
        "Tomery/B/b.hpp": "",
    }, [], {"Tomery: A <-> B"}, 1),
    ("a comment opener inside a string starts no comment", {
        "Tomery/A/a.cpp": 'const char* glob = "/*";\n#include "Tomery/B/b.hpp"\n',
        "Tomery/B/b.cpp": '#include "Tomery/A/a.hpp"\n',
        "Tomery/A/a.hpp": "",
        "Tomery/B/b.hpp": "",
    }, [], {"Tomery: A <-> B"}, 1),
    (".h headers and .inl bodies include too", {
        "Tomery/A/a.h": '#include "a.inl"\n',
        "Tomery/A/a.inl": '#include "Tomery/B/b.h"\n',
        "Tomery/B/b.h": '#include "Tomery/A/a.h"\n',
    }, [], {"Tomery: A <-> B"}, 1),
    ("angle brackets name project paths", {
        "Tomery/A/a.cpp": "#include <Tomery/B/b.hpp>\n#include <vector>\n",
        "Tomery/B/b.cpp": '#include "Tomery/A/a.hpp"\n',
        "Tomery/A/a.hpp": "",
        "Tomery/B/b.hpp": "",
    }, [], {"Tomery: A <-> B"}, 1),
    ("a root that is its own include folder", {
        "conv/src/mobi/a.cpp": '#include "epub/b.hpp"\n#include "text.hpp"\n',
        "conv/src/epub/b.cpp": '#include "mobi/a.hpp"\n',
        "conv/src/mobi/a.hpp": "",
        "conv/src/epub/b.hpp": "",
        "conv/src/text.hpp": '#include "mobi/a.hpp"\n',
    }, ["conv/src"], {"conv/src: epub <-> mobi", "conv/src: . <-> mobi"}, 1),
    ("files outside the root are left out", {
        "Tomery/A/a.cpp": '#include "Sources/Lib/l.hpp"\n',
        "Sources/Lib/l.hpp": '#include "Tomery/A/a.hpp"\n',
        "Tomery/A/a.hpp": "",
    }, [], set(), 0),
]


def run(files, roots):
    with tempfile.TemporaryDirectory() as folder:
        project = pathlib.Path(folder)
        (project / "scripts").mkdir()
        shutil.copy(SOURCE / "scripts" / "folder-cycles", project / "scripts" / "folder-cycles")
        for name, text in files.items():
            path = project / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(project / "scripts" / "folder-cycles"), *roots],
                              capture_output=True, text=True, cwd="/")


class FolderCyclesTest(unittest.TestCase):
    def test_it_finds_the_pairs_the_compiler_sees(self):
        for what, files, roots, pairs, status in CASES:
            with self.subTest(what):
                done = run(files, roots)
                printed = {line for line in done.stdout.splitlines() if " <-> " in line}
                self.assertEqual(printed, pairs, done.stdout + done.stderr)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)

    def test_a_root_that_is_not_a_folder_is_an_error(self):
        for roots in (["Nowhere"], ["Tomery", "Nowhere"], ["Tomery/A/a.cpp"]):
            with self.subTest(roots=roots):
                done = run(BOTH_WAYS, roots)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("Nowhere" if "Nowhere" in roots else "a.cpp", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
