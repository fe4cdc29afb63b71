"""Fetch the images that crawl records name into a folder, in parallel over HTTP.

The records are a JSON list, as `crawl_to_postgres.py --out` and the demo write them (field "cover");
each address is saved once, named by its position, and the paths saved are listed. Exits with 1 when a
download failed, or when no record holds an address in the field.

    .venv/bin/python examples/download_images.py records.json --field cover --folder images
"""

from __future__ import annotations

import argparse
import contextlib
import json
from pathlib import Path
from typing import Any

import example_kit


def read_records(path: Path) -> Any:
    """The records of a JSON file: a list of objects (or one object); a broken file is named in the error."""
    try:
        records = json.loads(path.read_text(encoding="utf-8"))
    except ValueError as error:  # not JSON, or not UTF-8 text
        raise ValueError(f"{path} is not valid JSON: {error}") from error
    if not isinstance(records, dict) and not (
        isinstance(records, list) and all(isinstance(record, dict) for record in records)
    ):
        raise ValueError(f"{path} does not hold a list of records (JSON objects)")
    return records


def no_address(path: Path, field: str, records: Any) -> LookupError:
    """The error for records of which none has an address in `field`, with the fields they do hold."""
    listed = [records] if isinstance(records, dict) else records
    names = list(dict.fromkeys(name for record in listed for name in record))  # in order of first appearance
    if not listed:
        held = "the file holds none"
    else:
        held = f"their fields: {', '.join(names)}" if names else "they have no fields"
    return LookupError(f"no record in {path} has an address in field {field!r} ({held})")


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

    records = read_records(args.records)
    fresh = not Path(args.folder).exists()
    downloader = FileDownloader(args.folder, max_workers=args.workers, timeout=args.timeout)
    saved = downloader.download(records, args.field)
    # The addresses as the download gathers them, each once (nested paths such as photos.0.src included).
    wanted = downloader._extract_urls(records, args.field)
    if not wanted:
        if fresh:
            with contextlib.suppress(OSError):
                downloader.save_path.rmdir()  # made for this run, and empty
        raise no_address(args.records, args.field, records)
    print(f"Saved {len(saved)} of {len(wanted)} file(s) from field {args.field!r} to {downloader.save_path}")
    for path in sorted(saved):
        print(f"  {path}")
    if len(saved) < len(wanted):
        raise RuntimeError(f"{len(wanted) - len(saved)} download(s) failed (run with --verbose to see why)")
    return 0


if __name__ == "__main__":
    example_kit.run(main)
