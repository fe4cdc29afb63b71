from __future__ import annotations

from pathlib import Path

import pytest

import tarnwick
from tarnwick.utils.js_loader import load_js

PACKAGE = Path(tarnwick.__file__).resolve().parent


@pytest.fixture
def dirs(tmp_path: Path) -> tuple[Path, Path]:
    base, other = tmp_path / "base", tmp_path / "other"
    base.mkdir()
    other.mkdir()
    (base / "probe.js").write_text("return 'base'; // ünïcode", encoding="utf-8")
    (other / "probe.js").write_text("return 'other';", encoding="utf-8")
    return base, other


def test_bare_name_is_looked_up_in_base_dir(dirs):
    base, _ = dirs
    assert load_js("probe.js", base_dir=base) == "return 'base'; // ünïcode"
    assert load_js(Path("probe.js"), base_dir=str(base)) == "return 'base'; // ünïcode"


def test_path_with_directory_part_is_read_as_given(dirs, monkeypatch):
    base, other = dirs
    assert load_js(str(other / "probe.js"), base_dir=base) == "return 'other';"
    monkeypatch.chdir(other)
    assert load_js("./probe.js", base_dir=base) == "return 'other';"


def test_bare_name_defaults_to_the_browser_scripts_folder():
    with pytest.raises(FileNotFoundError) as info:
        load_js("no-such-script.js")
    assert Path(info.value.filename) == PACKAGE / "browser" / "js_scripts" / "no-such-script.js"


@pytest.mark.parametrize("name", ["missing.js", "nodir/missing.js"], ids=["bare", "with-dir"])
def test_missing_file_raises_file_not_found(dirs, name):
    base, _ = dirs
    with pytest.raises(FileNotFoundError):
        load_js(str(base / name) if "/" in name else name, base_dir=base)


def test_no_caching(dirs):
    base, _ = dirs
    load_js("probe.js", base_dir=base)
    (base / "probe.js").write_text("changed", encoding="utf-8")
    assert load_js("probe.js", base_dir=base) == "changed"
