"""--help and --version: each program answers on standard output and exits 0
without touching audio; no audio server is needed."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import tomllib
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness.contract import program_path


def project_version():
    changelog = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                             "changelog")
    with open(changelog) as lines:
        return lines.readline().split("(")[1].split(")")[0]


class HelpAndVersion(unittest.TestCase):
    def test_each_program_answers_without_audio(self):
        with tempfile.TemporaryDirectory(prefix="options-") as folder:
            # An audio server that only listens: a program that tried to open
            # audio would connect here.
            path = os.path.join(folder, "native")
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(path)
            server.listen(8)
            server.setblocking(False)
            env = dict(os.environ, PULSE_SERVER="unix:" + path, XDG_RUNTIME_DIR=folder)
            for name in ("hearline", "sayline"):
                cases = [(["--help"], f"Usage: {name} "), (["--version"], f"{name} (voicelines) "),
                         (["--version", "--help"], f"{name} (voicelines) "),
                         (["extra", "--help"], f"Usage: {name} ")]
                for arguments, start in cases:
                    with self.subTest(name=name, arguments=arguments):
                        run = subprocess.run([program_path(name)] + arguments, env=env,
                                             stdin=subprocess.DEVNULL, capture_output=True,
                                             timeout=30, check=False)
                        self.assertEqual(run.returncode, 0)
                        self.assertEqual(run.stderr, b"")
                        out = run.stdout.decode()
                        self.assertTrue(out.startswith(start), out)
                        self.assertTrue(out.endswith("\n"))
                        if arguments[0] == "--version":
                            self.assertEqual(out, f"{name} (voicelines) {project_version()}\n")
                        else:
                            self.assertIn(f"{name}(1)", out)
                        with self.assertRaises(BlockingIOError):
                            server.accept()
            server.close()


class ClientVersions(unittest.TestCase):
    def test_the_client_libraries_carry_the_programs_version(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        version = project_version()
        with open(os.path.join(root, "clients", "node", "package.json")) as package:
            self.assertEqual(json.load(package)["version"], version)
        with open(os.path.join(root, "clients", "python", "pyproject.toml"), "rb") as project:
            self.assertEqual(tomllib.load(project)["project"]["version"], version)
        with open(os.path.join(root, "clients", "python", "voicelines", "__init__.py")) as module:
            self.assertIn(f'__version__ = "{version}"', module.read())


if __name__ == "__main__":
    unittest.main()
