#!/usr/bin/env python3
"""Checks every #include "..." of the tree against the layer rules of its top-level folder.

The house's rule is that a module depends only downwards. Each top-level folder that holds code writes
down which folders its files may include from, in a file INCLUDE_RULES; this check reads them and every
quoted include of the tree, and names each include that breaks them by file, line and rule. It runs
before the build, so an arrow running back up fails at once rather than after a merge. System headers
(<...>) are not checked.

INCLUDE_RULES, one rule set a line, '#' starts a comment:
    +prefix -prefix ...            for every file of the folder
    scope scope ...: +prefix ...   only for files in the scopes: a subfolder ("sync/"), one file
                                   ("ui/internal.h"), or "tests" (test code: under a tests/ or testing/ folder)
A prefix ending in "/" covers a folder, any other names one file. The rule with the longest prefix that
covers an include decides; between equal prefixes a scoped rule beats an unscoped one. An include that
no rule covers is refused.

    scripts/check_layers.py [root]    exit 0 when every include keeps the rules, 1 when one breaks them
"""
import os
import re
import sys

RULES_FILE = "INCLUDE_RULES"
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".inc", ".ipp", ".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIPPED_TOP = ("build", "cmake", "scripts")


class Rule:
    def __init__(self, origin, scopes, allow, prefix):
        self.origin = origin  # "core/INCLUDE_RULES:7"
        self.scopes = scopes  # empty: the whole folder
        self.allow = allow
        self.prefix = prefix

    def covers(self, include):
        return include.startswith(self.prefix) if self.prefix.endswith("/") else include == self.prefix

    def applies_to(self, relative, is_test):
        if not self.scopes:
            return True
        for scope in self.scopes:
            if scope == "tests" and is_test:
                return True
            if scope.endswith("/") and relative.startswith(scope):
                return True
            if relative == scope:
                return True
        return False

    def text(self):
        scope = " ".join(self.scopes) + ": " if self.scopes else ""
        return f"{scope}{'+' if self.allow else '-'}{self.prefix}"


class RuleError(Exception):
    pass


def read_rules(path, label):
    rules = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            scopes = []
            if ":" in line:
                head, line = line.split(":", 1)
                scopes = head.split()
                if not scopes:
                    raise RuleError(f"{label}:{number}: an empty scope before ':'")
            words = line.split()
            if not words:
                raise RuleError(f"{label}:{number}: a scope without rules")
            for word in words:
                if len(word) < 2 or word[0] not in "+-":
                    raise RuleError(f"{label}:{number}: '{word}' is not +prefix or -prefix")
                rules.append(Rule(f"{label}:{number}", scopes, word[0] == "+", word[1:]))
    return rules


def is_test_code(relative_to_root):
    parts = relative_to_root.split("/")
    return parts[0] == "bench" or any(p in ("tests", "testing") for p in parts[:-1])


def deciding_rule(rules, relative, is_test, include):
    best = None
    for rule in rules:
        if not rule.applies_to(relative, is_test) or not rule.covers(include):
            continue
        key = (len(rule.prefix), bool(rule.scopes))
        if best is None or key >= (len(best.prefix), bool(best.scopes)):
            best = rule
    return best


def resolve(root, source, include, top_folders):
    """The include as a path from the root, or None when it names no file of the tree."""
    if include.split("/", 1)[0] in top_folders:
        return os.path.normpath(include)
    beside = os.path.normpath(os.path.join(os.path.dirname(source), include))
    if os.path.isfile(os.path.join(root, beside)) and not beside.startswith(".."):
        return beside
    return None


def source_files(root, top):
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root)


def check(root):
    """Returns the list of broken rules and faults in the rule files, each one line."""
    problems = []
    tops = sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and not d.startswith(".")
                  and not d.startswith(SKIPPED_TOP))
    rules = {}
    for top in tops:
        path = os.path.join(root, top, RULES_FILE)
        if os.path.isfile(path):
            try:
                rules[top] = read_rules(path, f"{top}/{RULES_FILE}")
            except RuleError as e:
                problems.append(str(e))
    for top in tops:
        for source in source_files(root, top):
            if top not in rules:
                problems.append(f"{source}: {top}/ has code but no {RULES_FILE} saying what it may include")
                break
            relative = source[len(top) + 1:]
            is_test = is_test_code(source)
            with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    include = resolve(root, source, m.group(1), tops)
                    if include is None:
                        continue
                    rule = deciding_rule(rules[top], relative, is_test, include)
                    if rule is not None and rule.allow:
                        continue
                    why = (f"refused by '{rule.text()}' ({rule.origin})" if rule is not None
                           else f"no rule of {top}/{RULES_FILE} allows it")
                    problems.append(f'{source}:{number}: #include "{m.group(1)}": {top}/ may not include '
                                    f"{include}; {why}")
    return problems


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layer rules (see each folder's "
              f"{RULES_FILE})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
