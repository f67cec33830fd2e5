"""voicelines-models against a hub of its own on loopback, which serves a
made-up repository the way the Hugging Face hub does (a file's ETag and
commit in the first answer, ranges of its bytes), and can break a download
off or send bytes that are not the file's; and a made-up repository of
voices, whose models are protobufs of a few fields."""

import base64
import contextlib
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import socketserver
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "models"))

from voicelines_models import CONVERTER_VERSION  # noqa: E402
from voicelines_models import __main__ as cli  # noqa: E402
from voicelines_models import hub  # noqa: E402

COMMIT = "0123456789abcdef0123456789abcdef01234567"
REPO = "someone/model"
# A small file, named by git's blob checksum, and a large one by SHA-256.
SMALL = b'{"model_type": "whisper"}\n'
LARGE = bytes(range(256)) * 4096


def git_blob_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


FILES = {
    "config.json": (SMALL, git_blob_sha1(SMALL)),
    "model.safetensors": (LARGE, hashlib.sha256(LARGE).hexdigest()),
}
MODELS = [{"repo": REPO, "engine": "whisper", "languages": ["en", "de"], "files": list(FILES)}]


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + bytes([value]))


def field(number, wire, payload):
    """A protobuf field: its key, then a varint's or a fixed width's bytes,
    or a length and the bytes."""
    if wire == 2:
        payload = varint(len(payload)) + payload
    return varint(number << 3 | wire) + payload


def top_level(data):
    """A protobuf's top-level fields, each as (number, its bytes, and what a
    length-delimited one holds)."""
    fields, at = [], 0

    def read_varint():
        nonlocal at
        value = shift = 0
        while True:
            at += 1
            value |= (data[at - 1] & 0x7F) << shift
            shift += 7
            if data[at - 1] < 0x80:
                return value

    while at < len(data):
        start = at
        key = read_varint()
        wire, payload = key & 7, b""
        if wire == 0:
            read_varint()
        elif wire == 2:
            length = read_varint()
            payload = data[at:at + length]
            at += length
        else:
            at += 8 if wire == 1 else 4
        fields.append((key >> 3, data[start:at], payload))
    return fields


def model(graph):
    """A made-up ONNX model: a field of each wire type (a varint of several
    bytes, keys of two bytes above field 15), a graph, and metadata of its
    own among them."""
    return b"".join([field(1, 0, varint(8)), field(2, 2, b"pytorch"), field(7, 2, graph),
                     field(14, 2, field(1, 2, b"sample_rate") + field(2, 2, b"16000")),
                     field(8, 2, b"\x10\x0f"), field(20, 0, varint(1 << 40)),
                     field(30, 5, b"\x01\x02\x03\x04"), field(31, 1, bytes(range(8)))])


VOICES_REPO = "someone/voices"
# The .onnx.json of a voice: 22500 for 22050, as some voices have it, an
# espeak voice without its region, a space and a line break among the
# phonemes, no noise_w.
CONFIG = json.dumps({
    "audio": {"sample_rate": 22500},
    "espeak": {"voice": "en"},
    "language": {"code": "en_US", "family": "en", "region": "US", "name_english": "English"},
    "inference": {"noise_scale": 0.5, "length_scale": 1.25},
    "num_speakers": 1,
    "phoneme_id_map": {"_": [0], "^": [1], "$": [2], " ": [3], "\n": [9], "a": [14, 15],
                       "\u02c8": [120]},
}).encode()


def voice(name, languages):
    folder = "en/%s/%s/low/%s" % (name.split("-")[0], name.split("-")[1], name)
    return {"name": name, "repo": VOICES_REPO, "engine": "piper", "languages": languages,
            "files": [folder + ".onnx", folder + ".onnx.json"]}


VOICES = [voice("en_US-one-low", ["en-us", "en"]), voice("en_US-two-low", ["en-us", "en"]),
          voice("en_GB-three-low", ["en-gb"])]


def voice_files(voice, onnx, config=CONFIG):
    """What the hub serves of a voice: its .onnx and its .onnx.json."""
    return {voice["files"][0]: (onnx, hashlib.sha256(onnx).hexdigest()),
            voice["files"][1]: (config, git_blob_sha1(config))}


# The first two voices: models of their own, the same .onnx.json, which
# the cache holds once.
GRAPHS = {"en_US-one-low": bytes(range(256)) * 2, "en_US-two-low": bytes(range(255, -1, -1)) * 3}
VOICE_FILES = dict(voice_files(VOICES[0], model(GRAPHS["en_US-one-low"])),
                   **voice_files(VOICES[1], model(GRAPHS["en_US-two-low"])))


def made_up_whisper(snapshot, out_folder, name, log):
    """In place of the Whisper conversion, which a made-up model is none
    for."""
    with open(os.path.join(out_folder, "encoder.onnx"), "wb"):
        pass


class FakeHub(http.server.BaseHTTPRequestHandler):
    # What the test tells it: bytes after which it breaks a download off,
    # files whose bytes it spoils, whether it answers a question about a file
    # by a redirect to an address of its own (as the hub does, to a cache of
    # its answers), where it sends a download instead (a host of its bytes),
    # a commit it names instead of its own, and the files of its voices.
    break_after = None
    spoil = set()
    ranges = []
    redirect_questions = False
    bytes_elsewhere = None
    commit = COMMIT
    tokens = []
    voices = VOICE_FILES
    # Seconds between the pieces of a download, so that one takes a while.
    pace = 0

    def log_message(self, *args):
        pass

    def _file(self):
        """The name of the file asked for and its (bytes, ETag), or None."""
        if self.path.startswith("/cached"):
            self.path = self.path[len("/cached"):]
        for repo, files in ((REPO, FILES), (VOICES_REPO, FakeHub.voices)):
            prefix = "/%s/resolve/" % repo
            if self.path.startswith(prefix):
                revision, _, name = self.path[len(prefix):].partition("/")
                name = urllib.parse.unquote(name)
                if revision in ("main", COMMIT) and name in files:
                    return name, files[name]
        return None

    def _head(self, etag, length):
        self.send_header("ETag", '"%s"' % etag)
        self.send_header("X-Repo-Commit", FakeHub.commit)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()

    def _redirect(self, to):
        self.send_response(307)
        self.send_header("Location", to)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        if FakeHub.redirect_questions and not self.path.startswith("/cached"):
            self._redirect("/cached" + self.path)
            return
        found = self._file()
        if found is None:
            self.send_response(404)
            self.end_headers()
            return
        _, (data, etag) = found
        self.send_response(200)
        self._head(etag, len(data))

    def do_GET(self):
        FakeHub.tokens.append((self.server.server_port, self.headers.get("Authorization")))
        if FakeHub.bytes_elsewhere and self.server.server_port != FakeHub.bytes_elsewhere:
            self._redirect("http://127.0.0.1:%d%s" % (FakeHub.bytes_elsewhere, self.path))
            return
        found = self._file()
        if found is None:
            self.send_response(404)
            self.end_headers()
            return
        name, (data, etag) = found
        if name in self.spoil:
            data = bytes(b ^ 1 for b in data)
        start = 0
        wanted = self.headers.get("Range")
        FakeHub.ranges.append(wanted)
        if wanted:
            start = int(wanted.split("=")[1].split("-")[0])
            self.send_response(206)
        else:
            self.send_response(200)
        self._head(etag, len(data) - start)
        body = data[start:]
        if FakeHub.break_after is not None and name == "model.safetensors":
            body = body[:FakeHub.break_after]
            FakeHub.break_after = None
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        if FakeHub.pace:
            for at in range(0, len(body), 1 << 16):
                self.wfile.write(body[at:at + (1 << 16)])
                self.wfile.flush()
                time.sleep(FakeHub.pace)
            return
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class VoicelinesModelsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(("127.0.0.1", 0), FakeHub)
        # Another host: the same files, on another port.
        cls.elsewhere = Server(("127.0.0.1", 0), FakeHub)
        for server in (cls.server, cls.elsewhere):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        for server in (cls.server, cls.elsewhere):
            server.shutdown()
            server.server_close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="voicelines-models-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.env = {"HF_ENDPOINT": "http://127.0.0.1:%d" % self.server.server_port,
                    "HF_HUB_CACHE": os.path.join(self.folder, "hub"),
                    "XDG_CACHE_HOME": os.path.join(self.folder, "cache")}
        FakeHub.break_after, FakeHub.spoil, FakeHub.ranges = None, set(), []
        FakeHub.redirect_questions, FakeHub.bytes_elsewhere = False, None
        FakeHub.commit, FakeHub.tokens, FakeHub.voices = COMMIT, [], dict(VOICE_FILES)
        FakeHub.pace = 0

    def fetch(self):
        return hub.Hub(self.env).fetch(REPO, list(FILES), progress=None)

    def test_files_go_where_the_hubs_own_clients_put_them(self):
        snapshot = self.fetch()
        root = os.path.join(self.folder, "hub", "models--someone--model")
        self.assertEqual(snapshot, os.path.join(root, "snapshots", COMMIT))
        with open(os.path.join(root, "refs", "main")) as ref:
            self.assertEqual(ref.read(), COMMIT)
        for name, (data, etag) in FILES.items():
            link = os.path.join(snapshot, name)
            self.assertTrue(os.path.islink(link))
            self.assertEqual(os.readlink(link), os.path.join("..", "..", "blobs", etag))
            with open(link, "rb") as read:
                self.assertEqual(read.read(), data)
        self.assertEqual(hub.cached_snapshot(hub.cache_root(self.env), REPO), snapshot)
        # Fetched again, nothing comes again.
        FakeHub.ranges = []
        self.fetch()
        self.assertEqual(FakeHub.ranges, [])

    def test_a_download_broken_off_is_resumed_where_it_broke(self):
        FakeHub.break_after = 100_000
        with self.assertRaises(hub.HubError) as broke:
            self.fetch()
        self.assertIn("run the command again to resume", str(broke.exception))
        self.fetch()
        self.assertIn("bytes=100000-", FakeHub.ranges)
        with open(os.path.join(self.fetch(), "model.safetensors"), "rb") as read:
            self.assertEqual(read.read(), LARGE)

    def test_two_fetches_at_once_take_turns_and_bring_each_file_once(self):
        FakeHub.pace = 0.01
        errors, snapshots = [], []

        def fetch():
            try:
                snapshots.append(self.fetch())
            except hub.HubError as error:
                errors.append(str(error))

        fetches = [threading.Thread(target=fetch) for _ in range(2)]
        for one in fetches:
            one.start()
        for one in fetches:
            one.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(snapshots), 2)
        with open(os.path.join(snapshots[0], "model.safetensors"), "rb") as read:
            self.assertEqual(read.read(), LARGE)
        # Each file came once: the second fetch found what the first brought.
        self.assertEqual(len(FakeHub.tokens), len(FILES))

    def test_bytes_that_do_not_match_the_checksum_are_not_kept(self):
        for name in FILES:
            with self.subTest(name):
                FakeHub.spoil = {name}
                with self.assertRaises(hub.HubError) as spoilt:
                    self.fetch()
                self.assertIn("checksum", str(spoilt.exception))
                blobs = os.path.join(self.folder, "hub", "models--someone--model", "blobs")
                self.assertNotIn(FILES[name][1], os.listdir(blobs))
        self.assertIsNone(hub.cached_snapshot(hub.cache_root(self.env), REPO))

    def test_the_hubs_own_redirects_are_followed_and_its_token_stays_with_it(self):
        FakeHub.redirect_questions = True
        FakeHub.bytes_elsewhere = self.elsewhere.server_port
        env = dict(self.env, HF_TOKEN="hf_secret")
        snapshot = hub.Hub(env).fetch(REPO, list(FILES))
        with open(os.path.join(snapshot, "model.safetensors"), "rb") as read:
            self.assertEqual(read.read(), LARGE)
        tokens = {port: token for port, token in FakeHub.tokens}
        self.assertEqual(tokens[self.server.server_port], "Bearer hf_secret")
        self.assertIsNone(tokens[self.elsewhere.server_port])

    def test_what_the_hub_names_files_by_must_be_a_checksum_and_a_commit(self):
        for commit in ("../../../elsewhere", "main", COMMIT[:-1] + "/"):
            with self.subTest(commit):
                FakeHub.commit = commit
                with self.assertRaises(hub.HubError):
                    self.fetch()
        self.assertEqual(os.listdir(self.folder), [])

    def test_offline_a_cached_model_is_taken_and_no_other(self):
        offline = dict(self.env, HF_HUB_OFFLINE="1")
        with self.assertRaises(hub.HubError):
            hub.Hub(offline).fetch(REPO, list(FILES))
        snapshot = self.fetch()
        self.assertEqual(hub.Hub(offline).fetch(REPO, list(FILES)), snapshot)

    def test_a_hub_that_cannot_be_reached_or_has_no_such_model_says_so(self):
        gone = dict(self.env, HF_ENDPOINT="http://127.0.0.1:1")
        with self.assertRaises(hub.HubError) as unreachable:
            hub.Hub(gone).fetch(REPO, list(FILES))
        self.assertIn("cannot be reached", str(unreachable.exception))
        with self.assertRaises(hub.HubError) as missing:
            hub.Hub(self.env).fetch("someone/else", ["config.json"])
        self.assertIn("not on the hub", str(missing.exception))

    def test_progress_off_a_terminal_is_a_line_at_every_tenth(self):
        out = io.StringIO()
        show = hub.Progress(out)("model.safetensors", 0, 1000)
        for have in range(0, 1001, 50):
            show(have)
        show(1000, done=True)
        lines = out.getvalue().splitlines()
        self.assertEqual(lines[0], "model.safetensors: 0% of 0.0 MB")
        self.assertEqual(lines[-1], "model.safetensors: 100% of 0.0 MB")
        self.assertEqual(len(lines), 11)

    def test_the_users_language_is_the_one_hearline_reads(self):
        cases = [
            ({}, "en-US"),
            ({"LANG": "de_DE.UTF-8"}, "de-DE"),
            ({"LANG": "C", "LANGUAGE": "fr"}, "en-US"),
            ({"LANG": "de_DE.UTF-8", "LANGUAGE": "fr_FR:de"}, "fr-FR"),
            ({"LC_ALL": "es_ES.UTF-8", "LANG": "de_DE.UTF-8"}, "es-ES"),
        ]
        for env, language in cases:
            self.assertEqual(cli.user_language(env), language, env)

    def test_a_language_gets_its_most_preferred_model(self):
        english = cli.models_for("en-GB")
        self.assertTrue(english)
        self.assertTrue(all("en" in model["languages"] for model in english))
        self.assertEqual(cli.models_for(english[0]["repo"]), english[:1])
        self.assertEqual(cli.models_for("xx"), [])


    def run_cli(self, *argv):
        """voicelines-models with the made-up catalogue, and packaged
        models in a folder of the test's: (exit status, output, errors)."""
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(cli, "catalog", lambda: MODELS), \
                mock.patch.object(cli, "voices", lambda: VOICES), \
                mock.patch.object(cli.whisper_onnx, "convert", made_up_whisper), \
                mock.patch.object(cli.hubs, "Progress", lambda: None), \
                mock.patch.object(cli, "SYSTEM_MODELS", os.path.join(self.folder, "system")), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(list(argv), env=self.env)
        return status, out.getvalue(), err.getvalue()

    def made(self, name=""):
        """Where what is made of a voice goes."""
        return os.path.join(self.folder, "cache", "voicelines", "models", "someone--voices",
                            COMMIT, name)

    def test_a_voice_fetched_by_name_is_made_into_what_sherpa_onnx_loads(self):
        status, out, err = self.run_cli("fetch", "en_US-one-low")
        made = self.made("en_US-one-low")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("en_US-one-low: ready for sayline in %s\n" % made, out)
        with open(os.path.join(made, "model.onnx"), "rb") as read:
            fields = top_level(read.read())
        kept = [f for f in top_level(model(GRAPHS["en_US-one-low"])) if f[0] != 14]
        self.assertEqual(fields[:len(kept)], kept)
        metadata = [tuple(entry[2].decode() for entry in top_level(f[2]))
                    for f in fields[len(kept):] if f[0] == 14]
        self.assertEqual(len(metadata), len(fields) - len(kept))
        self.assertEqual(sorted(metadata), sorted({
            "model_type": "vits", "comment": "piper", "language": "English", "voice": "en-us",
            "has_espeak": "1", "n_speakers": "1", "sample_rate": "22050"}.items()))
        with open(os.path.join(made, "tokens.txt"), encoding="utf-8", newline="") as read:
            self.assertEqual(read.read(), "_ 0\n^ 1\n$ 2\n  3\na 14\n\u02c8 120\n")
        with open(os.path.join(made, "voice.json"), encoding="utf-8") as read:
            self.assertEqual(json.load(read), {
                "name": "en_US-one-low", "language": "en-US", "sample_rate": 22050,
                "espeak_voices": ["en-us", "en"], "noise_scale": 0.5, "length_scale": 1.25,
                "noise_w": 0.8})
        with open(os.path.join(made, "made.json"), encoding="utf-8") as read:
            self.assertEqual(json.load(read), {
                "repo": VOICES_REPO, "commit": COMMIT, "engine": "piper",
                "voice": "en_US-one-low", "converter": CONVERTER_VERSION})
        self.assertEqual(os.listdir(self.made()), ["en_US-one-low"])
        # Fetched again, nothing comes again, and what was made stays.
        FakeHub.ranges, folder = [], os.stat(made).st_ino
        self.assertEqual(self.run_cli("fetch", "en_US-one-low"), (0, out, ""))
        self.assertEqual((FakeHub.ranges, os.stat(made).st_ino), ([], folder))

    def test_a_language_fetches_its_model_and_the_voice_that_serves_it(self):
        model_ready = "%s: ready for hearline" % REPO
        cases = [
            # language, exit status, what is said on standard output and error
            ("en-US", 0, [model_ready, "en_US-one-low: ready for sayline"], ""),
            ("de-DE", 0, [model_ready, "no voice serves 'de-DE': sayline speaks it with its "
                                       "built-in voices"], ""),
            ("xx", 1, [], "voicelines-models: no model or voice serves 'xx'"),
        ]
        for language, expected_status, said, complained in cases:
            with self.subTest(language):
                status, out, err = self.run_cli("fetch", language)
                self.assertEqual(status, expected_status, err)
                for line in said:
                    self.assertIn(line, out)
                self.assertTrue(err.startswith(complained) if complained else not err, err)
        self.assertEqual(os.listdir(self.made()), ["en_US-one-low"])

    def test_removing_a_voice_leaves_the_other_voices_of_its_repository(self):
        for name in ("en_US-one-low", "en_US-two-low"):
            self.assertEqual(self.run_cli("fetch", name)[0], 0)
        repo = os.path.join(self.folder, "hub", "models--someone--voices")
        snapshot = os.path.join(repo, "snapshots", COMMIT)
        one, two = VOICES[0]["files"], VOICES[1]["files"]
        self.assertEqual(self.run_cli("remove", "en_US-one-low"),
                         (0, "en_US-one-low: removed\n", ""))
        self.assertFalse(os.path.exists(self.made("en_US-one-low")))
        self.assertFalse(os.path.exists(os.path.join(snapshot, "en", "en_US", "one")))
        self.assertFalse(os.path.exists(os.path.join(repo, "blobs", FakeHub.voices[one[0]][1])))
        # The other voice is as it was, with the .onnx.json both had.
        self.assertEqual(cli.made_of(VOICES[1], self.env), self.made("en_US-two-low"))
        for name in two:
            with open(os.path.join(snapshot, name), "rb") as read:
                self.assertEqual(read.read(), FakeHub.voices[name][0])
        self.assertEqual(self.run_cli("remove", "en_US-one-low"),
                         (0, "en_US-one-low: was not there\n", ""))
        # A language's: the model, and the voice sayline takes: of those for
        # en-gb and then those for en, the first made.
        self.assertEqual(self.run_cli("remove", "en-GB"),
                         (0, "%s: was not there\nen_US-two-low: removed\n" % REPO, ""))
        self.assertFalse(os.path.exists(repo))
        self.assertFalse(os.path.exists(os.path.dirname(self.made())))

    def test_list_shows_how_far_each_voice_is(self):
        def listed():
            status, out, _ = self.run_cli("list")
            self.assertEqual(status, 0)
            return out.split("voices sayline speaks with, most preferred first for each "
                             "language:\n")[1]

        for voice in VOICES:
            self.assertRegex(listed(), r"(?m)^  %s +\S+ +not fetched$" % voice["name"])
        self.run_cli("fetch", "en_US-one-low")
        hub.Hub(self.env).fetch(VOICES_REPO, VOICES[1]["files"])
        packaged = os.path.join(self.folder, "system", "someone--voices", "en_GB-three-low")
        os.makedirs(packaged)
        with open(os.path.join(packaged, "made.json"), "w", encoding="utf-8") as made:
            made.write("{}")
        states = [
            ("en_US-one-low", "en-us,en", r"ready \(0 MB, %s\)" % re.escape(
                self.made("en_US-one-low"))),
            ("en_US-two-low", "en-us,en",
             "fetched, not made yet: run `voicelines-models fetch en_US-two-low`"),
            ("en_GB-three-low", "en-gb", r"ready, packaged \(%s\)" % re.escape(packaged)),
        ]
        for name, languages, state in states:
            self.assertRegex(listed(), r"(?m)^  %s +%s +%s$" % (name, languages, state))

    def test_a_damaged_voice_is_an_error_that_leaves_nothing_made(self):
        whole = model(bytes(300))
        onnx = "en_GB-three-low.onnx: not an ONNX model"
        cases = [
            # what is damaged, the .onnx, the .onnx.json, what the error says
            ("text", b"not a model\n", CONFIG, onnx),
            ("cut off in its graph", whole[:40], CONFIG, onnx),
            ("a varint cut off", b"\x08\x80", CONFIG, onnx),
            ("no graph", field(1, 0, varint(8)), CONFIG, onnx),
            ("a .onnx.json that is no JSON", whole, b"{not", "three-low.onnx.json: not JSON"),
            ("a .onnx.json of no voice", whole, b'{"audio": {"sample_rate": 22050}, "espeak": 1}',
             "three-low.onnx.json: its 'espeak' is no object"),
        ]
        for damage, onnx_bytes, config_bytes, said in cases:
            with self.subTest(damage):
                FakeHub.voices.update(voice_files(VOICES[2], onnx_bytes, config_bytes))
                status, _, err = self.run_cli("fetch", "en_GB-three-low")
                self.assertEqual(status, 1)
                self.assertRegex(err, r"^voicelines-models: .*%s.*\n$" % re.escape(said))
                self.assertFalse(os.path.exists(os.path.dirname(self.made())))

    def test_a_language_gets_its_most_preferred_voice(self):
        cases = [
            ("en-GB", "en_GB-cori-high"),
            ("en_GB", "en_GB-cori-high"),
            ("en-US", "en_US-ljspeech-medium"),
            ("en", "en_US-ljspeech-medium"),
            ("en-AU", "en_US-ljspeech-medium"),
            ("de-DE", None),
        ]
        for language, name in cases:
            voices = cli.voices_for(language)
            self.assertEqual(voices[0]["name"] if voices else None, name, language)


if __name__ == "__main__":
    unittest.main()


class MoonshineMakingTest(unittest.TestCase):
    """What is made of a Moonshine snapshot: its own ONNX files, and the
    tokens sherpa-onnx reads the words of."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="voicelines-moonshine-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.snapshot = os.path.join(self.folder, "snapshot")
        os.makedirs(os.path.join(self.snapshot, "onnx"))

    def write(self, name, data):
        with open(os.path.join(self.snapshot, name), "wb") as out:
            out.write(data)

    def snapshot_of(self, model_type="moonshine"):
        self.write("config.json", json.dumps({"model_type": model_type}).encode())
        vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "<0x0A>": 3, "<0xC3>": 4, "\u2581the": 5,
                 "ing": 6, "\u2581": 7, "\u00e9": 8, "<<ST_0>>": 9}
        special = [{"id": i, "content": c, "special": True}
                   for c, i in vocab.items() if i in (0, 1, 2, 9)]
        self.write("tokenizer.json", json.dumps({"model": {"type": "BPE", "vocab": vocab},
                                                 "added_tokens": special}).encode())
        self.write("onnx/encoder_model.onnx", b"encoder")
        self.write("onnx/decoder_model_merged.onnx", b"decoder")

    def test_each_token_of_text_is_its_bytes_and_special_ones_are_left_out(self):
        self.snapshot_of()
        made = os.path.join(self.folder, "made")
        cli.moonshine_onnx.convert(self.snapshot, made)
        with open(os.path.join(made, "tokens.txt"), encoding="ascii") as read:
            lines = [line.split(" ") for line in read.read().splitlines()]
        self.assertEqual([(base64.b64decode(text), int(number)) for text, number in lines],
                         [(b"\n", 3), (b"\xc3", 4), (b" the", 5), (b"ing", 6), (b" ", 7),
                          ("\u00e9".encode(), 8)])
        for name, data in (("encoder.onnx", b"encoder"), ("decoder.onnx", b"decoder")):
            with open(os.path.join(made, name), "rb") as read:
                self.assertEqual(read.read(), data)

    def test_a_snapshot_of_another_model_is_refused(self):
        self.snapshot_of(model_type="whisper")
        with self.assertRaisesRegex(ValueError, "not a Moonshine config"):
            cli.moonshine_onnx.convert(self.snapshot, os.path.join(self.folder, "made"))
