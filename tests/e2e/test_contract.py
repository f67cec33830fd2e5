"""The contract that the tests hold both processes to: the JSON Schemas that
host developers get, and the checker that every line read by the tests passes
through. A checker that let a broken line through would make every other
test's check worthless, so it is tested here on lines no process should
write."""

import json
import os
import shutil
import sys
import tempfile
import unittest

# The helpers the tests share with the benchmarks and scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness import contract
from harness.say_util import Sayline

# (program, line, what is wrong with it)
MALFORMED = [
    ("hearline", b'{"kind":"ready"}\n', "no type"),
    ("hearline", b'{"type":"Ready"}\n', "an event name in capitals"),
    ("hearline", b'{"type":"started"}\n', "an event of the other process"),
    ("sayline", b'{"type":"level","rms":0.1}\n', "an event of the other process"),
    ("hearline", b'{"type":"ready","at":1}\n', "a member the event does not have"),
    ("sayline", b'{"type":"done","text":"Hello"}\n', "a member the event does not have"),
    ("hearline", b'{"type":"partial"}\n', "a transcript without its text"),
    ("hearline", b'{"type":"final","text":""}\n', "an empty transcript"),
    ("hearline", b'{"type":"final","text":"Hello there "}\n', "a transcript not trimmed"),
    ("hearline", b'{"type":"final","text":"\\tHello"}\n', "a tab first"),
    ("hearline", b'{"type":"partial","text":"Hello\\n"}\n', "a line break last"),
    ("hearline", '{"type":"partial","text":"\u3000Hello"}\n'.encode(), "an ideographic space first"),
    ("hearline", b'{"type":"final","text":"Hello\\u0085"}\n', "a next-line character last"),
    ("hearline", b'{"type":"partial","text":["Hello"]}\n', "a transcript that is no string"),
    ("hearline", b'{"type":"level","rms":-0.5}\n', "a negative level"),
    ("hearline", b'{"type":"level","rms":"0.5"}\n', "a level that is a string"),
    ("hearline", b'{"type":"level","rms":true}\n', "a level that is a boolean"),
    ("hearline", b'{"type":"level","rms":NaN}\n', "a level that is not a number"),
    ("hearline", b'{"type":"level"}\n', "a level without its value"),
    ("hearline", b'{"type":"error","message":""}\n', "an empty message"),
    ("hearline", b'{"type":"error","text":"Speech recognizer unavailable"}\n',
     "a message under the wrong name"),
    ("hearline", b'{"type":"ready"}', "no line feed"),
    ("hearline", b'{"type":"ready"}\r\n', "a carriage return"),
    ("sayline", b'{"type": "ready"}\n', "not compact"),
    ("sayline", b'{"type":"ready"}\n\n', "two line feeds"),
    ("sayline", b'{"type":"ready","type":"done"}\n', "a member twice"),
    ("sayline", b'["ready"]\n', "not an object"),
    ("sayline", b'{"type":"ready"\n', "not JSON"),
    ("hearline", b'{"type":"final","text":"caf\xe9"}\n', "not UTF-8"),
]

# (program, line, the event it holds)
WELL_FORMED = [
    ("hearline", b'{"type":"ready"}\n', {"type": "ready"}),
    ("hearline", b'{"rms":0,"type":"level"}\n', {"type": "level", "rms": 0}),
    ("hearline", b'{"type":"level","rms":1.25e-05}\n', {"type": "level", "rms": 1.25e-05}),
    ("hearline", b'{"type":"partial","text":"I think it\'s 25 past three"}\n',
     {"type": "partial", "text": "I think it's 25 past three"}),
    ("hearline", '{"type":"final","text":"Ça va à Zürich"}\n'.encode(),
     {"type": "final", "text": "Ça va à Zürich"}),
    # Trimming keeps every inner character.
    ("hearline", b'{"type":"partial","text":"Hello  there"}\n',
     {"type": "partial", "text": "Hello  there"}),
    ("hearline", b'{"type":"final","text":"one\\ttwo\\nthree"}\n',
     {"type": "final", "text": "one\ttwo\nthree"}),
    ("hearline", b'{"type":"final","text":"\\ufeffHello."}\n', {"type": "final", "text": "\ufeffHello."}),
    ("hearline", b'{"message":"Audio engine failed to start: Connection refused","type":"error"}\n',
     {"type": "error", "message": "Audio engine failed to start: Connection refused"}),
    ("sayline", b'{"type":"started"}\n', {"type": "started"}),
    ("sayline", b'{"type":"done"}\n', {"type": "done"}),
]

# (command line, whether the schema accepts it, what sayline does with it)
COMMANDS = [
    (b'{"text":"Hello there."}', True, "speaks"),
    (b'{"text":" "}', True, "speaks"),
    ('{"text":"Ça va? \\"Oui\\"\\n\\u2028"}'.encode(), True, "speaks"),
    (b'{"action":"stop"}', True, "stops"),
    (b'{"action":"stop","text":"not spoken"}', False, "stops"),
    (b'{"text":"Hello.","voice":"any"}', False, "speaks"),
    (b'{"action":"pause","text":"Hello."}', False, "speaks"),
    (b'{"text":""}', False, "ignores"),
    (b'{"text":7}', False, "ignores"),
    (b'{"action":"STOP"}', False, "ignores"),
    (b'{"action":" stop"}', False, "ignores"),
    (b'[{"text":"Hello."}]', False, "ignores"),
    (b'"Hello."', False, "ignores"),
    (b'{}', False, "ignores"),
]


def examples(schema, path=""):
    """(where, subschema, example) for every example that a schema gives."""
    if isinstance(schema, dict):
        for example in schema.get("examples", []):
            yield path or "/", schema, example
        for key, value in schema.items():
            if key != "examples":
                yield from examples(value, path + "/" + key)
    elif isinstance(schema, list):
        for index, value in enumerate(schema):
            yield from examples(value, "%s/%d" % (path, index))


class Checker(unittest.TestCase):
    def test_malformed_lines_are_refused(self):
        for program, line, what in MALFORMED:
            with self.subTest(what, program=program, line=line):
                with self.assertRaises(contract.Violation):
                    contract.event(program, line)

    def test_well_formed_lines_give_their_event(self):
        for program, line, expected in WELL_FORMED:
            with self.subTest(program=program, line=line):
                self.assertEqual(contract.event(program, line), expected)


class Schemas(unittest.TestCase):
    NAMES = ("hearline-event", "sayline-event", "sayline-command")

    def test_every_example_meets_its_schema(self):
        for name in self.NAMES:
            root = contract.validator(name)
            for where, schema, example in examples(root.schema):
                with self.subTest(name=name, where=where, example=example):
                    errors = list(root.evolve(schema=schema).iter_errors(example))
                    self.assertEqual([error.message for error in errors], [])

    def test_commands_the_schema_accepts_are_the_ones_sayline_carries_out(self):
        schema = contract.validator("sayline-command")
        for line, accepted, _ in COMMANDS:
            with self.subTest(line=line):
                try:
                    command = json.loads(line)
                except ValueError:
                    command = None
                self.assertEqual(command is not None and schema.is_valid(command), accepted)
        # Without an audio server sayline answers each text with "done" at
        # once and a stop, with nothing to silence, with nothing.
        folder = tempfile.mkdtemp(prefix="sayline-contract-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        say = Sayline(dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder,
                           PULSE_SERVER="unix:" + os.path.join(folder, "none")))
        self.addCleanup(say.kill)
        self.assertEqual(say.next_type(), "ready")
        for line, _, _ in COMMANDS:
            say.send(line + b"\n")
        spoken = sum(1 for _, _, effect in COMMANDS if effect == "speaks")
        self.assertEqual([say.next_type() for _ in range(spoken)], ["done"] * spoken)
        self.assertTrue(say.quiet_for(0.5))
        self.assertEqual(say.close(), 0)
        self.assertEqual(say.stderr(), b"")


if __name__ == "__main__":
    unittest.main()
