#!/usr/bin/env python3
"""The resource check against a small tree: it finds the uses that matter, ignores what only looks like
one, and names what is missing."""
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "check_resource_use.py"
sys.path.insert(0, str(SCRIPT.parent))
import check_resource_use as check  # noqa: E402

SOURCE = r'''
// The caption is text 10009 in a comment, and so is "comment.png".
/* a block: 10008, "block.png" */
constexpr int32_t kTitle = 10016;
const int kTexts[] = {10079, 100801};
void Build() {
  b->SetAttribute(L"LanguageKey", L"10004", 0);
  button(L"close.png", L"renderlist\\pro.png");
  for (int i = 0; i < 100000 && Pump(); ++i) Wait(10000);
  Draw(10005.0f, 0x10006, 10007u);
  Log(R"(raw "raw.png" 10010)");
  char c = '"';  // a quote in a character literal does not open a string: "after.png"
}
'''

PACK = '''<?xml version="1.0" encoding="utf-8"?>
<languagepack>
  <languageitem>
    <english><name>English</name><itemid>0</itemid><use>1</use></english>
    <chinese><name>Chinese</name><itemid>1</itemid><use>1</use></chinese>
  </languageitem>
  <languageinfo>
    <text number="10004"><english itemid="0">OK</english><chinese itemid="1">确定</chinese></text>
    <text number="10016"><english itemid="0">Title</english><chinese itemid="1">标题</chinese></text>
    <text number="10079"><english itemid="0">Files</english><chinese itemid="1"> </chinese></text>
    <text number="100801"><english itemid="0">Up</english></text>
    <text number="10016"><english itemid="0">Other</english><chinese itemid="1">其他</chinese></text>
  </languageinfo>
</languagepack>
'''


class ResourceCheckTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = Path(scratch.name)
        (self.dir / "src/area/tests").mkdir(parents=True)
        (self.dir / "src/area/window.cpp").write_text(SOURCE, encoding="utf-8")
        # Tests ask for what they like: not read.
        (self.dir / "src/area/tests/window_test.cpp").write_text('Load(10999, "test.png");')
        (self.dir / "languagepack.xml").write_text(PACK, encoding="utf-8")
        with zipfile.ZipFile(self.dir / "skin.vtx", "w") as archive:
            archive.writestr("close.png", b"png")
            archive.writestr("Close.png", b"png")
        self.src = str(self.dir / "src")

    def test_finds_the_uses_in_code_only(self):
        self.assertEqual(sorted(check.uses([self.src], check.text_use)), [10004, 10016, 10079, 100801])
        self.assertEqual(sorted(check.uses([self.src], check.image_use)), ["close.png", "renderlist\\pro.png"])

    def test_a_missing_empty_or_doubled_text_is_named(self):
        problems = check.check_texts(self.dir / "languagepack.xml", [self.src])
        self.assertEqual(len(problems), 3, problems)
        self.assertTrue(problems[0].startswith("text 10016 given more than once"), problems)
        self.assertTrue(problems[1].startswith("text 10079 missing in Chinese (language 1); used at "), problems)
        self.assertIn("window.cpp:5", problems[1])
        self.assertTrue(problems[2].startswith("text 100801 missing in Chinese"), problems)

    def test_a_pack_left_with_merge_marks_is_reported(self):
        pack = self.dir / "languagepack.xml"
        pack.write_text(PACK.replace("  </languageinfo>", "<<<<<<< HEAD\n=======\n>>>>>>> other\n  </languageinfo>"),
                        encoding="utf-8")
        problems = check.check_texts(pack, [self.src])
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("cannot be read", problems[0])

    def test_a_missing_image_is_named_and_names_are_exact(self):
        problems = check.check_images(self.dir / "skin.vtx", [self.src])
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("image renderlist\\pro.png missing", problems[0])
        self.assertIn("window.cpp:8", problems[0])

    def test_the_command_fails_and_says_which(self):
        run = subprocess.run([sys.executable, str(SCRIPT), "images", str(self.dir / "skin.vtx"), self.src],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("renderlist\\pro.png", run.stdout)
        (self.dir / "src/area/window.cpp").write_text('Show(L"close.png");')
        run = subprocess.run([sys.executable, str(SCRIPT), "images", str(self.dir / "skin.vtx"), self.src],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)


if __name__ == "__main__":
    unittest.main()
