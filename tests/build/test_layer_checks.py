#!/usr/bin/env python3
"""The layer checks refuse planted violations and pass the forms the tree uses.

Each case writes a small tree (or compiles a few objects) in a temporary
folder and runs the check over it with the project's own table.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_include_layers  # noqa: E402
import check_symbol_layers  # noqa: E402


def scratch(case):
    folder = tempfile.TemporaryDirectory()
    case.addCleanup(folder.cleanup)
    return folder.name


def write(top, path, text):
    full = os.path.join(top, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(textwrap.dedent(text))


class IncludeLayers(unittest.TestCase):
    def tree(self, files):
        top = scratch(self)
        base = {
            "efistub/efi_call.h": "#pragma once\n",
            "image/boot_param_page.h": "#pragma once\n",
            "image/image_format.h": "#pragma once\n",
            "paging/entry_stub.inc": "\n",
        }
        for path, text in {**base, **files}.items():
            write(top, path, text)
        return check_include_layers.check(top)

    def test_refused_forms(self):
        upward = [
            ("quoted", "placement/a.cpp", '#include "efistub/efi_call.h"\n'),
            ("angle brackets", "placement/a.cpp", "#include <efistub/efi_call.h>\n"),
            ("through ..", "placement/a.cpp", '#include "image/../efistub/efi_call.h"\n'),
            ("beside the file, through ..", "placement/a.cpp", '#include "../efistub/efi_call.h"\n'),
            ("spaces and no space", "placement/a.cpp", '  #  include"efistub/efi_call.h"\n'),
            ("records code from base", "base/a.cpp", '#include "image/image_format.h"\n'),
            ("the page from hw", "hw/a.cpp", '#include "image/boot_param_page.h"\n'),
            ("one road's top from the other", "pmentry/a.S", '#include "efistub/efi_call.h"\n'),
            ("outside the tree", "paging/a.cpp", '#include "../../elsewhere/x.h"\n'),
        ] + [(f"a {ext} file", f"paging/a{ext}", '#include "efistub/efi_call.h"\n')
             for ext in (".S", ".hpp", ".cc", ".inc", ".h", ".c", ".cxx")]
        for name, path, text in upward:
            with self.subTest(name):
                problems = self.tree({path: text})
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(path, problems[0])

    def test_allowed_forms(self):
        fine = {
            "placement/a.cpp": """\
                #include <cstdint>
                #include <sys/mman.h>
                #include "image/image_format.h"
                #include "generated_values.h"
                """,
            "paging/entry_stubs.S": '#include "entry_stub.inc"\n',
            "paging/b.cpp": '#include "./entry_stub.inc"\n',
            "base/a.cpp": '#include "image/boot_param_page.h"\n',
            "efistub/a.cpp": '#include "paging/entry_stub.inc"\n',
            "imagelink/payload.S": '#include "payload_values.h"\n',
        }
        self.assertEqual(self.tree(fine), [])

    def test_a_folder_without_a_place(self):
        problems = self.tree({"newfolder/a.cpp": "\n"})
        self.assertEqual(problems, ["newfolder/: a folder with no place in the layers"])


class SymbolLayers(unittest.TestCase):
    def objects(self, sources):
        root = scratch(self)
        objects = []
        for path, text in sources.items():
            write(root, path, text)
            obj = os.path.join(root, path + ".o")
            subprocess.run(["cc", "-c", "-x", "c", os.path.join(root, path), "-o", obj], check=True)
            objects.append(obj)
        return check_symbol_layers.check(root, objects)

    def test_refused_calls(self):
        cases = [
            ("a declaration in a .cpp, no include",
             {"placement/a.cpp": "void efi_stub_thing(void); void f(void) { efi_stub_thing(); }\n",
              "efistub/b.cpp": "void efi_stub_thing(void) {}\n"},
             "placement/ may not take efi_stub_thing from efistub/"),
            ("data of a higher layer",
             {"base/a.cpp": "extern int sev_word; int f(void) { return sev_word; }\n",
              "ccguest/b.cpp": "int sev_word = 1;\n"},
             "base/ may not take sev_word from ccguest/"),
            ("the records' code from base, though base reads their layout",
             {"base/a.cpp": "int walk(void); int f(void) { return walk(); }\n",
              "image/b.cpp": "int walk(void) { return 0; }\n"},
             "base/ may not take walk from image/"),
            ("the legacy road calling an entry",
             {"paging/a.cpp": "extern char entry32[]; char* f(void) { return entry32; }\n",
              "pmentry/b.cpp": "char entry32[16];\n"},
             "paging/ may not take entry32 from pmentry/"),
            ("one road's top calling the other",
             {"efistub/a.cpp": "void relocated(void); void f(void) { relocated(); }\n",
              "pmentry/b.cpp": "void relocated(void) {}\n"},
             "efistub/ may not take relocated from pmentry/"),
        ]
        for name, sources, expected in cases:
            with self.subTest(name):
                problems = self.objects(sources)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(expected, problems[0])

    def test_allowed_calls(self):
        sources = {
            # One layer calls itself in a circle.
            "extract/a.cpp": "void place(void); void extract_thing(void) { place(); }\n",
            "placement/b.cpp": "void extract_thing(void); void place(void) { extract_thing(); }\n",
            # Downward, and a symbol that only the link provides.
            "efistub/c.cpp": "void place(void); extern char __image_end[];\n"
                             "char* f(void) { place(); return __image_end; }\n",
            "image/d.cpp": "void mem_fill(void); void g(void) { mem_fill(); }\n",
            "base/e.cpp": "void mem_fill(void) {}\n",
        }
        self.assertEqual(self.objects(sources), [])

    def test_an_object_outside_the_folders(self):
        problems = self.objects({"zstd/a.cpp": "void f(void) {}\n"})
        self.assertEqual(len(problems), 1)
        self.assertIn("outside the layers' folders", problems[0])


if __name__ == "__main__":
    unittest.main()
