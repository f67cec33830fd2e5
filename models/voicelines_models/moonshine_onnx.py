"""A Hugging Face Moonshine model in ONNX (``onnx-community/moonshine-*-ONNX``:
an encoder and a merged decoder, as transformers exports them) made into
what sherpa-onnx's offline Moonshine recognizer loads, once, as it is
fetched.

Pure Python 3 standard library: the model's own ONNX files are loaded as
they are; only the tokens are made.

Input folder (a Hugging Face snapshot):
    config.json, tokenizer.json, onnx/encoder_model.onnx,
    onnx/decoder_model_merged.onnx

Output folder:
    encoder.onnx   the snapshot's encoder, linked (or copied, across file
                   systems)
    decoder.onnx   the snapshot's merged decoder, likewise
    tokens.txt     "<base64 of the token's bytes> <id>" for every token that
                   is text: a word piece with its "\u2581" as a space, or one
                   byte of the tokenizer's byte fallback ("<0x0A>")
"""

import json
import os
import re
import shutil

from voicelines_models import write_byte_tokens

ENCODER = os.path.join("onnx", "encoder_model.onnx")
DECODER = os.path.join("onnx", "decoder_model_merged.onnx")
BYTE_TOKEN = re.compile(r"<0x([0-9A-Fa-f]{2})>")
# The word start of a SentencePiece vocabulary.
WORD_START = "\u2581"


def token_bytes(piece):
    """The bytes a vocabulary entry stands for in text."""
    byte = BYTE_TOKEN.fullmatch(piece)
    if byte:
        return bytes([int(byte.group(1), 16)])
    return piece.replace(WORD_START, " ").encode("utf-8")


def write_tokens(tokenizer, path):
    """tokens.txt of a tokenizer.json's BPE vocabulary, special tokens left
    out: the recognizer gives no text for an id it does not list."""
    model = tokenizer.get("model") or {}
    vocab = model.get("vocab")
    if model.get("type") != "BPE" or not isinstance(vocab, dict) or not vocab:
        raise ValueError("tokenizer.json holds no BPE vocabulary")
    special = {token["id"] for token in tokenizer.get("added_tokens", [])
               if token.get("special")}
    pieces = sorted(vocab.items(), key=lambda entry: entry[1])
    made = ((token_bytes(piece), number) for piece, number in pieces if number not in special)
    write_byte_tokens(((raw, number) for raw, number in made if raw), path)


def place(source, target):
    """The file at `target` without a copy where the file system allows."""
    try:
        os.link(os.path.realpath(source), target)
    except OSError:
        shutil.copyfile(source, target)


def convert(hf_folder, out_folder):
    """encoder.onnx, decoder.onnx and tokens.txt in `out_folder`, of the
    Moonshine snapshot in `hf_folder`."""
    with open(os.path.join(hf_folder, "config.json"), encoding="utf-8") as config:
        if json.load(config).get("model_type") != "moonshine":
            raise ValueError("%s: config.json is not a Moonshine config" % hf_folder)
    with open(os.path.join(hf_folder, "tokenizer.json"), encoding="utf-8") as tokenizer:
        tokens = json.load(tokenizer)
    os.makedirs(out_folder, exist_ok=True)
    write_tokens(tokens, os.path.join(out_folder, "tokens.txt"))
    place(os.path.join(hf_folder, ENCODER), os.path.join(out_folder, "encoder.onnx"))
    place(os.path.join(hf_folder, DECODER), os.path.join(out_folder, "decoder.onnx"))
