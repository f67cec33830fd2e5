"""Which speech engine hearline hears with in a test or a benchmark, and
which voices sayline speaks with, by what the model caches hold.

VOICELINES_ENGINE chooses it: "pocketsphinx" (the default), with caches
that hold no model, or "hub", with the caches of VOICELINES_TEST_MODELS,
a folder that voicelines-models fetched the test model into
(fetch_test_model; tests/e2e/CMakeLists.txt runs it before the tests that
need it). Every process a test starts on a private audio server gets these,
so that no model the machine's user fetched is heard instead.

VOICELINES_VOICES chooses sayline's: "builtin" (the default), with caches
that hold no voice, or "neural", with the caches of VOICELINES_TEST_VOICES,
a folder that voicelines-models fetched the test voice into. Sayline
(say_util.py) gives its process these caches, whatever hearline's.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
# The model hearline hears English with first.
TEST_MODEL = "onnx-community/moonshine-tiny-ONNX"
# The voice sayline speaks US English with in the tests: the most preferred.
TEST_VOICE = "en_US-ljspeech-medium"
CACHE_VARIABLES = ("HF_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME")


def engine():
    return os.environ.get("VOICELINES_ENGINE", "pocketsphinx")


def caches(folder):
    """The hub's cache and ours, in a folder of their own."""
    return {"HF_HUB_CACHE": os.path.join(folder, "hub"),
            "XDG_CACHE_HOME": os.path.join(folder, "cache")}


def _env_with(env, kind, cached, plain, folder_variable, holds, choice):
    """env without the caches it had; with those of the folder that
    `folder_variable` names (of test `holds`) when `kind` is `cached`, none
    when it is `plain`; `choice` names what `kind` chooses."""
    env = {name: value for name, value in env.items() if name not in CACHE_VARIABLES}
    if kind == cached:
        folder = os.environ.get(folder_variable)
        if not folder:
            raise RuntimeError("%s names no folder of test %s" % (folder_variable, holds))
        env.update(caches(folder))
    elif kind != plain:
        raise ValueError("unknown %s: %s" % (choice, kind))
    return env


def engine_env(env, kind=None):
    """env with the caches that make hearline hear with `kind` (engine()
    unless told)."""
    return _env_with(env, kind or engine(), "hub", "pocketsphinx",
                     "VOICELINES_TEST_MODELS", "models", "engine")


def voices():
    return os.environ.get("VOICELINES_VOICES", "builtin")


def voice_env(env, kind=None):
    """env with the caches that make sayline speak with `kind` (voices()
    unless told) of voices."""
    return _env_with(env, kind or voices(), "neural", "builtin", "VOICELINES_TEST_VOICES",
                     "voices", "voices")


def user_caches(env=os.environ):
    """The caches of the user running this, named outright: a private audio
    server's processes have a HOME of their own."""
    home = os.path.expanduser("~")
    hub_cache = env.get("HF_HUB_CACHE") or os.path.join(
        env.get("HF_HOME") or os.path.join(env.get("XDG_CACHE_HOME") or
                                           os.path.join(home, ".cache"), "huggingface"), "hub")
    return {"HF_HUB_CACHE": hub_cache,
            "XDG_CACHE_HOME": env.get("XDG_CACHE_HOME") or os.path.join(home, ".cache")}


def models_command():
    """(command, PYTHONPATH) of voicelines-models: as the package installs it
    beside the programs under test, with its module where it goes (an
    unpacked package's is not on the interpreter's path), else from the
    checkout."""
    programs = os.environ.get("VOICELINES_BIN", "")
    installed = os.path.join(programs, "voicelines-models")
    if os.path.isfile(installed):
        return [installed], os.path.normpath(
            os.path.join(programs, "..", "lib", "python3", "dist-packages"))
    return [sys.executable, "-m", "voicelines_models"], os.path.join(ROOT, "models")


def fetch_test_model(folder, model=TEST_MODEL):
    """Fetches a model into a folder of caches, as a user fetches it."""
    command, path = models_command()
    env = dict(os.environ, PYTHONPATH=path, **caches(folder))
    subprocess.run(command + ["fetch", model], env=env, check=True)


if __name__ == "__main__":
    # FOLDER [MODEL | --voice]
    wanted = sys.argv[2:3]
    fetch_test_model(sys.argv[1], *([TEST_VOICE] if wanted == ["--voice"] else wanted))
