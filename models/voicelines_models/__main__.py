"""voicelines-models: the models hearline hears with and the voices sayline
speaks with.

    voicelines-models fetch [LANGUAGE | OWNER/NAME | VOICE]
    voicelines-models list
    voicelines-models remove [LANGUAGE | OWNER/NAME | VOICE]

fetch brings the preferred model and the preferred voice for a language
("en", "en-GB"; the user's language, as hearline reads it, when none is
named) from the Hugging Face hub into its cache, resuming a broken download
and checking every file, and makes them into what their engines load; a
model named OWNER/NAME or a voice named VOICE ("en_GB-cori-high") is fetched
alone. list shows the models hearline knows and the voices sayline knows,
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
                               made_root, remove_empty_folders, voices)
from voicelines_models import hub as hubs
from voicelines_models import moonshine_onnx, piper_onnx, whisper_onnx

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


def full_tag(language):
    """A language as the catalogue's voices list it: "en-gb"."""
    return language.replace("_", "-").lower()


def models_for(wanted):
    """The catalogue's models that `wanted`, a language or a repository,
    names, most preferred first."""
    if "/" in wanted:
        return [model for model in catalog() if model["repo"] == wanted]
    return [model for model in catalog() if primary(wanted) in model["languages"]]


def voice_named(name):
    """The catalogue's voice of that name, or None."""
    return next((voice for voice in voices() if voice["name"] == name), None)


def voices_for(language):
    """The catalogue's voices for a language, as sayline takes them: those
    listing its full tag ("en-gb"), then those listing its primary language
    ("en"), each most preferred first."""
    tagged = [voice for voice in voices() if full_tag(language) in voice["languages"]]
    return tagged + [voice for voice in voices()
                     if primary(language) in voice["languages"] and voice not in tagged]


def is_voice(entry):
    return "name" in entry


def label(entry):
    """How the user names a model or a voice."""
    return entry["name"] if is_voice(entry) else entry["repo"]


def user(entry):
    return "sayline" if is_voice(entry) else "hearline"


def made_path(entry, commit, env):
    """Where what is made of a model or a voice at a commit goes: a voice
    in a folder of its name in its repository's."""
    folder = made_folder(entry["repo"], commit, env)
    return os.path.join(folder, entry["name"]) if is_voice(entry) else folder


def packaged_path(entry):
    folder = os.path.join(SYSTEM_MODELS, entry["repo"].replace("/", "--"))
    return os.path.join(folder, entry["name"]) if is_voice(entry) else folder


def made_of(entry, env):
    """The folder made of the model's or the voice's cached snapshot, or
    None."""
    snapshot = hubs.cached_snapshot(hubs.cache_root(env), entry["repo"])
    if snapshot is None:
        return None
    folder = made_path(entry, os.path.basename(snapshot), env)
    return folder if os.path.exists(os.path.join(folder, MADE)) else None


def convert(entry, snapshot, scratch):
    """Makes what the entry's engine loads of its files in a snapshot."""
    if is_voice(entry):
        onnx = next(name for name in entry["files"] if name.endswith(".onnx"))
        piper_onnx.convert(os.path.join(snapshot, onnx), scratch, entry["name"])
    elif entry["engine"] == "moonshine":
        moonshine_onnx.convert(snapshot, scratch)
    else:
        whisper_onnx.convert(snapshot, scratch, name=entry["repo"].split("/")[1],
                             log=lambda line: None)


def make(entry, snapshot, env, say):
    """Makes what the engine loads of a snapshot, in a scratch folder that
    takes its place once whole."""
    commit = os.path.basename(snapshot)
    target = made_path(entry, commit, env)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    scratch = tempfile.mkdtemp(prefix=".making-", dir=os.path.dirname(target))
    try:
        convert(entry, snapshot, scratch)
        made = {"repo": entry["repo"], "commit": commit, "engine": entry["engine"]}
        if is_voice(entry):
            made["voice"] = entry["name"]
        made["converter"] = CONVERTER_VERSION
        with open(os.path.join(scratch, MADE), "w", encoding="utf-8") as out:
            json.dump(made, out)
        if os.path.exists(target):
            shutil.rmtree(target)
        os.replace(scratch, target)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        remove_empty_folders(os.path.dirname(target), made_root(env))
        raise
    say("%s: ready for %s in %s" % (label(entry), user(entry), target))
    return target


def fetch_one(entry, env, say):
    """Fetches a model or a voice and makes it, unless it is made already."""
    hub = hubs.Hub(env)
    say("fetching %s from %s into %s" % (label(entry), hub.endpoint, hub.root))
    snapshot = hub.fetch(entry["repo"], entry["files"], progress=hubs.Progress())
    made = made_of(entry, env)
    if made:
        say("%s: ready for %s in %s" % (label(entry), user(entry), made))
        return made
    return make(entry, snapshot, env, say)


def fetch(wanted, env, say):
    """Fetches the voice or the model named, or the preferred model and
    voice for a language."""
    voice, models = voice_named(wanted), models_for(wanted)
    if voice or "/" in wanted:
        if not (voice or models):
            raise hubs.HubError("no model serves %r; `voicelines-models list` shows them"
                                % wanted)
        fetch_one(voice or models[0], env, say)
        return
    voiced = voices_for(wanted)
    if not models and not voiced:
        raise hubs.HubError("no model or voice serves %r; `voicelines-models list` shows "
                            "them" % wanted)
    if models:
        fetch_one(models[0], env, say)
    else:
        say("no model for hearline serves %r" % wanted)
    if voiced:
        fetch_one(voiced[0], env, say)
    else:
        say("no voice serves %r: sayline speaks it with its built-in voices" % wanted)


def size_of(folder):
    total = 0
    for parent, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(parent, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def state_of(entry, env):
    """Whether a model or a voice is ready, in words."""
    snapshot = hubs.cached_snapshot(hubs.cache_root(env), entry["repo"])
    made = made_of(entry, env)
    packaged = packaged_path(entry)
    if made:
        return "ready (%.0f MB, %s)" % (size_of(made) / 1e6, made)
    if os.path.exists(os.path.join(packaged, MADE)):
        return "ready, packaged (%s)" % packaged
    if snapshot and all(os.path.exists(os.path.join(snapshot, name)) for name in entry["files"]):
        return "fetched, not made yet: run `voicelines-models fetch %s`" % label(entry)
    return "not fetched"


def list_models(env, say):
    say("models hearline hears with, most preferred first for each language:")
    for model in catalog():
        say("  %-24s %-24s %s" % (model["repo"], ",".join(model["languages"]),
                                  state_of(model, env)))
    say("voices sayline speaks with, most preferred first for each language:")
    for voice in voices():
        say("  %-24s %-24s %s" % (voice["name"], ",".join(voice["languages"]),
                                  state_of(voice, env)))


def taken(entries, env):
    """The one of `entries` that hearline or sayline would take: the first
    made one, else the first."""
    return [entry for entry in entries if made_of(entry, env)][:1] or entries[:1]


def remove_model(model, env, say):
    made = os.path.join(made_root(env), model["repo"].replace("/", "--"))
    removed = hubs.remove_repo(hubs.cache_root(env), model["repo"])
    if os.path.isdir(made):
        shutil.rmtree(made)
        removed = True
    say("%s: %s" % (model["repo"], "removed" if removed else "was not there"))


def remove_voice(voice, env, say):
    """Removes what was made of a voice at every commit, and its files
    alone from the hub's cache: the other voices of its repository stay."""
    removed = hubs.remove_files(hubs.cache_root(env), voice["repo"], voice["files"])
    repo = os.path.join(made_root(env), voice["repo"].replace("/", "--"))
    for commit in sorted(os.listdir(repo)) if os.path.isdir(repo) else []:
        made = made_path(voice, commit, env)
        if os.path.isdir(made):
            shutil.rmtree(made)
            removed = True
            remove_empty_folders(os.path.dirname(made), made_root(env))
    say("%s: %s" % (voice["name"], "removed" if removed else "was not there"))


def remove(wanted, env, say):
    """Removes the voice or the model named, or the model and the voice
    that hearline and sayline would take for a language."""
    voice = voice_named(wanted)
    if voice:
        remove_voice(voice, env, say)
        return
    if "/" in wanted:
        models, voiced = models_for(wanted), []
    else:
        models, voiced = taken(models_for(wanted), env), taken(voices_for(wanted), env)
    if not models and not voiced:
        what = "model" if "/" in wanted else "model or voice"
        raise hubs.HubError("no %s serves %r" % (what, wanted))
    for model in models:
        remove_model(model, env, say)
    for voice in voiced:
        remove_voice(voice, env, say)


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
