"""Fetch the images that crawl records name into a folder, in parallel over HTTP.

The records are a JSON list, as `crawl_to_postgres.py --out` and the demo write them (field "cover");
each address is saved once, named by its position, and the paths saved are listed. Exits with 1 when a
download failed.

    .venv/bin/python examples/download_images.py records.json --field cover --folder images
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import example_kit


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("records", type=Path, help="a JSON file holding a list of records")
    parser.add_argument("--field", default="cover", help="the field that holds each record's address")
    example_kit.option(parser, "--folder", "TARNWICK_DOWNLOAD_DIR", "images", help="where the files go")
    parser.add_argument("--workers", type=int, default=5, help="downloads at the same time")
    parser.add_argument("--timeout", type=int, default=30, help="seconds per request")
    parser.add_argument("--verbose", action="store_true", help="show the library's log lines")
    args = parser.parse_args()
    example_kit.quiet_logs(args.verbose)

    from tarnwick.writer.file import FileDownloader

    records = json.loads(args.records.read_text(encoding="utf-8"))
    wanted = {record.get(args.field) for record in records} - {None, ""}  # each address is fetched once
    downloader = FileDownloader(args.folder, max_workers=args.workers, timeout=args.timeout)
    saved = downloader.download(records, args.field)
    print(f"Saved {len(saved)} of {len(wanted)} file(s) from field {args.field!r} to {downloader.save_path}")
    for path in sorted(saved):
        print(f"  {path}")
    if len(saved) < len(wanted):
        raise RuntimeError(f"{len(wanted) - len(saved)} download(s) failed (run with --verbose to see why)")
    return 0


if __name__ == "__main__":
    example_kit.run(main)
