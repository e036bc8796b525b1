#!/usr/bin/env python3
"""Checks that the data files hold everything the code asks of them.

  check_resource_use.py texts  <languagepack.xml> <source folder>...
  check_resource_use.py images <skin archive>     <source folder>...

The windows ask the language pack for texts by number and the skin for images by name, and a missing
one shows as an empty text or a picture not drawn, with nothing reported; so the check reads the code's
own uses instead. A text number is an integer literal, or a string literal of digits only (the
"LanguageKey" attributes), of the pack's shape: a base of 10001 to 10999, optionally followed by one
variant digit (100041 is the variant 1 of 10004). An image name is a string literal ending in ".png" or
".bmp". Comments and test folders are not read. Every missing text (per language) or image is printed
with the places that ask for it, and so is a text number that the pack gives twice; the exit status is 1
when anything is wrong.
"""
import re
import sys
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".h", ".cc", ".hpp"}
RAW_PREFIXES = {"R", "LR", "uR", "UR", "u8R"}
IMAGE_NAME = re.compile(r"\.(png|bmp)$", re.IGNORECASE)
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def is_text_number(digits):
    return len(digits) in (5, 6) and 10001 <= int(digits[:5]) <= 10999


def tokens(text):
    """Yields (kind, value, line) for the string literals ("string") and integer literals ("number") of
    C++ source text, skipping comments and character literals."""
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c in "\"'":
            start_line, value, i = line, [], i + 1
            while i < n and text[i] != c and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n:
                    value.append(ESCAPES.get(text[i + 1], text[i + 1]))
                    i += 2
                else:
                    value.append(text[i])
                    i += 1
            i += 1
            if c == '"':
                yield "string", "".join(value), start_line
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            if j < n and text[j] == '"' and text[i:j] in RAW_PREFIXES:
                open_end = text.find("(", j)
                close = text.find(")" + text[j + 1:open_end] + '"', open_end)
                close = n if close < 0 else close
                yield "string", text[open_end + 1:close], line
                line += text.count("\n", j, close)
                j = close + (open_end - j) + 1
            i = j  # a plain literal's prefix (L, u8, ...) is skipped and its literal read next
        elif c.isdigit():
            j = i
            while j < n and (text[j].isalnum() or text[j] in "._'"):
                j += 1
            if text[i:j].isdigit() and (i == 0 or text[i - 1] != "."):
                yield "number", text[i:j], line
            i = j
        else:
            i += 1


def source_files(folders):
    for folder in folders:
        for path in sorted(Path(folder).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and "tests" not in path.relative_to(folder).parts:
                yield path


def uses(folders, want):
    """Maps each used text number or image name to the places ("file:line") that use it."""
    found = {}
    for path in source_files(folders):
        for kind, value, line in tokens(path.read_text(encoding="utf-8", errors="replace")):
            key = want(kind, value)
            if key is not None:
                found.setdefault(key, []).append(f"{path}:{line}")
    return found


def text_use(kind, value):
    return int(value) if value.isdigit() and is_text_number(value) else None


def image_use(kind, value):
    return value if kind == "string" and IMAGE_NAME.search(value) and "\n" not in value else None


def pack_texts(pack_path):
    """The languages of the pack (number -> name), per language number the numbers it has a non-empty
    text for, and the numbers given more than once."""
    root = ET.parse(pack_path).getroot()
    languages = {}
    for item in root.iter("languageitem"):
        for language in item:
            languages[int(language.findtext("itemid", "-1"))] = language.findtext("name", language.tag)
    texts = {number: set() for number in languages}
    seen, twice = set(), set()
    for info in root.iter("languageinfo"):
        for text in info.iter("text"):
            number = int(text.get("number", "-1"))
            (twice if number in seen else seen).add(number)
            for entry in text:
                language = int(entry.get("itemid", "-1"))
                if language in texts and (entry.text or "").strip():
                    texts[language].add(number)
    return languages, texts, twice


def where(places):
    shown = ", ".join(places[:3])
    return shown + (f" and {len(places) - 3} more" if len(places) > 3 else "")


def check_texts(pack_path, folders):
    try:
        languages, texts, twice = pack_texts(pack_path)
    except (ET.ParseError, ValueError) as error:
        return [f"{pack_path} cannot be read: {error}"]
    if not languages:
        return [f"{pack_path}: no languages"]
    # The program keeps the first of two texts with one number; the second is lost unseen.
    problems = [f"text {number} given more than once in {pack_path}" for number in sorted(twice)]
    for number, places in sorted(uses(folders, text_use).items()):
        for language, name in sorted(languages.items()):
            if number not in texts[language]:
                problems.append(f"text {number} missing in {name} (language {language}); used at {where(places)}")
    return problems


def check_images(skin_path, folders):
    with zipfile.ZipFile(skin_path) as archive:
        names = set(archive.namelist())
    return [f"image {name} missing in {skin_path}; used at {where(places)}"
            for name, places in sorted(uses(folders, image_use).items()) if name not in names]


def main(argv):
    if len(argv) < 4 or argv[1] not in ("texts", "images"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    check = check_texts if argv[1] == "texts" else check_images
    problems = check(argv[2], argv[3:])
    for problem in problems:
        print(problem)
    if not problems:
        print(f"{argv[1]}: everything the code asks of {argv[2]} is there")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
