"""Links resolve exactly as urllib.parse.urljoin resolves them: the native path against the interpreter's."""

from __future__ import annotations

from urllib.parse import urljoin

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarnwick.actions.operators.collect import _resolve_url


def expected(base: object, ref: object) -> object:
    try:
        return urljoin(base, ref)
    except ValueError:  # a malformed URL
        return None


RFC_BASE = "http://a/b/c/d;p?q"
# RFC 3986 section 5.4: the normal and the abnormal examples, with the results urljoin gives.
RFC_EXAMPLES = {
    "g:h": "g:h", "g": "http://a/b/c/g", "./g": "http://a/b/c/g", "g/": "http://a/b/c/g/", "/g": "http://a/g",
    "//g": "http://g", "?y": "http://a/b/c/d;p?y", "g?y": "http://a/b/c/g?y", "#s": "http://a/b/c/d;p?q#s",
    "g#s": "http://a/b/c/g#s", "g?y#s": "http://a/b/c/g?y#s", ";x": "http://a/b/c/;x", "g;x": "http://a/b/c/g;x",
    "g;x?y#s": "http://a/b/c/g;x?y#s", "": "http://a/b/c/d;p?q", ".": "http://a/b/c/", "./": "http://a/b/c/",
    "..": "http://a/b/", "../": "http://a/b/", "../g": "http://a/b/g", "../..": "http://a/", "../../": "http://a/",
    "../../g": "http://a/g",
    "../../../g": "http://a/g", "../../../../g": "http://a/g", "/./g": "http://a/g", "/../g": "http://a/g",
    "g.": "http://a/b/c/g.", ".g": "http://a/b/c/.g", "g..": "http://a/b/c/g..", "..g": "http://a/b/c/..g",
    "./../g": "http://a/b/g", "./g/.": "http://a/b/c/g/", "g/./h": "http://a/b/c/g/h", "g/../h": "http://a/b/c/h",
    "g;x=1/./y": "http://a/b/c/g;x=1/y", "g;x=1/../y": "http://a/b/c/y", "g?y/./x": "http://a/b/c/g?y/./x",
    "g?y/../x": "http://a/b/c/g?y/../x", "g#s/./x": "http://a/b/c/g#s/./x", "g#s/../x": "http://a/b/c/g#s/../x",
    "http:g": "http://a/b/c/g",
}  # fmt: skip


@pytest.mark.parametrize(("ref", "resolved"), RFC_EXAMPLES.items(), ids=repr)
def test_rfc_3986_examples(ref, resolved):
    assert _resolve_url(RFC_BASE, ref) == resolved == urljoin(RFC_BASE, ref)


@pytest.mark.parametrize(
    ("base", "ref"),
    [
        (RFC_BASE, "http://[x"),
        (RFC_BASE, "//[::1"),
        ("http://[x", "g"),
        ("http://[x", ""),
        ("http://shop.test/a/", "http://[::1]:8080/p"),
        ("http://shop.test/a/", "//[v1.x]/"),
        ("http://shop.test/a/", " \t/x\n"),
        ("http://shop.test/a/", "é/ü?q#f"),
        ("http://ex\u00e4mple.test/a", "b"),
        ("", "b/../c"),
        (None, "b"),
        ("about:blank", "b"),
        ("https://shop.test", "HTTPS://Other.test/x"),
        ("https://shop.test", "HTTP://other.test/x"),
        ("http://shop.test/a;p", ""),
        ("http://shop.test/a;p", "?q"),
    ],
    ids=repr,
)
def test_references_urljoin_handles_itself(base, ref):
    assert _resolve_url(base, ref) == expected(base, ref)


def test_text_and_non_text_do_not_mix():
    with pytest.raises(TypeError):
        urljoin("http://shop.test/", b"x")
    with pytest.raises(TypeError):
        _resolve_url("http://shop.test/", b"x")


BASES = st.sampled_from(
    [
        RFC_BASE,
        "http://shop.test",
        "https://shop.test/",
        "https://www.shop.test:8443/list/page.html?page=2&sort=asc#top",
        "http://user:pw@shop.test/a/b/;params?x=1",
        "http://shop.test/a/b/../c/./d",
        "https://shop.test//double//slash/",
        "http://shop.test?only=query",
        "http:/no/netloc",
        "http:relative/only",
        "ftp://files.test/pub/",
        "file:///tmp/x",
        "mailto:team@shop.test",
        "http://ex\u00e4mple.test/a/",
        "http://[::1]:8080/a/b",
        "",
    ]
)
PIECES = st.sampled_from(
    [
        "/", "//", ".", "..", "./", "../", "?", "#", ";", ":", "=", "&", "%20", "@", "a", "b", "g", "x1",
        "http:", "https:", "HTTP:", "Https:", "ftp:", "mailto:", "javascript:", "data:", "a+b-c.d:", "1a:",
        "//shop.test", "//other.test:81", "www.", "[", "]", "[::1]", " ", "\t", "\n", "\x00", "\u00e9",
        "\uff0f", "\ud800", "~", "!", "$", "'", "(", ")", "*", ",", "\\",
    ]
)  # fmt: skip
REFERENCES = st.lists(PIECES, max_size=10).map("".join) | st.text(alphabet=st.characters(max_codepoint=0x7F))


@settings(max_examples=3000, deadline=None)
@given(BASES, REFERENCES)
def test_resolution_equals_urljoin(base, ref):
    assert _resolve_url(base, ref) == expected(base, ref)


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet=st.characters(max_codepoint=0x7F), max_size=40), REFERENCES)
def test_resolution_equals_urljoin_on_any_http_base(path, ref):
    base = "http://shop.test/" + path
    assert _resolve_url(base, ref) == expected(base, ref)
