#!/usr/bin/env python3
"""The layer check on small trees of its own: what it lets through, what it refuses and how it says so."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_layers  # noqa: E402

RULES = {
    "low": "+low/\nsub/: -low/private.h\n",
    "mid": "+mid/ +low/ -low/ui/\n+low/ui/queue.h\ntests: +svc/ +low/ui/\n",
    "svc": "+svc/ +mid/ +low/\n",
}


class CheckLayersTest(unittest.TestCase):
    def tree(self, files, rules=RULES):
        root = tempfile.mkdtemp(prefix="layers_")
        self.addCleanup(shutil.rmtree, root)
        for top, text in rules.items():
            os.makedirs(os.path.join(root, top), exist_ok=True)
            with open(os.path.join(root, top, check_layers.RULES_FILE), "w") as f:
                f.write(text)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        return root

    def test_cases(self):
        # (file, its text, None when it keeps the rules, else a text the one problem must hold)
        cases = [
            ("mid/a.cpp", '#include "low/x.h"\n#include <vector>\n', None),
            ("mid/b.cpp", '// x\n#include "svc/s.h"\n', 'mid/b.cpp:2: #include "svc/s.h": mid/ may not include svc/s.h; '
                                                    "no rule of mid/INCLUDE_RULES allows it"),
            ("mid/c.cpp", '#include "low/ui/gdi.h"\n', "refused by '-low/ui/' (mid/INCLUDE_RULES:1)"),
            ("mid/d.cpp", '#  include "low/ui/queue.h"\n', None),  # a longer prefix wins
            ("mid/tests/t.cpp", '#include "svc/s.h"\n#include "low/ui/gdi.h"\n', None),
            ("low/e.h", '#include "mid/m.h"\n', "low/e.h:1:"),
            ("low/sub/f.h", '#include "low/private.h"\n', "refused by 'sub/: -low/private.h' (low/INCLUDE_RULES:2)"),
            ("low/g.h", '#include "low/private.h"\n', None),
            ("low/sub/h.cpp", '#include "../../mid/m.h"\n', "low/sub/h.cpp:1: #include \"../../mid/m.h\": low/ may not include mid/m.h"),
            ("low/j.cpp", '#include "version.h"\n', None),  # no file of the tree: a generated or system header
            ("svc/i.cpp", '#include "mid/m.h"\n', None),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                problems = check_layers.check(self.tree({path: text, "mid/m.h": ""}))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_include_beside_the_file_is_checked_by_its_full_path(self):
        root = self.tree({"low/a.cpp": '#include "b.h"\n', "low/b.h": "", "mid/m.cpp": '#include "n.h"\n',
                          "mid/n.h": '#include "../svc/s.h"\n', "svc/s.h": ""})
        self.assertEqual(check_layers.check(root), [
            'mid/n.h:1: #include "../svc/s.h": mid/ may not include svc/s.h; no rule of mid/INCLUDE_RULES allows it'])

    def test_folder_without_rules_and_bad_rule_lines_are_reported(self):
        rules = dict(RULES, mid="+mid/\nlow/ui\n")
        root = self.tree({"top/x.cpp": "", "mid/m.cpp": ""}, rules)
        problems = check_layers.check(root)
        self.assertIn("mid/INCLUDE_RULES:2: 'low/ui' is not +prefix or -prefix", problems)
        self.assertIn("top/x.cpp: top/ has code but no INCLUDE_RULES saying what it may include", problems)

    def test_exit_status(self):
        self.assertEqual(check_layers.main(["x", self.tree({"mid/a.cpp": '#include "low/x.h"\n'})]), 0)
        self.assertEqual(check_layers.main(["x", self.tree({"low/a.cpp": '#include "svc/x.h"\n'})]), 1)


if __name__ == "__main__":
    unittest.main()
