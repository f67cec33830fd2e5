"""The contract of the wire, as the tests hold both processes to it.

Every line the tests read from hearline or sayline goes through event(), the
one place where lines are parsed: it must be a compact JSON object in UTF-8,
ended by a single line feed, that the process's JSON Schema in schemas/ (the
files installed for host developers) accepts. So the schemas and the binaries
cannot drift apart: a line that breaks the contract fails the test that read
it.
"""

import json
import os

import jsonschema

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schemas")


class Violation(AssertionError):
    """A line that breaks the contract; the message says how."""


def load_schema(name):
    with open(os.path.join(SCHEMAS, name + ".schema.json"), encoding="utf-8") as source:
        return json.load(source)


def validator(name):
    """A validator for the named schema ("hearline-event", "sayline-event",
    "sayline-command"), of the draft that the schema declares."""
    schema = load_schema(name)
    kind = jsonschema.validators.validator_for(schema)
    kind.check_schema(schema)
    return kind(schema)


EVENT_SCHEMAS = {program: validator(program + "-event") for program in ("hearline", "sayline")}


def _no_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Violation("a member appears twice: %r" % keys)
    return dict(pairs)


def _no_constant(name):
    raise Violation("%s is not JSON" % name)


def _is_compact(text):
    """True when no white space stands between tokens."""
    in_string = escaped = False
    for char in text:
        if in_string:
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                in_string = False
        elif char == '"':
            in_string = True
        elif char in " \t\r\n":
            return False
    return True


def event(program, line):
    """The event object of one line (bytes, with its line feed) that
    `program` ("hearline" or "sayline") wrote; raises Violation when the line
    breaks the contract."""
    if not line.endswith(b"\n"):
        raise Violation("%s: a line without its line feed: %r" % (program, line))
    try:
        text = line[:-1].decode("utf-8")
    except UnicodeDecodeError as error:
        raise Violation("%s: not UTF-8 (%s): %r" % (program, error, line)) from None
    if not _is_compact(text):
        raise Violation("%s: not compact JSON: %r" % (program, line))
    try:
        parsed = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
    except Violation as violation:
        raise Violation("%s: %s: %r" % (program, violation, line)) from None
    except ValueError as error:
        raise Violation("%s: not JSON (%s): %r" % (program, error, line)) from None
    failure = jsonschema.exceptions.best_match(EVENT_SCHEMAS[program].iter_errors(parsed))
    if failure is not None:
        raise Violation("%s: %s: %r" % (program, failure.message, line))
    return parsed


def program_path(name):
    """hearline or sayline in VOICELINES_BIN: a build tree, which holds each in
    a folder of its name, or a folder of installed programs such as /usr/bin.
    Without VOICELINES_BIN, this tree's build folder."""
    folder = os.environ.get("VOICELINES_BIN") or os.path.join(SCHEMAS, "..", "build")
    built = os.path.join(folder, name, name)
    return built if os.path.isfile(built) else os.path.join(folder, name)
