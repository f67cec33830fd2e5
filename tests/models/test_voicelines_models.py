"""voicelines-models against a hub of its own on loopback, which serves a
made-up repository the way the Hugging Face hub does (a file's ETag and
commit in the first answer, ranges of its bytes), and can break a download
off or send bytes that are not the file's."""

import hashlib
import http.server
import io
import os
import shutil
import socketserver
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "models"))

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


class FakeHub(http.server.BaseHTTPRequestHandler):
    # What the test tells it: bytes after which it breaks a download off,
    # files whose bytes it spoils, whether it answers a question about a file
    # by a redirect to an address of its own (as the hub does, to a cache of
    # its answers), where it sends a download instead (a host of its bytes),
    # and a commit it names instead of its own.
    break_after = None
    spoil = set()
    ranges = []
    redirect_questions = False
    bytes_elsewhere = None
    commit = COMMIT
    tokens = []

    def log_message(self, *args):
        pass

    def _file(self):
        prefix = "/%s/resolve/" % REPO
        if self.path.startswith("/cached"):
            self.path = self.path[len("/cached"):]
        if not self.path.startswith(prefix):
            return None
        revision, _, name = self.path[len(prefix):].partition("/")
        if revision not in ("main", COMMIT) or name not in FILES:
            return None
        return name

    def _head(self, name, length):
        data, etag = FILES[name]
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
        name = self._file()
        if name is None:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self._head(name, len(FILES[name][0]))

    def do_GET(self):
        FakeHub.tokens.append((self.server.server_port, self.headers.get("Authorization")))
        if FakeHub.bytes_elsewhere and self.server.server_port != FakeHub.bytes_elsewhere:
            self._redirect("http://127.0.0.1:%d%s" % (FakeHub.bytes_elsewhere, self.path))
            return
        name = self._file()
        if name is None:
            self.send_response(404)
            self.end_headers()
            return
        data = FILES[name][0]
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
        self._head(name, len(data) - start)
        body = data[start:]
        if FakeHub.break_after is not None and name == "model.safetensors":
            body = body[:FakeHub.break_after]
            FakeHub.break_after = None
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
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
        cls.server.shutdown()
        cls.elsewhere.shutdown()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="voicelines-models-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.env = {"HF_ENDPOINT": "http://127.0.0.1:%d" % self.server.server_port,
                    "HF_HUB_CACHE": os.path.join(self.folder, "hub"),
                    "XDG_CACHE_HOME": os.path.join(self.folder, "cache")}
        FakeHub.break_after, FakeHub.spoil, FakeHub.ranges = None, set(), []
        FakeHub.redirect_questions, FakeHub.bytes_elsewhere = False, None
        FakeHub.commit, FakeHub.tokens = COMMIT, []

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


if __name__ == "__main__":
    unittest.main()
