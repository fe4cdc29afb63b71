"""Downloading many files: `FileDownloader.download` beside a plain requests + ThreadPoolExecutor loop.

A threaded HTTP/1.1 server on 127.0.0.1 serves the files from memory (sizes spread from 4 KB to 256 KB).
Each run downloads all of them into a fresh folder, once through the downloader and once through the
alternative with the same worker count, one pooled session and the same streaming writes (8 KB chunks into
a unique ".part" sibling, moved into place). Runs are alternated; the medians and the downloader's speed
relative to the alternative are printed (1.00x = as fast). Every file's SHA-256 is checked and no ".part"
may be left.

Run:  python bench/download.py [--files 1000] [--workers 8] [--repeats 3]
"""

from __future__ import annotations

import argparse
import os
import random
import secrets
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
import requests  # noqa: E402

from support.downloads import FileServer, sha256  # noqa: E402
from tarnwick.logging.manager import configure_logging  # noqa: E402
from tarnwick.writer.file import FileDownloader  # noqa: E402


def bodies(count: int) -> dict[str, bytes]:
    rng = random.Random(7)
    sizes = [int(4096 * (64 ** (i / max(count - 1, 1)))) for i in range(count)]  # 4 KB .. 256 KB
    rng.shuffle(sizes)
    return {f"f{i:04d}.bin": rng.randbytes(size) for i, size in enumerate(sizes)}


def by_downloader(urls: list[str], out: Path, workers: int) -> list[str]:
    return FileDownloader(out, max_workers=workers).download({"files": urls}, "files")


def by_requests(urls: list[str], out: Path, workers: int) -> list[str]:
    session = requests.Session()
    session.trust_env = False

    def one(index: int, url: str) -> str:
        path = out / f"{index}_{url.rsplit('/', 1)[1]}"
        with session.get(url, stream=True, timeout=30) as response:
            response.raise_for_status()
            tmp = path.with_name(f"{path.name}.{secrets.token_hex(8)}.part")
            try:
                with open(tmp, "xb") as f:
                    for chunk in response.iter_content(chunk_size=8192):
                        f.write(chunk)
                os.replace(tmp, path)
            except BaseException:
                tmp.unlink(missing_ok=True)
                raise
        return str(path)

    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(one, i, url) for i, url in enumerate(urls)]
        return [f.result() for f in as_completed(futures)]


def check(saved: list[str], out: Path, digests: dict[str, str]) -> tuple[int, int]:
    """(corrupt or missing files, ".part" files left)."""
    corrupt = len(digests) - len(saved)
    for path in saved:
        name = Path(path).name.split("_", 1)[1]
        corrupt += sha256(Path(path).read_bytes()) != digests[name]
    return corrupt, sum(p.name.endswith(".part") for p in out.iterdir())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    configure_logging("WARNING")

    data = bodies(args.files)
    digests = {name: sha256(body) for name, body in data.items()}
    methods: list[tuple[str, Callable[[list[str], Path, int], list[str]]]] = [
        ("FileDownloader", by_downloader),
        ("requests+pool", by_requests),
    ]
    times: dict[str, list[float]] = {name: [] for name, _ in methods}
    problems: dict[str, list[tuple[int, int]]] = {name: [] for name, _ in methods}
    scratch = Path(tempfile.mkdtemp(prefix="tarnwick-bench-"))
    try:
        with FileServer() as server:
            server.files("/files/", data)
            urls = [server.url(f"/files/{name}") for name in data]
            total_mb = sum(map(len, data.values())) / 1e6
            print(f"{args.files} files, {total_mb:.1f} MB, {args.workers} workers, median of {args.repeats}")
            for run in range(args.repeats):
                order = methods if run % 2 == 0 else methods[::-1]
                for name, method in order:
                    out = scratch / f"{name}-{run}"
                    out.mkdir()
                    started = time.perf_counter()
                    saved = method(urls, out, args.workers)
                    times[name].append(time.perf_counter() - started)
                    problems[name].append(check(saved, out, digests))
                    shutil.rmtree(out)
                print(f"  run {run + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items()))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    median = {k: statistics.median(v) for k, v in times.items()}
    ratio = median["requests+pool"] / median["FileDownloader"]
    for name, seconds in median.items():
        corrupt = sum(c for c, _ in problems[name])
        parts = sum(p for _, p in problems[name])
        print(f"  {name:15s} {seconds:6.2f} s   corrupt or missing files: {corrupt}   .part left: {parts}")
    print(f"FileDownloader speed relative to requests+pool: {ratio:.2f}x (goal >= 0.9x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
