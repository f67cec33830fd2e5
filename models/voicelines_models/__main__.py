"""voicelines-models: the models hearline hears with.

    voicelines-models fetch [LANGUAGE | OWNER/NAME]
    voicelines-models list
    voicelines-models remove [LANGUAGE | OWNER/NAME]

fetch brings the preferred model for a language ("en", "de-DE"; the user's
language, as hearline reads it, when none is named) from the Hugging Face
hub into its cache, resuming a broken download and checking every file, and
makes it into what its engine loads; list shows the models hearline knows
and which are ready; remove takes one away again, with what was made of it.
The hub is reached as its own clients reach it: HF_ENDPOINT, HF_TOKEN,
HF_HUB_CACHE or HF_HOME, HF_HUB_OFFLINE, HF_HUB_ETAG_TIMEOUT and
HF_HUB_DOWNLOAD_TIMEOUT count.
"""

import json
import os
import shutil
import sys
import tempfile

from voicelines_models import (CONVERTER_VERSION, MADE, SYSTEM_MODELS, catalog, made_folder,
                               made_root)
from voicelines_models import hub as hubs
from voicelines_models import whisper_onnx

USAGE = __doc__.split("\n\n")[1]


def user_language(env=os.environ):
    """The first of the user's languages, as hearline reads them: LANGUAGE,
    when a locale is set that is not C or POSIX, then LC_ALL, LC_MESSAGES,
    LANG; "en-US" when none names one."""
    locale = next((env[name] for name in ("LC_ALL", "LC_MESSAGES", "LANG") if env.get(name)), "")

    def tag(value):
        value = value.split(".")[0].split("@")[0]
        return "" if value in ("", "C", "POSIX") else value.replace("_", "-")

    names = env.get("LANGUAGE", "").split(":") if tag(locale) else []
    for name in names + [locale]:
        if tag(name):
            return tag(name)
    return "en-US"


def primary(language):
    return language.replace("_", "-").split("-")[0].lower()


def models_for(wanted):
    """The catalogue's models that `wanted`, a language or a repository,
    names, most preferred first."""
    if "/" in wanted:
        return [model for model in catalog() if model["repo"] == wanted]
    return [model for model in catalog() if primary(wanted) in model["languages"]]


def made_of(model, env):
    """The folder made of the model's cached snapshot, or None."""
    snapshot = hubs.cached_snapshot(hubs.cache_root(env), model["repo"])
    if snapshot is None:
        return None
    folder = made_folder(model["repo"], os.path.basename(snapshot), env)
    return folder if os.path.exists(os.path.join(folder, MADE)) else None


def make(model, snapshot, env, say):
    """Makes what the engine loads of a snapshot, in a scratch folder that
    takes its place once whole."""
    target = made_folder(model["repo"], os.path.basename(snapshot), env)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    scratch = tempfile.mkdtemp(prefix=".making-", dir=os.path.dirname(target))
    try:
        whisper_onnx.convert(snapshot, scratch, name=model["repo"].split("/")[1],
                             log=lambda line: None)
        with open(os.path.join(scratch, MADE), "w", encoding="utf-8") as made:
            json.dump({"repo": model["repo"], "commit": os.path.basename(snapshot),
                       "engine": model["engine"], "converter": CONVERTER_VERSION}, made)
        if os.path.exists(target):
            shutil.rmtree(target)
        os.replace(scratch, target)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    say("%s: ready for hearline in %s" % (model["repo"], target))
    return target


def fetch(wanted, env, say):
    models = models_for(wanted)
    if not models:
        raise hubs.HubError("no model serves %r; `voicelines-models list` shows them" % wanted)
    model = models[0]
    hub = hubs.Hub(env)
    say("fetching %s from %s into %s" % (model["repo"], hub.endpoint, hub.root))
    snapshot = hub.fetch(model["repo"], model["files"], progress=hubs.Progress())
    made = made_of(model, env)
    if made:
        say("%s: ready for hearline in %s" % (model["repo"], made))
        return made
    return make(model, snapshot, env, say)


def size_of(folder):
    total = 0
    for parent, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(parent, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def list_models(env, say):
    root = hubs.cache_root(env)
    say("models hearline hears with, most preferred first for each language:")
    for model in catalog():
        snapshot = hubs.cached_snapshot(root, model["repo"])
        made = made_of(model, env)
        packaged = os.path.join(SYSTEM_MODELS, model["repo"].replace("/", "--"))
        if made:
            state = "ready (%.0f MB, %s)" % (size_of(made) / 1e6, made)
        elif os.path.exists(os.path.join(packaged, MADE)):
            state = "ready, packaged (%s)" % packaged
        elif snapshot:
            state = "fetched, not made yet: run `voicelines-models fetch %s`" % model["repo"]
        else:
            state = "not fetched"
        say("  %-24s %-24s %s" % (model["repo"], ",".join(model["languages"]), state))


def remove(wanted, env, say):
    models = models_for(wanted)
    if "/" not in wanted:
        # The model hearline would take for the language.
        models = [model for model in models if made_of(model, env)][:1] or models[:1]
    if not models:
        raise hubs.HubError("no model serves %r" % wanted)
    for model in models:
        made = os.path.join(made_root(env), model["repo"].replace("/", "--"))
        removed = hubs.remove_repo(hubs.cache_root(env), model["repo"])
        if os.path.isdir(made):
            shutil.rmtree(made)
            removed = True
        say("%s: %s" % (model["repo"], "removed" if removed else "was not there"))


def main(argv=None, env=os.environ):
    argv = sys.argv[1:] if argv is None else argv

    def say(line):
        print(line, flush=True)

    if not argv or argv[0] in ("-h", "--help"):
        print(USAGE)
        return 0 if argv else 2
    command, rest = argv[0], argv[1:]
    try:
        if command == "fetch" and len(rest) <= 1:
            fetch(rest[0] if rest else user_language(env), env, say)
        elif command == "list" and not rest:
            list_models(env, say)
        elif command == "remove" and len(rest) <= 1:
            remove(rest[0] if rest else user_language(env), env, say)
        else:
            print(USAGE, file=sys.stderr)
            return 2
    except hubs.HubError as error:
        print("voicelines-models: %s" % error, file=sys.stderr)
        return 1
    except (OSError, ValueError, KeyError) as error:
        # A disk that is full, or files that are no model of the engine's.
        print("voicelines-models: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nvoicelines-models: stopped; `fetch` again resumes", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
