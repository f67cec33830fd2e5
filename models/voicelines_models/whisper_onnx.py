"""A Hugging Face ``openai/whisper-*`` checkpoint made into the ONNX files
that sherpa-onnx's offline Whisper recognizer loads, once, as it is fetched.

Pure Python 3 standard library: no numpy, torch, onnx or onnxruntime, so a
user's machine needs no machine-learning framework for it.

Input folder (a Hugging Face snapshot):
    model.safetensors, config.json, vocab.json (or tokenizer.json),
    added_tokens.json (or tokenizer.json), generation_config.json (optional)

Output folder:
    encoder.onnx   mel [N, n_mels, T]  ->  n_layer_cross_k, n_layer_cross_v
                   (each [n_text_layer, N, T/2, n_text_state]); carries the
                   model metadata sherpa-onnx reads (n_mels, sot, eot, ...).
    decoder.onnx   tokens [N, n] int64, in_n_layer_self_k_cache,
                   in_n_layer_self_v_cache ([n_text_layer, N, n_text_ctx,
                   n_text_state]), n_layer_cross_k, n_layer_cross_v,
                   offset [1] int64
                   ->  logits [N, n, n_vocab], out_n_layer_self_k_cache,
                   out_n_layer_self_v_cache (same shape as the inputs, with
                   positions offset..offset+n-1 filled in).
    tokens.txt     "<base64 of the token's bytes> <id>" for every ordinary
                   BPE token (ids below <|endoftext|>).

Usage:
    python3 -m voicelines_models.whisper_onnx HF_FOLDER OUT_FOLDER
or from Python:
    convert(hf_folder, out_folder)
"""

import argparse
import array
import json
import math
import mmap
import os
import struct
import sys
import time

from voicelines_models import write_byte_tokens

OPSET = 17          # LayerNormalization exists from opset 17
IR_VERSION = 8      # the IR version that goes with opset 17
LN_EPS = 1e-5       # torch.nn.LayerNorm default, used by Whisper
EXTERNAL_DATA_LIMIT = 1800 * 1024 * 1024   # protobuf messages must be < 2 GiB

# ONNX TensorProto.DataType values
FLOAT, INT64 = 1, 7


# --------------------------------------------------------------------------
# safetensors reader
# --------------------------------------------------------------------------
class SafeTensors:
    """Zero-copy reader: 8-byte little-endian header length, JSON header,
    then the raw little-endian tensor bytes."""

    def __init__(self, path):
        self._file = open(path, "rb")
        (n,) = struct.unpack("<Q", self._file.read(8))
        self.header = json.loads(self._file.read(n))
        self.header.pop("__metadata__", None)
        self._mm = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
        self._base = 8 + n

    def __contains__(self, name):
        return name in self.header

    def shape(self, name):
        return list(self.header[name]["shape"])

    def f32(self, name):
        """Return the tensor's data as float32 little-endian bytes
        (a zero-copy view for F32; F16/BF16 are widened)."""
        info = self.header[name]
        begin, end = info["data_offsets"]
        raw = memoryview(self._mm)[self._base + begin:self._base + end]
        dtype = info["dtype"]
        if dtype == "F32":
            return raw
        if dtype == "BF16":   # bf16 is the top half of a float32
            out = bytearray(len(raw) * 2)
            out[2::4] = raw[0::2]
            out[3::4] = raw[1::2]
            return out
        if dtype == "F16":    # widen with struct, in chunks
            out = bytearray()
            step = 1 << 20
            for i in range(0, len(raw) // 2, step):
                k = min(step, len(raw) // 2 - i)
                vals = struct.unpack_from(f"<{k}e", raw, 2 * i)
                out += struct.pack(f"<{k}f", *vals)
            return out
        raise ValueError(f"{name}: unsupported dtype {dtype}")

    def close(self):
        try:
            self._mm.close()
        except BufferError:      # a view is still alive; the GC will close it
            pass
        self._file.close()


def transpose2d(data, rows, cols):
    """Transpose a row-major float32 [rows, cols] buffer to [cols, rows].
    Strided slices of array.array run in C, one slice per output row."""
    a = array.array("f")
    a.frombytes(data)
    out = array.array("f")
    for c in range(cols):
        out.extend(a[c::cols])
    return memoryview(out).cast("B")


class Lazy:
    """Tensor bytes that are only produced when the file is written, so the
    converter holds about one tensor in memory at a time."""
    __slots__ = ("nbytes", "produce")

    def __init__(self, nbytes, produce):
        self.nbytes, self.produce = nbytes, produce


def nbytes_of(data):
    return data.nbytes if isinstance(data, Lazy) else memoryview(data).nbytes


def bytes_of(data):
    return data.produce() if isinstance(data, Lazy) else data


# --------------------------------------------------------------------------
# minimal protobuf writer
# --------------------------------------------------------------------------
def _varint(v):
    v &= (1 << 64) - 1          # negative int64 -> 10-byte two's complement
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


class Msg:
    """A protobuf message kept as a list of byte chunks plus its size, so big
    tensors are never copied into one huge bytes object."""

    def __init__(self):
        self.parts = []
        self.size = 0

    def _put(self, b):
        self.parts.append(b)
        self.size += nbytes_of(b)

    def varint(self, field, v):              # wire type 0
        self._put(_varint(field << 3) + _varint(v))
        return self

    def fixed32(self, field, v):             # wire type 5
        self._put(_varint(field << 3 | 5) + struct.pack("<f", v))
        return self

    def blob(self, field, data):             # wire type 2 (bytes)
        self._put(_varint(field << 3 | 2) + _varint(nbytes_of(data)))
        self._put(data)
        return self

    def text(self, field, s):
        return self.blob(field, s.encode("utf-8"))

    def sub(self, field, m):                 # wire type 2 (sub-message)
        self._put(_varint(field << 3 | 2) + _varint(m.size))
        self.parts.extend(m.parts)
        self.size += m.size
        return self

    def write(self, f):
        for p in self.parts:
            f.write(bytes_of(p))


# Field numbers from onnx/onnx.proto
def tensor_proto(name, dtype, dims, data, external=None):
    t = Msg()
    for d in dims:
        t.varint(1, d)                       # dims
    t.varint(2, dtype).text(8, name)         # data_type, name
    if external is None:
        t.blob(9, data)                      # raw_data
    else:                                    # external_data, data_location
        for k, v in external.items():
            t.sub(13, Msg().text(1, k).text(2, str(v)))
        t.varint(14, 1)
    return t


def value_info(name, elem_type, dims):
    """ValueInfoProto; int dims are fixed, str dims are symbolic."""
    shape = Msg()
    for d in dims:
        dim = Msg()
        if isinstance(d, str):
            dim.text(2, d)                   # dim_param
        else:
            dim.varint(1, d)                 # dim_value
        shape.sub(1, dim)
    tensor_type = Msg().varint(1, elem_type).sub(2, shape)
    return Msg().text(1, name).sub(2, Msg().sub(1, tensor_type))


def attribute(name, v):
    """AttributeProto; field 20 is the AttributeType enum."""
    a = Msg().text(1, name)
    if isinstance(v, int):
        return a.varint(3, int(v)).varint(20, 2)      # INT
    if isinstance(v, float):
        return a.fixed32(2, v).varint(20, 1)          # FLOAT
    if isinstance(v, str):
        return a.text(4, v).varint(20, 3)             # STRING
    if isinstance(v, (list, tuple)):
        for x in v:
            a.varint(8, x)
        return a.varint(20, 7)                        # INTS
    raise TypeError(f"attribute {name}: {type(v)}")


# --------------------------------------------------------------------------
# graph builder
# --------------------------------------------------------------------------
class Graph:
    """Collects nodes, initializers and graph inputs/outputs."""

    def __init__(self, name):
        self.name = name
        self.nodes, self.inputs, self.outputs = [], [], []
        self.inits = []                  # (name, dtype, dims, data)
        self._consts = {}
        self._count = 0

    def input(self, name, elem_type, dims):
        self.inputs.append(value_info(name, elem_type, dims))
        return name

    def output(self, name, elem_type, dims):
        self.outputs.append(value_info(name, elem_type, dims))

    def weight(self, name, dims, data):
        self.inits.append((name, FLOAT, dims, data))
        return name

    def const(self, values, dtype=INT64, scalar=False):
        """Small constant initializer, de-duplicated by value."""
        values = tuple(values)
        key = (values, dtype, scalar)
        if key not in self._consts:
            name = f"const_{len(self._consts)}"
            fmt = "<%dq" if dtype == INT64 else "<%df"
            data = struct.pack(fmt % len(values), *values)
            dims = [] if scalar else [len(values)]
            self.inits.append((name, dtype, dims, data))
            self._consts[key] = name
        return self._consts[key]

    def scalar_f(self, v):
        return self.const([v], FLOAT, scalar=True)

    def op(self, op_type, inputs, outputs=None, n_out=1, **attrs):
        self._count += 1
        node_name = f"{op_type}_{self._count}"
        if outputs is None:
            outputs = [f"{node_name}_out{i}" for i in range(n_out)]
        n = Msg()
        for x in inputs:
            n.text(1, x)
        for y in outputs:
            n.text(2, y)
        n.text(3, node_name).text(4, op_type)
        for k, v in attrs.items():
            n.sub(5, attribute(k, v))
        self.nodes.append(n)
        return outputs[0] if len(outputs) == 1 else outputs

    def to_model(self, metadata, external_file=None):
        """Return the ModelProto as a Msg. With external_file, initializers
        larger than 1 KiB go to that file (opened by the caller)."""
        g = Msg()
        for n in self.nodes:
            g.sub(1, n)
        g.text(2, self.name)
        offset = 0
        for name, dtype, dims, data in self.inits:
            nbytes = nbytes_of(data)
            if external_file and nbytes > 1024:
                ext = {"location": os.path.basename(external_file.name),
                       "offset": offset, "length": nbytes}
                external_file.write(bytes_of(data))
                pad = (-nbytes) % 4096       # keep offsets page aligned
                external_file.write(b"\0" * pad)
                offset += nbytes + pad
                g.sub(5, tensor_proto(name, dtype, dims, None, ext))
            else:
                g.sub(5, tensor_proto(name, dtype, dims, data))
        for v in self.inputs:
            g.sub(11, v)
        for v in self.outputs:
            g.sub(12, v)
        m = Msg().varint(1, IR_VERSION).text(2, "voicelines-models").text(3, "1")
        m.sub(7, g)
        m.sub(8, Msg().text(1, "").varint(2, OPSET))     # opset_import
        for k, v in metadata.items():
            m.sub(14, Msg().text(1, k).text(2, str(v)))
        return m


# --------------------------------------------------------------------------
# Whisper building blocks
# --------------------------------------------------------------------------
class Builder:
    """Maps Hugging Face weight names onto ONNX subgraphs."""

    def __init__(self, st, prefix, cfg):
        self.st, self.p = st, prefix
        self.d = cfg["d_model"]

    def w(self, g, name, transpose=False):
        """Add checkpoint tensor `name` as a float32 initializer (read when
        the file is written). transpose: nn.Linear [out, in] -> [in, out]."""
        full = self.p + name
        shape = self.st.shape(full)
        nbytes = 4 * math.prod(shape)
        if transpose:
            rows, cols = shape
            data = Lazy(nbytes, lambda: transpose2d(self.st.f32(full), rows, cols))
            shape = [cols, rows]
        else:
            data = Lazy(nbytes, lambda: self.st.f32(full))
        return g.weight(name, shape, data)

    def linear(self, g, x, name, bias=True):
        y = g.op("MatMul", [x, self.w(g, name + ".weight", transpose=True)])
        if bias:
            y = g.op("Add", [y, self.w(g, name + ".bias")])
        return y

    def layer_norm(self, g, x, name):
        return g.op("LayerNormalization",
                    [x, self.w(g, name + ".weight"), self.w(g, name + ".bias")],
                    axis=-1, epsilon=LN_EPS)

    @staticmethod
    def gelu(g, x):
        # exact GELU: 0.5 * x * (1 + erf(x / sqrt(2))); ORT fuses this pattern
        e = g.op("Erf", [g.op("Div", [x, g.scalar_f(math.sqrt(2.0))])])
        y = g.op("Mul", [x, g.op("Add", [e, g.scalar_f(1.0)])])
        return g.op("Mul", [y, g.scalar_f(0.5)])

    def mlp(self, g, x, name):
        h = self.gelu(g, self.linear(g, x, name + ".fc1"))
        return self.linear(g, h, name + ".fc2")

    def attention(self, g, q, k, v, n_head, name, mask=None):
        """q: [N, n, d] (already projected), k, v: [N, m, d] -> [N, n, d]."""
        dh = self.d // n_head
        split = g.const([0, 0, n_head, dh])       # 0 = keep that dimension
        q = g.op("Mul", [q, g.scalar_f(dh ** -0.5)])
        q = g.op("Transpose", [g.op("Reshape", [q, split])], perm=[0, 2, 1, 3])
        k = g.op("Transpose", [g.op("Reshape", [k, split])], perm=[0, 2, 3, 1])
        v = g.op("Transpose", [g.op("Reshape", [v, split])], perm=[0, 2, 1, 3])
        s = g.op("MatMul", [q, k])                # [N, H, n, m]
        if mask is not None:
            s = g.op("Add", [s, mask])
        p = g.op("Softmax", [s], axis=-1)
        o = g.op("Transpose", [g.op("MatMul", [p, v])], perm=[0, 2, 1, 3])
        o = g.op("Reshape", [o, g.const([0, 0, self.d])])
        return self.linear(g, o, name + ".out_proj")


def build_encoder(b, cfg):
    """mel -> audio encoder -> per-decoder-layer cross-attention K and V."""
    g = Graph("whisper_encoder")
    L_enc, L_dec = cfg["encoder_layers"], cfg["decoder_layers"]
    H, d = cfg["encoder_attention_heads"], cfg["d_model"]
    mel = g.input("mel", FLOAT, ["n_audio", cfg["num_mel_bins"], "T"])

    x = g.op("Conv", [mel, b.w(g, "encoder.conv1.weight"),
                      b.w(g, "encoder.conv1.bias")],
             kernel_shape=[3], pads=[1, 1], strides=[1])
    x = b.gelu(g, x)
    x = g.op("Conv", [x, b.w(g, "encoder.conv2.weight"),
                      b.w(g, "encoder.conv2.bias")],
             kernel_shape=[3], pads=[1, 1], strides=[2])
    x = g.op("Transpose", [b.gelu(g, x)], perm=[0, 2, 1])     # [N, T/2, d]
    # positional embedding, cut to the actual number of frames (<= 1500)
    t_enc = g.op("Shape", [x], start=1, end=2)
    pos = g.op("Slice", [b.w(g, "encoder.embed_positions.weight"),
                         g.const([0]), t_enc, g.const([0])])
    x = g.op("Add", [x, pos])

    for i in range(L_enc):
        p = f"encoder.layers.{i}"
        h = b.layer_norm(g, x, p + ".self_attn_layer_norm")
        a = p + ".self_attn"
        x = g.op("Add", [x, b.attention(
            g, b.linear(g, h, a + ".q_proj"),
            b.linear(g, h, a + ".k_proj", bias=False),
            b.linear(g, h, a + ".v_proj"), H, a)])
        h = b.layer_norm(g, x, p + ".final_layer_norm")
        x = g.op("Add", [x, b.mlp(g, h, p)])
    x = b.layer_norm(g, x, "encoder.layer_norm")

    # cross-attention keys/values of every decoder layer, stacked on axis 0
    ks, vs = [], []
    axis0 = g.const([0])
    for i in range(L_dec):
        a = f"decoder.layers.{i}.encoder_attn"
        ks.append(g.op("Unsqueeze", [b.linear(g, x, a + ".k_proj", False), axis0]))
        vs.append(g.op("Unsqueeze", [b.linear(g, x, a + ".v_proj"), axis0]))
    g.op("Concat", ks, outputs=["n_layer_cross_k"], axis=0)
    g.op("Concat", vs, outputs=["n_layer_cross_v"], axis=0)
    for name in ("n_layer_cross_k", "n_layer_cross_v"):
        g.output(name, FLOAT, [L_dec, "n_audio", "T_enc", d])
    return g


def build_decoder(b, cfg, st):
    """One decoder call on n new tokens at positions offset..offset+n-1,
    with the self-attention cache passed in and out at full length."""
    g = Graph("whisper_decoder")
    L, H, d = cfg["decoder_layers"], cfg["decoder_attention_heads"], cfg["d_model"]
    ctx, V = cfg["max_target_positions"], cfg["vocab_size"]
    cache = [L, "n_audio", ctx, d]
    cross = [L, "n_audio", "T_enc", d]
    tokens = g.input("tokens", INT64, ["n_audio", "n_tokens"])
    in_k = g.input("in_n_layer_self_k_cache", FLOAT, cache)
    in_v = g.input("in_n_layer_self_v_cache", FLOAT, cache)
    cross_k = g.input("n_layer_cross_k", FLOAT, cross)
    cross_v = g.input("n_layer_cross_v", FLOAT, cross)
    offset = g.input("offset", INT64, [1])

    n = g.op("Shape", [tokens], start=1, end=2)              # [n]
    end = g.op("Add", [offset, n])                            # [offset + n]
    emb = b.w(g, "decoder.embed_tokens.weight")
    x = g.op("Gather", [emb, tokens], axis=0)                 # [N, n, d]
    pos = g.op("Slice", [b.w(g, "decoder.embed_positions.weight"),
                         offset, end, g.const([0])])
    x = g.op("Add", [x, pos])

    # causal mask [n, offset+n]: query j (position offset+j) sees keys <= it
    axis0, axis1 = g.const([0]), g.const([1])
    zero, one = g.const([0], scalar=True), g.const([1], scalar=True)
    end_s = g.op("Squeeze", [end, axis0])
    key_pos = g.op("Range", [zero, end_s, one])
    qry_pos = g.op("Range", [g.op("Squeeze", [offset, axis0]), end_s, one])
    future = g.op("Greater", [g.op("Unsqueeze", [key_pos, axis0]),
                              g.op("Unsqueeze", [qry_pos, axis1])])
    mask = g.op("Where", [future, g.scalar_f(float("-inf")), g.scalar_f(0.0)])

    new_k, new_v = [], []
    for i in range(L):
        p = f"decoder.layers.{i}"
        a = p + ".self_attn"
        h = b.layer_norm(g, x, p + ".self_attn_layer_norm")
        q = b.linear(g, h, a + ".q_proj")
        k = b.linear(g, h, a + ".k_proj", bias=False)
        v = b.linear(g, h, a + ".v_proj")
        new_k.append(g.op("Unsqueeze", [k, axis0]))
        new_v.append(g.op("Unsqueeze", [v, axis0]))
        # past keys/values of layer i: cache[i, :, :offset, :]
        starts = g.const([i, 0])
        ends = g.op("Concat", [g.const([i + 1]), offset], axis=0)
        axes = g.const([0, 2])
        past_k = g.op("Squeeze", [g.op("Slice", [in_k, starts, ends, axes]), axis0])
        past_v = g.op("Squeeze", [g.op("Slice", [in_v, starts, ends, axes]), axis0])
        k_all = g.op("Concat", [past_k, k], axis=1)
        v_all = g.op("Concat", [past_v, v], axis=1)
        x = g.op("Add", [x, b.attention(g, q, k_all, v_all, H, a, mask)])

        a = p + ".encoder_attn"
        h = b.layer_norm(g, x, p + ".encoder_attn_layer_norm")
        idx = g.const([i], scalar=True)
        ck = g.op("Gather", [cross_k, idx], axis=0)           # [N, T_enc, d]
        cv = g.op("Gather", [cross_v, idx], axis=0)
        x = g.op("Add", [x, b.attention(g, b.linear(g, h, a + ".q_proj"),
                                        ck, cv, H, a)])

        h = b.layer_norm(g, x, p + ".final_layer_norm")
        x = g.op("Add", [x, b.mlp(g, h, p)])
    x = b.layer_norm(g, x, "decoder.layer_norm")

    # logits = x @ W^T with W the (tied) token embedding, via Gemm(transB=1)
    # so the big [vocab, d] matrix is stored once.
    out_w = emb
    if "proj_out.weight" in st and (st.f32("proj_out.weight") !=
                                    st.f32(b.p + "decoder.embed_tokens.weight")):
        out_w = Builder(st, "", cfg).w(g, "proj_out.weight")   # untied head
    x2 = g.op("Reshape", [x, g.const([-1, d])])
    y = g.op("Gemm", [x2, out_w], transB=1)
    y_shape = g.op("Concat", [g.op("Shape", [tokens]), g.const([V])], axis=0)
    g.op("Reshape", [y, y_shape], outputs=["logits"])
    g.output("logits", FLOAT, ["n_audio", "n_tokens", V])

    # new caches: old[:, :, :offset] ++ this call's k/v ++ old[:, :, offset+n:]
    big = g.const([2 ** 62])
    axis2 = g.const([2])
    for new, old, name in ((new_k, in_k, "out_n_layer_self_k_cache"),
                           (new_v, in_v, "out_n_layer_self_v_cache")):
        head = g.op("Slice", [old, g.const([0]), offset, axis2])
        tail = g.op("Slice", [old, end, big, axis2])
        mid = g.op("Concat", new, axis=0)
        g.op("Concat", [head, mid, tail], outputs=[name], axis=2)
        g.output(name, FLOAT, cache)
    return g


# --------------------------------------------------------------------------
# tokenizer side: metadata and tokens.txt
# --------------------------------------------------------------------------
LANG_ALIASES = {"iw": "he"}


def _byte_decoder():
    """Inverse of GPT-2's byte -> printable unicode character table."""
    keep = (list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) +
            list(range(0xAE, 0x100)))
    table, extra = {}, 0
    for byte in range(256):
        if byte in keep:
            table[chr(byte)] = byte
        else:
            table[chr(256 + extra)] = byte
            extra += 1
    return table


def _load_json(folder, name):
    path = os.path.join(folder, name)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    return None


def load_tokenizer(folder):
    """Return (vocab: token -> id, special: token -> id)."""
    tok = _load_json(folder, "tokenizer.json")
    vocab = _load_json(folder, "vocab.json")
    if vocab is None:
        if tok is None:
            raise FileNotFoundError("need vocab.json or tokenizer.json")
        vocab = tok["model"]["vocab"]
    special = _load_json(folder, "added_tokens.json")
    if special is None:
        if tok is None:
            raise FileNotFoundError("need added_tokens.json or tokenizer.json")
        special = {t["content"]: t["id"] for t in tok["added_tokens"]}
    special = dict(special)
    for name in ("<|endoftext|>",):     # may live only in vocab.json
        if name in vocab:
            special.setdefault(name, vocab[name])
    return vocab, special


def write_tokens(vocab, eot, path):
    byte_of = _byte_decoder()
    # Special tokens (from <|endoftext|> on) are not text.
    write_byte_tokens(((bytes(byte_of[c] for c in tok), i)
                       for tok, i in sorted(vocab.items(), key=lambda kv: kv[1]) if i < eot),
                      path)


def build_metadata(cfg, gen, vocab, special, name):
    def tid(*names):
        for n in names:
            if n in special:
                return special[n]
        raise KeyError(f"special token {names[0]} not found")

    sot, eot = tid("<|startoftranscript|>"), tid("<|endoftext|>")
    translate, transcribe = tid("<|translate|>"), tid("<|transcribe|>")
    # language tokens sit between <|startoftranscript|> and <|translate|>
    # (the English-only tokenizers spell Hebrew "iw"; openai-whisper says "he")
    langs = sorted((i, LANG_ALIASES.get(t[2:-2], t[2:-2]))
                   for t, i in special.items()
                   if sot < i < translate and t.startswith("<|") and t.endswith("|>"))
    multilingual = cfg["vocab_size"] >= 51865
    sot_sequence = [sot, special["<|en|>"], transcribe] if multilingual else [sot]
    # openai's "non-speech" list = HF suppress_tokens minus the special tokens
    suppress = gen.get("suppress_tokens", cfg.get("suppress_tokens")) or []
    suppress = [i for i in suppress if i < eot]
    return {
        "model_type": name,
        "version": "1",
        "maintainer": "voicelines-models",
        "n_mels": cfg["num_mel_bins"],
        "n_audio_ctx": cfg["max_source_positions"],
        "n_audio_state": cfg["d_model"],
        "n_audio_head": cfg["encoder_attention_heads"],
        "n_audio_layer": cfg["encoder_layers"],
        "n_vocab": cfg["vocab_size"],
        "n_text_ctx": cfg["max_target_positions"],
        "n_text_state": cfg["d_model"],
        "n_text_head": cfg["decoder_attention_heads"],
        "n_text_layer": cfg["decoder_layers"],
        "sot_sequence": ",".join(map(str, sot_sequence)),
        "all_language_tokens": ",".join(str(i) for i, _ in langs),
        "all_language_codes": ",".join(c for _, c in langs),
        "sot": sot,
        "sot_index": 0,
        "eot": eot,
        "blank_id": vocab["\u0120"],          # " " is byte-level token "Ġ"
        "is_multilingual": int(multilingual),
        "no_speech": tid("<|nospeech|>", "<|nocaptions|>"),
        "non_speech_tokens": ",".join(map(str, suppress)),
        "transcribe": transcribe,
        "translate": translate,
        "sot_prev": tid("<|startofprev|>"),
        "sot_lm": tid("<|startoflm|>"),
        "no_timestamps": tid("<|notimestamps|>"),
    }


# --------------------------------------------------------------------------
# driver
# --------------------------------------------------------------------------
def _save(graph, metadata, path, external):
    """Write a model; external=None decides by size (protobuf 2 GiB cap)."""
    total = sum(nbytes_of(x[3]) for x in graph.inits)
    if external is None:
        external = total > EXTERNAL_DATA_LIMIT
    weights = path[:-len(".onnx")] + ".weights"
    if os.path.exists(weights):
        os.remove(weights)
    if external:
        with open(weights, "wb") as wf:
            model = graph.to_model(metadata, external_file=wf)
    else:
        model = graph.to_model(metadata)
    with open(path, "wb") as f:
        model.write(f)


def _check_shapes(st, p, cfg):
    """Fail early, with a clear message, if config.json and the weights
    disagree (otherwise the error would only show up inside ONNX Runtime)."""
    d, V = cfg["d_model"], cfg["vocab_size"]
    expect = {
        "encoder.conv1.weight": [d, cfg["num_mel_bins"], 3],
        "encoder.embed_positions.weight": [cfg["max_source_positions"], d],
        "decoder.embed_tokens.weight": [V, d],
        "decoder.embed_positions.weight": [cfg["max_target_positions"], d],
        f"encoder.layers.{cfg['encoder_layers'] - 1}.fc1.weight":
            [cfg["encoder_ffn_dim"], d],
        f"decoder.layers.{cfg['decoder_layers'] - 1}.fc1.weight":
            [cfg["decoder_ffn_dim"], d],
    }
    for name, shape in expect.items():
        if p + name not in st:
            raise ValueError(f"model.safetensors lacks {p + name}")
        if st.shape(p + name) != shape:
            raise ValueError(f"{p + name}: shape {st.shape(p + name)}, "
                             f"config.json implies {shape}")
    if d % cfg["encoder_attention_heads"] or d % cfg["decoder_attention_heads"]:
        raise ValueError("d_model is not a multiple of the head count")


def convert(hf_folder, out_folder, name=None, external_data=None, log=print):
    """Convert the Hugging Face Whisper checkpoint in `hf_folder` into
    encoder.onnx, decoder.onnx and tokens.txt in `out_folder`.
    Returns a dict of the written paths."""
    t0 = time.time()
    cfg = _load_json(hf_folder, "config.json")
    if cfg is None or cfg.get("model_type") != "whisper":
        raise ValueError(f"{hf_folder}: config.json is not a Whisper config")
    if cfg.get("activation_function", "gelu") != "gelu":
        raise ValueError("only exact-GELU Whisper models are supported")
    gen = _load_json(hf_folder, "generation_config.json") or {}
    vocab, special = load_tokenizer(hf_folder)
    if name is None:
        name = os.path.basename(cfg.get("_name_or_path", "").rstrip("/")) or \
            os.path.basename(os.path.abspath(hf_folder))
    meta = build_metadata(cfg, gen, vocab, special, name)

    st = SafeTensors(os.path.join(hf_folder, "model.safetensors"))
    # WhisperForConditionalGeneration saves "model.encoder...", WhisperModel
    # saves "encoder..."
    prefix = "model." if "model.encoder.conv1.weight" in st else ""
    _check_shapes(st, prefix, cfg)
    b = Builder(st, prefix, cfg)
    os.makedirs(out_folder, exist_ok=True)
    paths = {k: os.path.join(out_folder, k + ext) for k, ext in
             (("encoder", ".onnx"), ("decoder", ".onnx"), ("tokens", ".txt"))}
    try:
        _save(build_encoder(b, cfg), meta, paths["encoder"], external_data)
        log(f"encoder written ({time.time() - t0:.1f} s)")
        _save(build_decoder(b, cfg, st), meta, paths["decoder"], external_data)
        log(f"decoder written ({time.time() - t0:.1f} s)")
    finally:
        st.close()
    write_tokens(vocab, meta["eot"], paths["tokens"])
    log(f"done in {time.time() - t0:.1f} s: {name}, "
        f"multilingual={meta['is_multilingual']}, -> {out_folder}")
    return paths


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("hf_folder", help="folder with model.safetensors, config.json, ...")
    ap.add_argument("out_folder")
    ap.add_argument("--name", help="model_type metadata (default: whisper-<size> "
                    "from config.json)")
    ext = ap.add_mutually_exclusive_group()
    ext.add_argument("--external-data", dest="external", action="store_true",
                     default=None, help="always store weights in *.weights files")
    ext.add_argument("--no-external-data", dest="external", action="store_false",
                     help="never use external data (fails above 2 GiB)")
    args = ap.parse_args(argv)
    convert(args.hf_folder, args.out_folder, args.name, args.external)


if __name__ == "__main__":
    sys.exit(main())
