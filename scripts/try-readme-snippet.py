#!/usr/bin/env python3
"""try-readme-snippet.py PYTHON [PROGRAMS]: runs the README's Python snippet
as a new user does, with the interpreter PYTHON (one whose voicelines
library is installed, such as a fresh virtual environment's), against a
private audio server that plays a recording into the microphone, and checks
that what it prints is the recording's words. PROGRAMS is the folder that
holds hearline, put first on the PATH (by default the PATH's own, where
the package installs it). Exits with 0 when the words were heard.
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, ROOT)

from harness.hear_util import heard_words, recordings, word_error_rate  # noqa: E402

# The line in README.md after which the snippet's indented block begins.
MARKER = "<!-- the Python snippet that scripts/try-readme-snippet.py runs -->"
# As the end-to-end tests hold a fresh process hearing a recording to.
MOST_WER = 0.45
# Against a hang only: the snippet ends by itself after the recording.
LIMIT_SEC = 120


def snippet():
    """The indented code block that follows MARKER, unindented."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    after = text.split(MARKER, 1)[1]
    block = re.search(r"\n\n((?: {4,}.*\n|\n)+)", after).group(1)
    indent = min(len(line) - len(line.lstrip()) for line in block.splitlines() if line.strip())
    return "\n".join(line[indent:] for line in block.splitlines()) + "\n"


def main():
    python = sys.argv[1]
    env = dict(os.environ)
    if len(sys.argv) > 2:
        env["PATH"] = os.path.abspath(sys.argv[2]) + os.pathsep + env.get("PATH", "")
    path, truth = recordings()[0]
    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "with-audio-server.py"), "--play", path,
         python, "-c", snippet()],
        env=env, stdout=subprocess.PIPE, text=True, timeout=LIMIT_SEC, check=False)
    print(run.stdout, end="")
    finals = [line.split(":", 1)[1].strip() for line in run.stdout.splitlines()
              if line.startswith("heard:")]
    rate = word_error_rate(truth, heard_words(finals))
    print("the snippet under %s: exit status %d, word error rate %.2f against %r"
          % (python, run.returncode, rate, " ".join(truth)))
    return 0 if run.returncode == 0 and finals and rate <= MOST_WER else 1


if __name__ == "__main__":
    sys.exit(main())
