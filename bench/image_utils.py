"""Benchmark of the native image utilities against the same library calls written in Python.

  1. `_bytes_to_png` against Pillow called directly (decode, RGB, Lanczos resize, optimised PNG);
  2. `_maybe_convert_to_data_url` against requests + Pillow + base64 written in Python;
  3. `_download_and_validate_images` over 500 local images against a Python loop with one
     `requests.Session`, `imghdr` and `hashlib` doing the same work (extension hints, safe replace);
  4. the peak memory of one 100 MB body through the cache with the default cap (20 MiB).

The native layer calls the same libraries, so the goal is that it adds nothing: every ratio
(Python time / native time, medians of interleaved rounds) at least 0.95, and the memory peak
below twice the cap.

Run:  python bench/image_utils.py [--quick]
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import io
import mimetypes
import os
import random
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import requests
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.images import endless, samples
from support.servers import LocalServer, Request, ResponseTuple
from tarnwick.utils import image

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import imghdr

CAP = 20971520


# ---------------------------------------------------------------- the same work in Python


def py_bytes_to_png(b: bytes, max_side: int = 2048) -> bytes | None:
    try:
        im = Image.open(io.BytesIO(b))
        if getattr(im, "is_animated", False):
            im.seek(0)
        im = im.convert("RGB")
        w, h = im.size
        scale = min(1.0, float(max_side) / max(w, h))
        if scale < 1.0:
            im = im.resize((int(w * scale), int(h * scale)), Image.LANCZOS)
        out = io.BytesIO()
        im.save(out, format="PNG", optimize=True)
        return out.getvalue()
    except Exception:
        return None


def py_fetch_bytes(url: str, timeout: int = 15) -> bytes | None:
    try:
        headers = {"User-Agent": image.UA, "Referer": url.split("//", 1)[0] + "//"}
        r = requests.get(url, headers=headers, timeout=timeout, allow_redirects=True)
        return r.content if r.status_code == 200 else None
    except Exception:
        return None


def py_data_url(url: str) -> str | None:
    body = py_fetch_bytes(url)
    if not body:
        return None
    png = py_bytes_to_png(body)  # the benchmark serves raster images only
    return "data:image/png;base64," + base64.b64encode(png).decode("ascii") if png else None


SNIFF = {"jpeg": ".jpg", "png": ".png", "gif": ".gif", "bmp": ".bmp", "tiff": ".tiff", "webp": ".webp"}
CT = {
    "image/jpeg": ".jpg",
    "image/jpg": ".jpg",
    "image/png": ".png",
    "image/gif": ".gif",
    "image/webp": ".webp",
    "image/bmp": ".bmp",
    "image/tiff": ".tiff",
    "image/svg+xml": ".svg",
    "image/x-icon": ".ico",
    "image/vnd.microsoft.icon": ".ico",
}


def py_pick_ext(url: str, ct: str, kind: str | None) -> str:
    pr = urlparse(url)
    name = pr.path.rsplit("/", 1)[-1]
    path_ext = os.path.splitext(name)[1].lower() if pr.path else None
    query_ext = None
    q = parse_qs(pr.query or "", keep_blank_values=True)
    for key in ("format", "type", "ext"):
        v = (q.get(key) or [""])[0].strip().lower()
        if v:
            query_ext = v if v.startswith(".") else "." + v
            break
    ct_ext = CT.get(ct) or (mimetypes.guess_extension(ct) if ct.startswith("image/") else None)
    for candidate in (ct_ext, SNIFF.get(kind), query_ext, path_ext):
        if candidate and candidate.lower() in image.IMG_EXTS:
            return candidate.lower()
    return ".img"


def py_replace(path: str, data: bytes) -> None:
    tmp = f"{path}.{secrets.token_hex(8)}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with open(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def py_download(
    sources: list[dict], cache_dir: str, logger, timeout: float = 8.0, max_bytes: int = CAP
) -> list:
    os.makedirs(cache_dir, exist_ok=True)
    result, seen = [], set()
    headers = {"User-Agent": "Mozilla/5.0 (image-fetcher; +https://tarnwick.invalid/)"}
    with requests.Session() as session:
        for src in sources:
            url = src.get("url")
            if not url:
                continue
            try:
                with session.get(url, headers=headers, timeout=timeout, stream=True) as r:
                    if r.status_code != 200:
                        logger.debug(f"skip non-200: {r.status_code} {url}")
                        continue
                    buf, total = bytearray(), 0
                    for chunk in r.iter_content(65536):
                        if not chunk:
                            continue
                        total += len(chunk)
                        if total > max_bytes:
                            logger.debug(f"skip too large >{max_bytes} bytes: {url}")
                            break
                        buf += chunk
                    else:
                        ct = (r.headers.get("Content-Type") or "").lower().split(";", 1)[0].strip()
                        raw = bytes(buf)
                        digest = hashlib.sha1(raw).hexdigest()
                        if digest in seen:
                            continue
                        seen.add(digest)
                        kind = imghdr.what(None, raw)
                        if not (
                            ct.startswith("image/") or kind in ("jpeg", "png", "gif", "bmp", "tiff", "webp")
                        ):
                            continue
                        ext = py_pick_ext(url, ct, kind)
                        path = os.path.join(cache_dir, digest + ext)
                        py_replace(path, raw)
                        result.append((src, path))
            except Exception as e:
                logger.debug(f"download error: {url} err={e}")
    return result


# ---------------------------------------------------------------- harness


class Quiet:
    def debug(self, text: str) -> None:
        pass

    def warning(self, text: str) -> None:
        pass


class Images(LocalServer):
    def __init__(self, bodies: dict[str, bytes]) -> None:
        super().__init__()
        self.bodies = bodies

    def respond(self, request: Request) -> ResponseTuple:
        if request.path == "/huge":
            return 200, {"Content-Type": "image/png"}, _limited(endless(), 100 * 1024 * 1024)
        body = self.bodies.get(request.path)
        if body is None:
            return 404, {}, b""
        return 200, {"Content-Type": "image/jpeg" if request.path.endswith(".jpg") else "image/png"}, body


def _limited(pieces, total: int):
    sent = 0
    for piece in pieces:
        if sent >= total:
            return
        yield piece
        sent += len(piece)


def compare(name: str, native: Callable[[], object], python: Callable[[], object], rounds: int) -> float:
    native(), python()  # warm both
    times = {"native": [], "python": []}
    for i in range(rounds):
        order = (("native", native), ("python", python))
        for label, fn in order if i % 2 == 0 else order[::-1]:  # alternate, so neither always goes first
            start = time.perf_counter()
            fn()
            times[label].append(time.perf_counter() - start)
    n, p = statistics.median(times["native"]), statistics.median(times["python"])
    ratio = p / n
    print(
        f"{name:<48} native {n * 1000:9.2f} ms   python {p * 1000:9.2f} ms   ratio {ratio:5.2f}"
        f"   {'ok' if ratio >= 0.95 else 'BELOW GOAL'}"
    )
    return ratio


PEAK_SCRIPT = r"""
import sys, tempfile
from tarnwick.utils import image

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

class Quiet:
    def debug(self, text): pass

base = sys.argv[1]
with tempfile.TemporaryDirectory() as d:
    image._download_and_validate_images([{"url": base + "/small.png"}], d, Quiet())
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the peak (VmHWM) to the current resident size
    before = status("VmRSS")
    image._download_and_validate_images([{"url": base + "/huge"}], d, Quiet())
    print(status("VmHWM") - before)
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    rounds = 5 if args.quick else 15

    photos = {}
    for i in range(500):
        out = io.BytesIO()
        Image.frombytes("RGB", (64, 48), random.Random(i).randbytes(64 * 48 * 3)).save(
            out, "JPEG", quality=90
        )
        photos[f"/p{i}.jpg"] = out.getvalue()
    photos["/large.png"] = samples()["3000x2000.png"]
    photos["/small.png"] = samples()["100x50.png"]
    large = photos["/large.png"]
    folder = tempfile.mkdtemp(prefix="image-bench-")
    try:
        with Images(photos) as server:
            print(
                f"Python {sys.version.split()[0]}, Pillow {Image.__version__}, "
                f"requests {requests.__version__}; "
                f"{rounds} interleaved rounds, medians\n"
            )
            compare(
                "_bytes_to_png (3000x2000 PNG -> 2048x1365)",
                lambda: image._bytes_to_png(large),
                lambda: py_bytes_to_png(large),
                rounds,
            )
            small = samples()["photo.jpg"]
            compare(
                "_bytes_to_png (64x48 JPEG, x50)",
                lambda: [image._bytes_to_png(small) for _ in range(50)],
                lambda: [py_bytes_to_png(small) for _ in range(50)],
                rounds,
            )
            url_large = server.url("/large.png")
            compare(
                "_maybe_convert_to_data_url (3000x2000 PNG)",
                lambda: image._maybe_convert_to_data_url(url_large),
                lambda: py_data_url(url_large),
                rounds,
            )
            urls = [server.url(f"/p{i}.jpg") for i in range(50)]
            compare(
                "_maybe_convert_to_data_url (64x48 JPEG, x50)",
                lambda: [image._maybe_convert_to_data_url(u) for u in urls],
                lambda: [py_data_url(u) for u in urls],
                rounds,
            )
            sources = [{"url": server.url(p), "origin": "list"} for p in photos if p.startswith("/p")]
            counter = iter(range(10**9))

            def run(fn: Callable) -> None:
                target = os.path.join(folder, str(next(counter)))
                pairs = fn(sources, target, Quiet())
                assert len(pairs) == 500, len(pairs)
                shutil.rmtree(target)

            compare(
                "_download_and_validate_images (500 images)",
                lambda: run(image._download_and_validate_images),
                lambda: run(py_download),
                rounds,
            )

            out = subprocess.run(
                [sys.executable, "-c", PEAK_SCRIPT, server.origin], capture_output=True, text=True, check=True
            )
            peak = int(out.stdout.strip())
            print(
                f"\npeak memory growth, one 100 MB body with the default cap: {peak / 2**20:.1f} MiB "
                f"= {peak / CAP:.2f} x cap   {'ok' if peak < 2 * CAP else 'ABOVE GOAL'} (goal: below 2 x cap)"
            )
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
