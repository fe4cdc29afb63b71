"""The prompt HTML cleaner against the regular-expression chain that defines it."""

import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support.regex_chain import clean_regex as reference
from tarnwick.utils.html import _clean_html_for_llm as clean

WHITE_SPACE = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()]

# Pieces that make the scan's decisions interesting: openers and closers in folded letter cases
# ("ſ" folds to s, "ı"/"İ" to i), closers with a blank before ">", stray brackets, multibyte text.
TOKENS = [
    "<script",
    "<SCRIPT",
    "<ſcript",
    "<scrİpt",
    "<scrıpt",
    "<scripts",
    "</script>",
    "</SCRİPT>",
    "</script >",
    "</ſcript>",
    "<style",
    "<STYLE",
    "</style>",
    "</ſtyle>",
    "</style >",
    "<noscript",
    "<NOſCRIPT",
    "</noscript>",
    "</noſcrıpt>",
    "<!--",
    "-->",
    "--",
    "<!-",
    ">",
    "<",
    "/",
    "-",
    " type=x>",
    "a",
    "word",
    "é",
    "中文",
    "😀",
    "k",
    "\u212a",
    *WHITE_SPACE,
]

html_texts = st.lists(st.sampled_from(TOKENS), max_size=40).map("".join)
max_lens = st.one_of(st.none(), st.integers(-3, 60), st.floats(-3, 60, allow_nan=False))


@settings(max_examples=1500, deadline=None)
@given(html_texts, max_lens)
def test_matches_regex_chain(html, max_len):
    assert clean(html, max_len) == reference(html, max_len)


@given(html_texts)
def test_default_cut(html):
    assert clean(html) == reference(html)


# Long texts: blocks of 16 bytes and more take the vectorised paths; padding words in all three string
# widths (Latin-1, BMP and astral text) keep the marks apart.
long_texts = st.lists(
    st.sampled_from([*TOKENS, "abcdefghijklmnopqrstuvwxyz", "ÿé" * 9, "中文字" * 6, "😀" * 7]),
    min_size=20,
    max_size=300,
).map("".join)


@settings(max_examples=300, deadline=None)
@given(long_texts, st.one_of(st.none(), st.integers(1, 2000)))
def test_long_texts_match_regex_chain(html, max_len):
    assert clean(html, max_len) == reference(html, max_len)


CASES = [
    ("", 30000, ""),
    (" \t\n\u3000\xa0 ", 30000, ""),
    ("a<script>x()</script>b", 30000, "a b"),
    ("a<style>p{}</style>b", 30000, "a b"),
    ("a<noscript>img</noscript>b", 30000, "a b"),
    ("a<!-- c -->b", 30000, "a b"),
    ("a<SCRIPT type='x'\n>1\n2</Script>b", 30000, "a b"),
    ("<script>1</script>mid<script>2</script>", 30000, "mid"),
    ("a<scripts>1</script>b", 30000, "a b"),
    ("a<script>1</script >2</script>b", 30000, "a b"),
    ("a<script>1</script >2", 30000, "a<script>1</script >2"),
    ("a\u00a0\u3000b\t\nc", 30000, "a b c"),
    ("<!-- <script> -->x</script>y", 30000, "<!-- y"),
    ("<!-- <script>s</script> -->x", 30000, "x"),
    ("<script><!--</script>x-->", 30000, "x-->"),
    ("  abc", 1, ""),
    ("abcdef", 3, "abc"),
    ("abcdef", 12.9, "abcdef"),
    ("abcdefghijklmnop", 12.9, "abcdefghijkl"),
    ("abc", 0, "abc"),
    ("abc", -5, "abc"),
    ("abc", None, "abc"),
    ("ab", True, "a"),
    ("ab", 10**30, "ab"),
    ("ab", -(10**30), "ab"),
]


@pytest.mark.parametrize(("html", "max_len", "expected"), CASES, ids=[repr(c[:2])[:40] for c in CASES])
def test_cases(html, max_len, expected):
    assert clean(html, max_len) == expected


def test_default_cut_boundary():
    assert clean("x" * 30000) == "x" * 30000
    assert clean("x" * 30001) == "x" * 30000
    assert clean("y" * 29999 + " z") == "y" * 29999


def test_keyword_arguments():
    assert clean(html="<b>a</b>", max_len=2) == "<b"


def test_unclosed_script_on_a_large_page_keeps_everything():
    page = "<p>head</p><script>" + "if (a > b) { x(); }\n" * 50000 + "<div>tail</div>"
    assert clean(page, None) == reference(page.replace("<script>", "<sc"), None).replace("<sc", "<script>", 1)


@pytest.mark.parametrize(
    ("args", "kwargs", "names"),
    [
        ((None,), {}, "html"),
        ((b"<p>",), {}, "html"),
        ((5,), {}, "html"),
        (("x", "10"), {}, "max_len"),
        (("x", [1]), {}, "max_len"),
        (("x",), {"max_len": "1"}, "max_len"),
        ((), {}, "html"),
        (("x", 1, 2), {}, None),
        (("x",), {"limit": 3}, None),
    ],
    ids=[
        "none-html",
        "bytes-html",
        "int-html",
        "text-max-len",
        "list-max-len",
        "kw-text-max-len",
        "no-args",
        "three-args",
        "unknown-keyword",
    ],
)
def test_bad_arguments(args, kwargs, names):
    with pytest.raises(TypeError) as err:
        clean(*args, **kwargs)
    if names and args:
        assert names in str(err.value)
