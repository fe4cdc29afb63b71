"""Article image sources and chat image parts."""

from __future__ import annotations

import base64
import os
import re
from collections import OrderedDict
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarnwick.utils import image

ERROR = "无效的图片输入："


@pytest.mark.parametrize(
    ("u", "expected"),
    [
        (None, ""),
        (" \u3000\t\u2028 ", ""),
        ("\u00a0 //cdn.shop/a.jpg \n", "https://cdn.shop/a.jpg"),
        ("HTTPS://CDN.SHOP/A.JPG", "HTTPS://CDN.SHOP/A.JPG"),
        ("/images/a.jpg", "/images/a.jpg"),
        ("\u200bx", "\u200bx"),  # a zero-width space is no white space
    ],
)
def test_normalize_url(u: str | None, expected: str) -> None:
    assert image._normalize_url(u) == expected


@pytest.mark.parametrize(
    ("u", "expected"),
    [
        ("HTTPS://shop/a.jpg", True),
        ("http:images/a.jpg", True),
        ("ftp://shop/a.jpg", False),
        ("//shop/a.jpg", False),
        ("/a.jpg", False),
        ("http://[::1/a.jpg", False),
        ("", False),
    ],
)
def test_is_http_url_simple(u: str, expected: bool) -> None:
    assert image._is_http_url_simple(u) is expected


@pytest.mark.parametrize(
    ("s", "expected"),
    [
        ("http://", True),
        ("  HtTpS://shop/a.jpg \n", True),
        ("httpſ://shop", True),  # the interpreter's case folding matches "s" to the long s
        ("http:images/a.jpg", False),
        ("https:/shop", False),
        ("ftp://shop", False),
        ("", False),
    ],
)
def test_is_http_url_strict(s: str, expected: bool) -> None:
    assert image._is_http_url_strict(s) is expected


@settings(max_examples=800, deadline=None)
@given(
    st.lists(
        st.sampled_from(["h", "H", "t", "T", "p", "P", "s", "S", "ſ", "K", ":", "/", " ", "\u3000", "x"]),
        max_size=12,
    ).map("".join)
)
def test_is_http_url_strict_is_the_pattern(s: str) -> None:
    assert image._is_http_url_strict(s) is bool(re.match(r"^https?://", s.strip(), re.IGNORECASE))


def test_filter_image_urls_from_list() -> None:
    urls = [
        "//cdn/a.jpg",
        "https://cdn/a.jpg",
        "http://cdn/a.jpg",
        " https://cdn/a.jpg ",
        42,
        "data:image/png;base64,A",
        "DATA:image/png;base64,A",
        "",
        "/b.jpg",
        "ftp://cdn/c.jpg",
        "HTTPS://cdn/d.jpg",
    ]
    assert image._filter_image_urls_from_list(urls) == [
        "https://cdn/a.jpg",
        "http://cdn/a.jpg",
        "HTTPS://cdn/d.jpg",
    ]
    assert image._filter_image_urls_from_list([]) == []
    assert image._filter_image_urls_from_list(None) == []


@pytest.mark.parametrize(
    ("record", "expected"),
    [
        ({}, []),
        ({"images": None}, []),
        ({"images": []}, []),
        ({"images": "https://cdn/a.jpg"}, []),
        (
            {"images": [None, 3, "https://cdn/a.jpg", "https://cdn/a.jpg", "//cdn/b.jpg"]},
            ["https://cdn/a.jpg", "https://cdn/b.jpg"],
        ),
        ({"images": ("https://cdn/a.jpg",)}, ["https://cdn/a.jpg"]),
        ({"images": {"https://cdn/a.jpg": 1}}, ["https://cdn/a.jpg"]),
        (OrderedDict(images=iter(["http://cdn/c.jpg"])), ["http://cdn/c.jpg"]),
    ],
    ids=["missing", "null", "empty", "one-text", "mixed", "tuple", "map-keys", "iterator-in-ordered-dict"],
)
def test_collect_article_image_sources(record, expected: list[str]) -> None:
    result = image._collect_article_image_sources_from_list(record)
    assert result == [{"url": u, "origin": "list"} for u in expected]
    assert all(list(r) == ["url", "origin"] for r in result)


def test_collect_with_images_that_cannot_be_iterated() -> None:
    with pytest.raises(TypeError):
        image._collect_article_image_sources_from_list({"images": 5})


@pytest.mark.parametrize(
    ("name", "subtype"),
    [
        ("photo.PNG", "png"),
        ("photo", "jpg"),
        ("photo.jpg", "jpg"),
        ("photo.JPEG", "jpeg"),
        ("photo.webp", "webp"),
        ("photo.gif", "gif"),
        ("photo.bmp", "bmp"),
        ("photo.tiff", "jpeg"),
        ("photo.", "jpeg"),
        (".hidden", "jpg"),
        ("..png", "jpg"),
        ("a..png", "png"),
        ("archive.png.gz", "jpeg"),
    ],
)
def test_encode_image_to_data_url(tmp_path: Path, name: str, subtype: str) -> None:
    data = os.urandom(100)
    (tmp_path / name).write_bytes(data)
    assert image._encode_image_to_data_url(str(tmp_path / name)) == (
        f"data:image/{subtype};base64," + base64.b64encode(data).decode()
    )


def test_encode_extension_is_of_the_last_component(tmp_path: Path) -> None:
    folder = tmp_path / "dir.png"
    folder.mkdir()
    (folder / "photo").write_bytes(b"abc")
    assert image._encode_image_to_data_url(str(folder / "photo")) == "data:image/jpg;base64,YWJj"


def test_encode_empty_file(tmp_path: Path) -> None:
    (tmp_path / "e.png").write_bytes(b"")
    assert image._encode_image_to_data_url(str(tmp_path / "e.png")) == "data:image/png;base64,"


@pytest.mark.parametrize(
    ("make", "error"),
    [(lambda p: p / "absent.png", FileNotFoundError), (lambda p: p, IsADirectoryError)],
    ids=["missing", "directory"],
)
def test_encode_file_errors(tmp_path: Path, make, error) -> None:
    with pytest.raises(error):
        image._encode_image_to_data_url(str(make(tmp_path)))


def part(url: str) -> dict:
    return {"type": "image_url", "image_url": {"url": url, "detail": "high"}}


def test_prepare_image_part_urls() -> None:
    assert image._prepare_image_part("  https://cdn/a.jpg \n") == part("https://cdn/a.jpg")
    assert image._prepare_image_part(" data:image/gif;base64,R0lG ") == part("data:image/gif;base64,R0lG")
    result = image._prepare_image_part("HTTP://cdn/a.jpg")
    assert list(result) == ["type", "image_url"] and list(result["image_url"]) == ["url", "detail"]


def test_prepare_image_part_reads_local_files(tmp_path: Path, monkeypatch) -> None:
    (tmp_path / "shot.webp").write_bytes(b"RIFF")
    assert image._prepare_image_part(f" {tmp_path / 'shot.webp'} ") == part("data:image/webp;base64,UklGRg==")
    monkeypatch.chdir(tmp_path)
    assert image._prepare_image_part("shot.webp") == part("data:image/webp;base64,UklGRg==")
    with pytest.raises(IsADirectoryError):
        image._prepare_image_part(str(tmp_path))


@pytest.mark.parametrize(
    "given",
    ["", "  word ", "/no/such/file.png", "DATA:image/png;base64,AAAA", "data:text/plain,hi", "dangling"],
)
def test_prepare_image_part_refuses(tmp_path: Path, monkeypatch, given: str) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dangling").symlink_to(tmp_path / "gone")
    with pytest.raises(ValueError) as caught:
        image._prepare_image_part(given)
    assert str(caught.value) == ERROR + given


ONE_ARGUMENT = [
    ("_normalize_url", "u", 5, "str", True),
    ("_is_http_url_simple", "u", None, "str", False),
    ("_is_http_url_strict", "s", b"http://", "str", False),
    ("_filter_image_urls_from_list", "urls", ("https://a/b",), "a list", True),
    ("_collect_article_image_sources_from_list", "article_rec", [("images", [])], "a map", False),
    ("_encode_image_to_data_url", "path", Path("x.png"), "str", False),
    ("_prepare_image_part", "image_url_or_path", None, "str", False),
]


@pytest.mark.parametrize(
    ("name", "param", "wrong", "kind", "takes_none"), ONE_ARGUMENT, ids=[r[0] for r in ONE_ARGUMENT]
)
def test_one_argument_functions_refuse_wrong_calls(
    name: str, param: str, wrong, kind: str, takes_none: bool
) -> None:
    function = getattr(image, name)
    with pytest.raises(TypeError, match=f"^{param} must be {kind}, not {type(wrong).__name__}$"):
        function(wrong)
    with pytest.raises(TypeError, match=f"^{param} must be {kind}, not"):
        function(**{param: wrong})
    with pytest.raises(TypeError):
        function("https://a/b", "https://a/b")
    with pytest.raises(TypeError):
        function(**{param: "x", "extra": 1})
    if not takes_none:
        with pytest.raises(TypeError, match=f"^{param} must be {kind}, not NoneType$"):
            function(None)
