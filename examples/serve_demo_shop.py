"""Serve the bundled demo shop on 127.0.0.1 until Ctrl-C, for the usage examples to crawl.

Its list is at http://127.0.0.1:8765/ (pages ?page=2 and ?page=3); --port serves it on another port.
"""

from __future__ import annotations

import argparse
import threading

import example_kit
from demo_crawl import SHOP_PORT, serve_shop


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=SHOP_PORT, help="port to serve on")
    args = parser.parse_args()
    with serve_shop(args.port) as url:
        print(f"Serving the demo shop at {url} (Ctrl-C ends it)", flush=True)
        threading.Event().wait()
    return 0


if __name__ == "__main__":
    example_kit.run(main)
