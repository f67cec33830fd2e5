"""voicelines-models: fetches, lists and removes the models that hearline
hears with and the voices that sayline speaks with, from the Hugging Face
hub, the way the hub's own clients do.

A model is fetched into the hub's cache (hub.py), and then made once into
what its engine loads (whisper_onnx.py), beside the cache, in

    $XDG_CACHE_HOME/voicelines/models/<owner>--<name>/<commit>/

(~/.cache when XDG_CACHE_HOME is not set), whose made.json is written last.
hearline takes a model when both are there: the hub's snapshot that
refs/main names, and what was made of that commit. A packaged model is made
already, in /usr/share/voicelines/models/<owner>--<name>/. Which models
serve which languages, most preferred first, is catalog.json, which hearline
is built with.

A voice (piper_onnx.py) is made the same way, into a folder of its name in
the folder made of its repository's commit:

    $XDG_CACHE_HOME/voicelines/models/<owner>--<name>/<commit>/<voice>/

and a packaged one is in /usr/share/voicelines/models/<owner>--<name>/<voice>/.
Which voices serve which languages is catalog.json's "voices", which sayline
is built with.
"""

import base64
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERTER_VERSION = 1
MADE = "made.json"
SYSTEM_MODELS = "/usr/share/voicelines/models"


def _listed():
    with open(os.path.join(HERE, "catalog.json"), encoding="utf-8") as listed:
        return json.load(listed)


def catalog():
    """The models, most preferred first: each a dict with repo, engine,
    languages and files."""
    return _listed()["models"]


def voices():
    """The voices, most preferred first for each language: each a dict with
    name, repo, engine, languages (full tags, "en-gb") and files (the
    voice's .onnx and .onnx.json)."""
    return _listed()["voices"]


def write_byte_tokens(tokens, path):
    """tokens.txt as sherpa-onnx reads a model whose tokens are bytes: for
    each (bytes, id), in the order given, the bytes in base64 and the id (a
    bare id for no bytes, which it reads as the empty token)."""
    with open(path, "w", encoding="ascii", newline="\n") as out:
        for raw, number in tokens:
            out.write("%s %d\n" % (base64.b64encode(raw).decode("ascii"), number) if raw
                      else "%d\n" % number)


def made_root(env=os.environ):
    cache = env.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "voicelines", "models")


def made_folder(repo, commit, env=os.environ):
    return os.path.join(made_root(env), repo.replace("/", "--"), commit)


def remove_empty_folders(folder, top):
    """Removes `folder` and the folders above it up to `top`, which stays,
    as long as they are empty."""
    top = os.path.abspath(top)
    folder = os.path.abspath(folder)
    while folder != top and folder.startswith(top + os.sep):
        try:
            os.rmdir(folder)
        except OSError:
            return
        folder = os.path.dirname(folder)
