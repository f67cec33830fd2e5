"""Prints each test of a test file as CLASS.METHOD, one a line, in the order
the file has them, without importing the file: CMake makes each one a test
of its own, so that ctest can run them side by side. A test marked with the
decorator decodes_speech, or in a class so marked, is followed by a space
and "decodes"; one marked heard_by_each_engine by " decodes each-engine"."""

import ast
import sys

DECODES = "decodes_speech"
EACH_ENGINE = "heard_by_each_engine"


def marked(node, mark):
    return any(ast.unparse(decorator).split(".")[-1] == mark
               for decorator in node.decorator_list)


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
                each = marked(node, EACH_ENGINE) or marked(item, EACH_ENGINE)
                decodes = each or marked(node, DECODES) or marked(item, DECODES)
                yield "%s.%s" % (node.name, item.name), decodes, each


if __name__ == "__main__":
    for case, decodes, each in test_cases(sys.argv[1]):
        print(case + (" decodes" if decodes else "") + (" each-engine" if each else ""))
