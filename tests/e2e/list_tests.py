"""Prints each test of a test file as CLASS.METHOD, one a line, in the order
the file has them, without importing the file: CMake makes each one a test
of its own, so that ctest can run them side by side."""

import ast
import sys


def test_cases(path):
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        bases = [ast.unparse(base) for base in node.bases]
        if not any(base.endswith("TestCase") for base in bases):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name.startswith("test"):
                yield "%s.%s" % (node.name, item.name)


if __name__ == "__main__":
    for case in test_cases(sys.argv[1]):
        print(case)
