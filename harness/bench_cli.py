"""The command line the benchmarks share: the build tree whose programs
they run, as an argument or VOICELINES_BIN, which the rest of the harness
then reads."""

import argparse
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def parser(doc):
    """A parser described by the first paragraph of `doc`, with the build
    tree as its optional first argument."""
    made = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    made.add_argument("build", nargs="?",
                      default=os.environ.get("VOICELINES_BIN", os.path.join(ROOT, "build")),
                      help="the build tree (VOICELINES_BIN, else build)")
    return made


def parse(made):
    """The arguments, the build tree made absolute and given to the harness
    as VOICELINES_BIN."""
    args = made.parse_args()
    args.build = os.path.abspath(args.build)
    os.environ["VOICELINES_BIN"] = args.build
    return args
