"""A Piper voice (``rhasspy/piper-voices``: a VITS model and its .onnx.json)
made into the files that sherpa-onnx's offline VITS synthesizer loads, once,
as it is fetched.

Pure Python 3 standard library, as whisper_onnx.py: the model's graph is not
read, only the top level of its protobuf, whose metadata is replaced by what
sherpa-onnx reads of a Piper voice.

Input: VOICE.onnx and VOICE.onnx.json (a Hugging Face snapshot's).

Output folder:
    model.onnx   the voice's model, every top-level field as it was but its
                 metadata_props, which are model_type=vits, comment=piper,
                 language, voice (the espeak-ng voice), has_espeak=1,
                 n_speakers and sample_rate.
    tokens.txt   "<symbol> <id>" for every symbol of the phoneme_id_map but
                 the line break, in the .onnx.json's order.
    voice.json   name, language ("en-GB"), sample_rate, espeak_voices (most
                 preferred first), noise_scale, length_scale, noise_w.
"""

import json
import os

from voicelines_models.whisper_onnx import Msg

CHUNK = 1 << 20
METADATA = 14       # ModelProto.metadata_props
GRAPH = 7           # ModelProto.graph
# The sample rate some voices' .onnx.json give for the 22050 Hz they were
# trained at.
MISTAKEN_RATES = {22500: 22050}


class _Reader:
    """A file read once, front to back, knowing where it is and how much is
    left, so that a length that runs past the end is caught before it is
    copied."""

    def __init__(self, stream, size, name):
        self.stream, self.left, self.at, self.name = stream, size, 0, name

    def fail(self, what):
        raise ValueError("%s: not an ONNX model, its top level does not parse (%s at byte %d)"
                         % (self.name, what, self.at))

    def take(self, count):
        data = self.stream.read(count) if count <= self.left else b""
        if len(data) != count:
            self.fail("the file ends")
        self.left -= count
        self.at += count
        return data

    def varint(self):
        """(value, its bytes)."""
        raw = bytearray()
        while True:
            raw += self.take(1)
            if raw[-1] < 0x80:
                break
            if len(raw) == 10:
                self.fail("a varint of over 10 bytes")
        value = 0
        for shift, byte in enumerate(raw):
            value |= (byte & 0x7F) << (7 * shift)
        return value, bytes(raw)

    def copy(self, count, out):
        """Copies the next `count` bytes to `out` a piece at a time, or
        passes them by when `out` is None."""
        if count > self.left:
            self.fail("a field of %d bytes, %d left" % (count, self.left))
        while count:
            piece = self.take(min(CHUNK, count))
            count -= len(piece)
            if out is not None:
                out.write(piece)


def _copy_fields(reader, out):
    """Copies every top-level field but the metadata from `reader` to `out`;
    the set of (field number, wire type) it met."""
    met = set()
    while reader.left:
        key, raw_key = reader.varint()
        field, wire = key >> 3, key & 7
        if field == 0:
            reader.fail("field number 0")
        if wire not in (0, 1, 2, 5):
            reader.fail("a field of wire type %d" % wire)
        head = raw_key
        if wire == 0:
            head, length = head + reader.varint()[1], 0
        elif wire == 2:
            length, raw_length = reader.varint()
            head += raw_length
        else:
            length = 8 if wire == 1 else 4
        kept = field != METADATA
        if kept:
            out.write(head)
        reader.copy(length, out if kept else None)
        met.add((field, wire))
    return met


def rewrite_metadata(source, target, metadata):
    """Writes the ONNX model `source` to `target` with `metadata` (a dict of
    strings) as its metadata_props in place of its own. Raises ValueError
    when the model's top level is no protobuf, or holds no graph."""
    name = os.path.basename(source)
    with open(source, "rb") as model, open(target, "wb") as out:
        reader = _Reader(model, os.fstat(model.fileno()).st_size, name)
        if (GRAPH, 2) not in _copy_fields(reader, out):
            raise ValueError("%s: not an ONNX model, it holds no graph" % name)
        for key, value in metadata.items():
            Msg().sub(METADATA, Msg().text(1, key).text(2, str(value))).write(out)


def _section(config, name):
    """A section of the .onnx.json ("language", "audio", ...), {} when it
    has none."""
    section = config.get(name) or {}
    if not isinstance(section, dict):
        raise ValueError("its %r is no object" % name)
    return section


def espeak_voices(config):
    """The espeak-ng voices of a voice, most preferred first: the one of its
    region ("en-us") before the one its .onnx.json names ("en"), when that
    one has none."""
    voice = _section(config, "espeak").get("voice")
    if not voice or not isinstance(voice, str):
        raise ValueError("it names no espeak voice")
    family, _, region = str(_section(config, "language").get("code", "")).partition("_")
    if "-" not in voice and family and region:
        return ["%s-%s" % (family.lower(), region.lower()), voice]
    return [voice]


def sample_rate(config):
    rate = _section(config, "audio").get("sample_rate")
    if not isinstance(rate, int) or rate <= 0:
        raise ValueError("it gives no sample rate")
    return MISTAKEN_RATES.get(rate, rate)


def phoneme_ids(config):
    """The phoneme_id_map: each symbol with its ids."""
    phonemes = config.get("phoneme_id_map")
    if not isinstance(phonemes, dict) or not phonemes or not all(
            isinstance(ids, list) and ids and all(isinstance(i, int) for i in ids)
            for ids in phonemes.values()):
        raise ValueError("its phoneme_id_map is no map of symbols to ids")
    return phonemes


def write_tokens(phonemes, path):
    """tokens.txt: each symbol with its first id, but the line break, which
    would break the file's lines."""
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for symbol, ids in phonemes.items():
            if symbol != "\n":
                out.write("%s %d\n" % (symbol, ids[0]))


def voice_settings(name, config):
    """What voice.json says of a voice."""
    inference = _section(config, "inference")
    return {"name": name,
            "language": str(_section(config, "language").get("code", "")).replace("_", "-"),
            "sample_rate": sample_rate(config),
            "espeak_voices": espeak_voices(config),
            "noise_scale": inference.get("noise_scale", 0.667),
            "length_scale": inference.get("length_scale", 1.0),
            "noise_w": inference.get("noise_w", 0.8)}


def sherpa_metadata(config, settings):
    """The metadata sherpa-onnx reads of a Piper voice's model."""
    speakers = config.get("num_speakers", 1)
    if not isinstance(speakers, int) or speakers < 1:
        raise ValueError("it gives no number of speakers")
    return {"model_type": "vits",
            "comment": "piper",
            "language": str(_section(config, "language").get("name_english", "")),
            "voice": settings["espeak_voices"][0],
            "has_espeak": 1,
            "n_speakers": speakers,
            "sample_rate": settings["sample_rate"]}


def read_config(path, name):
    """What a voice's .onnx.json says: (what voice.json says, the phoneme
    ids, the model's metadata); ValueError, naming the file, when it is not
    a voice's."""
    named = os.path.basename(path)
    try:
        with open(path, encoding="utf-8") as read:
            config = json.load(read)
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise ValueError("%s: not JSON (%s)" % (named, error)) from None
    try:
        if not isinstance(config, dict):
            raise ValueError("it is no object")
        settings = voice_settings(name, config)
        return settings, phoneme_ids(config), sherpa_metadata(config, settings)
    except ValueError as error:
        raise ValueError("%s: %s" % (named, error)) from None


def convert(onnx_path, out_folder, name):
    """Makes model.onnx, tokens.txt and voice.json of the voice whose model
    is `onnx_path` (beside it, its .onnx.json) in `out_folder`."""
    settings, phonemes, metadata = read_config(onnx_path + ".json", name)
    os.makedirs(out_folder, exist_ok=True)
    rewrite_metadata(onnx_path, os.path.join(out_folder, "model.onnx"), metadata)
    write_tokens(phonemes, os.path.join(out_folder, "tokens.txt"))
    with open(os.path.join(out_folder, "voice.json"), "w", encoding="utf-8") as out:
        json.dump(settings, out, indent=2)
        out.write("\n")
