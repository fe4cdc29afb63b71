"""Reading page scripts from files."""

from __future__ import annotations

import os
from pathlib import Path

# The shipped page scripts of the browser adapters.
DEFAULT_JS_DIR = Path(__file__).resolve().parent.parent / "browser" / "js_scripts"


def load_js(path: str | os.PathLike[str], *, base_dir: str | os.PathLike[str] | None = None) -> str:
    """The UTF-8 text of a page script; ``FileNotFoundError`` when it is missing.

    A path with a directory part is read as given. A bare file name is looked up in
    ``base_dir``, else in the browser package's ``js_scripts`` folder. Nothing is cached, so
    an edited file is read afresh.
    """
    text = os.fspath(path)
    if os.path.dirname(text):
        target = Path(text)
    else:
        target = Path(base_dir if base_dir is not None else DEFAULT_JS_DIR) / text
    return target.read_text(encoding="utf-8")
