"""The embedder's model-hub client against a hub played by a local HTTP
server (127.0.0.1 only), and its cache layout against huggingface_hub's own."""
import hashlib
import http.server
import os
import threading
import urllib.parse
from pathlib import Path

import pytest

from .support import FAKE_COMMIT, HUB_PREFIX, clean_env, snapshot_dir, write_tiny_model
from oxa_mcp_native import embed

huggingface_hub = pytest.importorskip("huggingface_hub")

COMMIT = "a" * 40
FILES = ("model.safetensors", "tokenizer.json", "config.json")


class _Server:
    """A tiny HTTP server on 127.0.0.1 serving `handler(server, method, path,
    headers) -> (status, headers, body)` until stopped."""

    def __init__(self, handler):
        self.handler = handler
        self.requests = []  # (method, path, Authorization header or None)
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _serve(self, method):
                outer.requests.append((method, self.path, self.headers.get("Authorization")))
                status, headers, body = outer.handler(method, self.path)
                self.send_response(status)
                sent_length = False
                for k, v in headers.items():
                    self.send_header(k, v)
                    sent_length |= k.lower() == "content-length"
                if not sent_length:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if method == "GET":
                    self.wfile.write(body)
                    self.wfile.flush()
                self.close_connection = True

            def do_GET(self):
                self._serve("GET")

            def do_HEAD(self):
                self._serve("HEAD")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.httpd.timeout = 0.2
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        for _ in range(100000):  # bounded: at most this many polls
            if self._stop.is_set():
                break
            self.httpd.handle_request()

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.httpd.server_close()


class FakeHub:
    """Plays the hub's resolve endpoint: small files straight from the
    endpoint, the weights through a redirect to a storage host on another
    port, as the real hub sends large files."""

    def __init__(self):
        self.repos = {}  # repo id -> (refs, {commit: {file: bytes}})
        self.tamper = {}  # header overrides, or "truncate"
        self.storage = _Server(self._storage)
        self.endpoint = _Server(self._resolve)
        self.blobs = {}

    def add(self, repo_id, directory, commit=COMMIT, refs=("main",)):
        files = {f: (Path(directory) / f).read_bytes() for f in FILES}
        self.repos[repo_id] = ({r: commit for r in refs}, {commit: files})
        for data in files.values():
            self.blobs[hashlib.sha256(data).hexdigest()] = data

    def _storage(self, method, path):
        data = self.blobs.get(path.rsplit("/", 1)[-1])
        if data is None:
            return 404, {}, b""
        if self.tamper.get("truncate"):
            return 200, {"Content-Length": str(len(data))}, data[: len(data) // 2]
        return 200, {}, data

    def _resolve(self, method, path):
        parts = urllib.parse.urlsplit(path).path.lstrip("/").split("/")
        if "resolve" not in parts:
            return 404, {}, b""
        i = parts.index("resolve")
        repo, rev, name = "/".join(parts[:i]), urllib.parse.unquote(parts[i + 1]), "/".join(parts[i + 2:])
        if repo not in self.repos:
            return 401, {}, b"Repository not found"
        refs, commits = self.repos[repo]
        commit = refs.get(rev, rev)
        if commit not in commits or name not in commits[commit]:
            return 404, {"X-Error-Code": "EntryNotFound"}, b""
        data = commits[commit][name]
        sha = hashlib.sha256(data).hexdigest()
        headers = {"X-Repo-Commit": self.tamper.get("commit", commit),
                   "ETag": self.tamper.get("etag", '"%s"' % hashlib.sha1(data).hexdigest())}
        if name == "model.safetensors":
            headers.update({"X-Linked-Etag": self.tamper.get("linked_etag", '"%s"' % sha),
                            "X-Linked-Size": str(len(data)),
                            "Location": f"{self.storage.url}/blobs/{sha}"})
            return 302, headers, b""
        return 200, headers, data

    def stop(self):
        self.endpoint.stop()
        self.storage.stop()


@pytest.fixture
def hub(tmp_path):
    h = FakeHub()
    src = tmp_path / "src"
    write_tiny_model(src)
    h.add("org/tiny", src)
    yield h
    h.stop()


def online(home, hub, **extra):
    extra.setdefault("OXA_MCP_EMBED_OFFLINE", None)
    return clean_env(home, HF_ENDPOINT=hub.endpoint.url, **extra)


def test_download_layout_and_token(tmp_path, hub, capfd):
    home = tmp_path / "home"
    home.mkdir()
    (home / "token").write_text("hf_secret\n")
    with online(home, hub, HF_HUB_DISABLE_PROGRESS_BARS=None):
        e = embed.Embedder("org/tiny")
    assert len(e.encode("the dog")) == 384
    assert "model.safetensors: 100%" in capfd.readouterr().err

    repo = home / "hub" / "models--org--tiny"
    assert (repo / "refs" / "main").read_text() == COMMIT
    for f in FILES:
        link = repo / "snapshots" / COMMIT / f
        assert link.is_symlink() and os.readlink(link).startswith("../../blobs/")
        # huggingface_hub's own cache lookup finds what we downloaded.
        found = huggingface_hub.try_to_load_from_cache("org/tiny", f, cache_dir=str(home / "hub"))
        assert found and Path(found).read_bytes() == (tmp_path / "src" / f).read_bytes()
    assert not [p for p in (repo / "blobs").iterdir() if "incomplete" in p.name or p.name.startswith(".")]

    # The token goes to the endpoint only, never to the host a redirect names.
    assert hub.endpoint.requests and all(a == "Bearer hf_secret" for _, _, a in hub.endpoint.requests)
    assert hub.storage.requests and all(a is None for _, _, a in hub.storage.requests)

    # Offline, the branch resolves through refs/main without the network.
    n = len(hub.endpoint.requests)
    with clean_env(home):
        embed.Embedder("org/tiny", "main")
    # Online with the commit id: answered from the cache, no request either.
    with online(home, hub):
        embed.Embedder("org/tiny", COMMIT)
    assert len(hub.endpoint.requests) == n


def test_files_from_huggingface_hub_are_found(tmp_path, hub):
    home = tmp_path / "home"
    for f in FILES:
        huggingface_hub.hf_hub_download("org/tiny", f, revision="main", cache_dir=str(home / "hub"),
                                        endpoint=hub.endpoint.url)
    n = len(hub.endpoint.requests)
    with clean_env(home):
        assert len(embed.Embedder("org/tiny").encode("fox")) == 384
    assert len(hub.endpoint.requests) == n


@pytest.mark.parametrize("tamper,message", [
    ({"commit": "../../../../escape"}, "the server sent no valid commit id"),
    ({"commit": "A" * 40}, "the server sent no valid commit id"),
    ({"etag": '"../../../escape"'}, "the server sent no usable ETag"),
    ({"etag": '"a/b"'}, "the server sent no usable ETag"),
    ({"linked_etag": '"..%2f.."'}, "the server sent no usable ETag"),
    ({"truncate": True}, "download failed for"),
])
def test_hostile_or_broken_server(tmp_path, hub, tamper, message):
    home = tmp_path / "home"
    hub.tamper = tamper
    with online(home, hub), pytest.raises(RuntimeError) as info:
        embed.Embedder("org/tiny")
    assert str(info.value).startswith(HUB_PREFIX) and message in str(info.value)
    # Nothing lands outside the cache, and no partial blob stays behind.
    outside = [p for p in tmp_path.rglob("*escape*")]
    assert outside == []
    blobs = home / "hub" / "models--org--tiny" / "blobs"
    leftovers = [p.name for p in blobs.iterdir()] if blobs.exists() else []
    assert not [n for n in leftovers if "incomplete" in n]
    if tamper.get("truncate"):
        assert not (home / "hub" / "models--org--tiny" / "snapshots" / COMMIT / "model.safetensors").exists()


@pytest.mark.parametrize("model_id,revision,message", [
    ("org/missing", "main", "HTTP status 401"),
    ("org/tiny", "nope", "HTTP status 404"),
    ("org/tiny", "../x", 'invalid revision "../x"'),
    ("../../etc", "main", 'invalid repository id "../../etc"'),
    ("org/tiny?x=1", "main", "invalid repository id"),
])
def test_request_errors(tmp_path, hub, model_id, revision, message):
    with online(tmp_path / "home", hub), pytest.raises(RuntimeError) as info:
        embed.Embedder(model_id, revision)
    assert str(info.value).startswith(HUB_PREFIX) and message in str(info.value)


@pytest.mark.parametrize("value,offline", [
    (None, False), ("", False), ("0", False), ("false", False), ("FaLsE", False),
    ("1", True), ("true", True), ("yes", True), (" 0", True), ("false ", True), ("off", True),
])
def test_offline_switch(tmp_path, hub, value, offline):
    home = tmp_path / "home"
    snap = snapshot_dir(home, "org/tiny", "main")
    write_tiny_model(snap)
    (snap / "model.safetensors").unlink()  # only the weights are missing
    with online(home, hub, OXA_MCP_EMBED_OFFLINE=value):
        if offline:
            with pytest.raises(RuntimeError) as info:
                embed.Embedder("org/tiny")
            assert str(info.value) == HUB_PREFIX + "model.safetensors not in HF cache (offline mode)"
            assert hub.endpoint.requests == []
        else:
            embed.Embedder("org/tiny")  # fetched from the hub
            assert hub.endpoint.requests


@pytest.mark.parametrize("revision,direct", [
    ("main", True), (FAKE_COMMIT, True), ("", False), ("a/b", False), ("a\\b", False), ("a..b", False),
])
def test_direct_probe(tmp_path, revision, direct):
    # The files sit in a snapshot folder named exactly like the revision; the
    # endpoint is unreachable, so only the direct probe can load them.
    home = tmp_path / "home"
    d = home / "hub" / "models--org--tiny" / "snapshots" / revision
    d.mkdir(parents=True, exist_ok=True)
    write_tiny_model(d)
    with clean_env(home, OXA_MCP_EMBED_OFFLINE=None, HF_ENDPOINT="http://127.0.0.1:9"):
        if direct:
            embed.Embedder("org/tiny", revision)
        else:
            with pytest.raises(RuntimeError, match="^" + HUB_PREFIX):
                embed.Embedder("org/tiny", revision)

