"""The Hugging Face hub, as its own clients use it: the same environment
variables, the same cache layout, so that the hub's tools and ours see the
same files.

The cache holds, for each repository, its files once each under blobs/ (named
by their ETag), each commit's files as links into them under snapshots/, and
under refs/ the commit a branch was at when it was last fetched:

    models--openai--whisper-base.en/
        blobs/<etag>
        snapshots/<commit>/config.json -> ../../blobs/<etag>
        refs/main   (the commit)

A download goes to blobs/<etag>.incomplete first and is resumed from there,
checked against the size and checksum the hub gives, and only then takes
its name. While a file comes, its lock is held where the hub's own clients
hold it, .locks/models--<owner>--<name>/<etag>.lock under the cache, so that
two fetches of one file, ours or theirs, take turns. Nothing here prints a
token.
"""

import contextlib
import fcntl
import hashlib
import http.client
import os
import shutil
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from voicelines_models import remove_empty_folders

DEFAULT_ENDPOINT = "https://huggingface.co"
CHUNK = 1 << 20


class HubError(Exception):
    """What went wrong, in words for the user."""


def _env(env, name, default=None):
    value = env.get(name)
    return value if value else default


def endpoint(env=os.environ):
    return _env(env, "HF_ENDPOINT", DEFAULT_ENDPOINT).rstrip("/")


def cache_root(env=os.environ):
    """Where the hub's clients keep models: HF_HUB_CACHE, else HF_HOME/hub,
    else XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub."""
    if _env(env, "HF_HUB_CACHE"):
        return os.path.expanduser(env["HF_HUB_CACHE"])
    home = _env(env, "HF_HOME")
    if not home:
        cache = _env(env, "XDG_CACHE_HOME", os.path.join(os.path.expanduser("~"), ".cache"))
        home = os.path.join(cache, "huggingface")
    return os.path.join(os.path.expanduser(home), "hub")


def offline(env=os.environ):
    return _env(env, "HF_HUB_OFFLINE", "0").lower() in ("1", "true", "yes", "on")


def repo_folder(root, repo):
    return os.path.join(root, "models--" + repo.replace("/", "--"))


def cached_snapshot(root, repo, revision="main"):
    """The folder of the commit that `revision` was at when last fetched, or
    None when there is none."""
    folder = repo_folder(root, repo)
    try:
        with open(os.path.join(folder, "refs", revision), encoding="ascii") as ref:
            commit = ref.read().strip()
    except OSError:
        return None
    snapshot = os.path.join(folder, "snapshots", commit)
    return snapshot if commit and os.path.isdir(snapshot) else None


def _timeout(env, name, default):
    try:
        return float(_env(env, name, default))
    except ValueError:
        return float(default)


def _same_host(one, other):
    return urllib.parse.urlsplit(one).netloc == urllib.parse.urlsplit(other).netloc


class _HubRedirects(urllib.request.HTTPRedirectHandler):
    """Redirects as the hub's clients take them. A question about a file
    follows the hub's own redirects (to a cache of its answers, say) and
    stops at one to another host, whose answer carries the file's ETag and
    commit (a large file's bytes are elsewhere). A download follows every
    redirect, and a token goes to the hub's own host alone."""

    def __init__(self, questions):
        self.questions = questions

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if self.questions and not _same_host(req.full_url, newurl):
            return None
        redirected = super().redirect_request(req, fp, code, msg, headers, newurl)
        if redirected is not None:
            if req.get_method() == "HEAD":
                redirected.method = "HEAD"
            if not _same_host(req.full_url, newurl):
                redirected.remove_header("Authorization")
        return redirected


def _is_hex(text, *lengths):
    return len(text) in lengths and all(c in "0123456789abcdef" for c in text.lower())


class Hub:
    def __init__(self, env=os.environ):
        self.env = env
        self.endpoint = endpoint(env)
        self.root = cache_root(env)
        token = _env(env, "HF_TOKEN")
        self._headers = {"User-Agent": "voicelines-models"}
        if token:
            self._headers["Authorization"] = "Bearer " + token
        self._etag_timeout = _timeout(env, "HF_HUB_ETAG_TIMEOUT", 10)
        self._download_timeout = _timeout(env, "HF_HUB_DOWNLOAD_TIMEOUT", 10)

    def _url(self, repo, revision, name):
        return "%s/%s/resolve/%s/%s" % (self.endpoint, repo, urllib.parse.quote(revision, safe=""),
                                        urllib.parse.quote(name))

    def _open(self, url, headers=None, method="GET", timeout=None):
        request = urllib.request.Request(url, headers=dict(self._headers, **(headers or {})),
                                         method=method)
        opener = urllib.request.build_opener(_HubRedirects(questions=method == "HEAD"))
        try:
            return opener.open(request, timeout=timeout or self._download_timeout)
        except urllib.error.HTTPError as error:
            if method == "HEAD" and 300 <= error.code < 400:
                return error
            error.close()
            if error.code in (401, 403, 404):
                raise HubError("%s: not on the hub (%d)" % (url, error.code)) from None
            raise HubError("%s: the hub answered %d" % (url, error.code)) from None
        except (urllib.error.URLError, OSError) as error:
            reason = getattr(error, "reason", error)
            raise HubError("%s: the hub cannot be reached (%s)" % (url, reason)) from None

    def describe(self, repo, name, revision="main"):
        """(commit, etag, size) of one file of a repository at a revision,
        as the hub's first answer gives them."""
        answer = self._open(self._url(repo, revision, name), method="HEAD",
                            timeout=self._etag_timeout)
        headers = answer.headers
        etag = headers.get("X-Linked-Etag") or headers.get("ETag") or ""
        etag = etag.strip().removeprefix("W/").strip('"').lower()
        commit = headers.get("X-Repo-Commit", "").strip().lower()
        size = headers.get("X-Linked-Size") or headers.get("Content-Length") or ""
        answer.close()
        # They name files and folders here: anything else could lead
        # anywhere, and the ETag is the checksum the bytes are held to.
        if not _is_hex(etag, 40, 64) or not _is_hex(commit, 40) or not size.isdigit():
            raise HubError("%s: the hub did not describe %s" % (repo, name))
        return commit, etag, int(size)

    def fetch(self, repo, names, revision="main", progress=None):
        """Brings the files `names` of `repo` at `revision` into the cache,
        each checked, and returns the snapshot folder. Files already there
        are not fetched again."""
        if offline(self.env):
            snapshot = cached_snapshot(self.root, repo, revision)
            if snapshot and all(os.path.exists(os.path.join(snapshot, n)) for n in names):
                return snapshot
            raise HubError("%s is not in the cache, and HF_HUB_OFFLINE is set" % repo)
        described = [(name,) + self.describe(repo, name, revision) for name in names]
        commits = {commit for _, commit, _, _ in described}
        if len(commits) != 1:
            raise HubError("%s changed while it was being fetched; try again" % repo)
        commit = commits.pop()
        folder = repo_folder(self.root, repo)
        snapshot = os.path.join(folder, "snapshots", commit)
        for name, _, etag, size in described:
            blob = os.path.join(folder, "blobs", etag)
            with _file_lock(self.root, folder, etag):
                if not (os.path.exists(blob) and os.path.getsize(blob) == size):
                    self._download(self._url(repo, commit, name), blob, etag, size,
                                   name, progress)
                link = os.path.join(snapshot, name)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                target = os.path.relpath(blob, os.path.dirname(link))
                if os.path.lexists(link):
                    os.unlink(link)
                os.symlink(target, link)
        os.makedirs(os.path.join(folder, "refs"), exist_ok=True)
        ref = os.path.join(folder, "refs", revision)
        written, path = tempfile.mkstemp(dir=os.path.dirname(ref), prefix=revision + ".")
        with os.fdopen(written, "w", encoding="ascii") as out:
            out.write(commit)
        os.chmod(path, 0o644)
        os.replace(path, ref)
        return snapshot

    def _download(self, url, blob, etag, size, name, progress):
        os.makedirs(os.path.dirname(blob), exist_ok=True)
        partial = blob + ".incomplete"
        have = os.path.getsize(partial) if os.path.exists(partial) else 0
        if have > size:
            os.unlink(partial)
            have = 0
        if have < size:
            headers = {"Range": "bytes=%d-" % have} if have else {}
            answer = self._open(url, headers=headers)
            if have and answer.status != 206:
                # The server sends the whole file: start again.
                have = 0
            try:
                with answer, open(partial, "ab" if have else "wb") as out:
                    shown = progress(name, have, size) if progress else None
                    while True:
                        chunk = answer.read(CHUNK)
                        if not chunk:
                            break
                        out.write(chunk)
                        have += len(chunk)
                        if shown:
                            shown(have)
                    if shown:
                        shown(have, done=True)
            except (OSError, http.client.HTTPException) as error:
                raise HubError("%s: the download broke off (%s); run the command again to "
                               "resume" % (name, error)) from None
        if os.path.getsize(partial) != size:
            raise HubError("%s: %d bytes came of %d; run the command again to resume"
                           % (name, os.path.getsize(partial), size))
        if not _matches(partial, etag):
            os.unlink(partial)
            raise HubError("%s: the bytes do not match the hub's checksum; removed" % name)
        os.replace(partial, blob)


@contextlib.contextmanager
def _file_lock(root, folder, etag):
    """Holds the lock of one file of a repository's cache `folder`, as the
    hub's own clients take it: flock on .locks/<folder>/<etag>.lock."""
    path = os.path.join(root, ".locks", os.path.basename(folder), etag + ".lock")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="ascii") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock.fileno(), fcntl.LOCK_UN)


def _matches(path, etag):
    """Whether a file has the checksum its ETag names: SHA-256 for a large
    file's, git's blob SHA-1 for a small file's (describe takes no other)."""
    if len(etag) == 64:
        digest = hashlib.sha256()
    else:
        digest = hashlib.sha1()
        digest.update(b"blob %d\0" % os.path.getsize(path))
    with open(path, "rb") as data:
        for chunk in iter(lambda: data.read(CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest() == etag.lower()


class Progress:
    """Progress of a download: a bar redrawn in place on a terminal, plain
    lines at every tenth otherwise."""

    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.terminal = stream.isatty()

    def __call__(self, name, have, size):
        started = time.monotonic()
        state = {"tenth": -1, "drawn": 0.0}

        def show(now_have, done=False):
            share = now_have / size if size else 1.0
            elapsed = max(time.monotonic() - started, 1e-6)
            rate = (now_have - have) / elapsed / 1e6
            if self.terminal:
                now = time.monotonic()
                if not done and now - state["drawn"] < 0.1:
                    return
                state["drawn"] = now
                width = 30
                filled = int(share * width)
                self.stream.write("\r%-24.24s %3d%% [%s%s] %7.1f / %.1f MB %6.1f MB/s" % (
                    name, share * 100, "#" * filled, " " * (width - filled), now_have / 1e6,
                    size / 1e6, rate))
                if done:
                    self.stream.write("\n")
            else:
                tenth = int(share * 10)
                if tenth == state["tenth"] and not done:
                    return
                state["tenth"] = tenth
                if done or tenth != 10:
                    self.stream.write("%s: %d%% of %.1f MB\n" % (name, share * 100, size / 1e6))
            self.stream.flush()

        show(have)
        return show


def remove_repo(root, repo):
    """Removes a repository's files from the cache; whether there were any."""
    folder = repo_folder(root, repo)
    if os.path.islink(folder):
        os.unlink(folder)
        return True
    if not os.path.isdir(folder):
        return False
    shutil.rmtree(folder)
    return True


def _linked(link):
    """The file a snapshot's link names, as a normalised path."""
    return os.path.normpath(os.path.join(os.path.dirname(link), os.readlink(link)))


def _links(snapshots):
    """The files every snapshot links to."""
    linked = set()
    for parent, _, names in os.walk(snapshots):
        for name in names:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                linked.add(_linked(path))
    return linked


def remove_files(root, repo, names):
    """Removes the files `names` of a repository from every snapshot in the
    cache, and their blobs unless another file of a snapshot links to one,
    with the folders that are left empty; the repository's other files stay.
    Whether there were any."""
    folder = repo_folder(root, repo)
    snapshots = os.path.join(folder, "snapshots")
    blobs = os.path.join(folder, "blobs")
    removed, unlinked = False, set()
    for commit in os.listdir(snapshots) if os.path.isdir(snapshots) else []:
        for name in names:
            path = os.path.join(snapshots, commit, name)
            if not os.path.lexists(path):
                continue
            if os.path.islink(path):
                unlinked.add(_linked(path))
            os.unlink(path)
            removed = True
            remove_empty_folders(os.path.dirname(path), folder)
    for blob in unlinked - _links(snapshots):
        # Only a blob of the repository's own: a link may lead anywhere.
        if os.path.dirname(blob) == os.path.normpath(blobs) and os.path.isfile(blob):
            os.unlink(blob)
    remove_empty_folders(blobs, folder)
    if not os.path.exists(snapshots) and not os.path.exists(blobs) and os.path.isdir(folder):
        # What is left is refs/, naming snapshots that are gone.
        shutil.rmtree(folder)
    return removed
