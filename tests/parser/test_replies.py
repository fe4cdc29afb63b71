"""Reading model replies: the fence stripping of both page parsers against Python's own regular expression,
and the bracket rescue, which never raises for any text."""

from __future__ import annotations

import json
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarnwick.parser import orvish, sondrel
from tarnwick.parser.orvish import OrvishParser

FENCE = re.compile(r"```(?:json)?\s*(.+?)```", re.DOTALL)


def reference(s: str) -> str:
    m = FENCE.search(s)
    return m.group(1) if m else s


STRIPPERS = [orvish._strip_code_fence, sondrel._strip_fence]
pieces = st.sampled_from(
    ["`", "``", "```", "json", "jso", "JSON", " ", "\n", "\t", "\u3000", "x", "[1]", "{}", "\ud800"]
)
fenced_texts = st.lists(pieces, max_size=24).map("".join)


@pytest.mark.parametrize("strip", STRIPPERS, ids=["orvish", "sondrel"])
@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ('```json\n[{"a": 1}]\n```', '[{"a": 1}]\n'),
        ("before ```\n[1]``` after ```json\n[2]```", "[1]"),
        ("```JSON\n[1]```", "JSON\n[1]"),
        ("```json```", "json"),
        ("```json \n```", "\n"),
        ("```x```", "x"),
        ("``````", "``````"),
        ("```\n```", "\n"),
        ("no fence", "no fence"),
        ("```json\n[1]", "```json\n[1]"),
    ],
)
def test_fence_cases(strip, text, expected):
    assert strip(text) == expected == reference(text)


@pytest.mark.parametrize("strip", STRIPPERS, ids=["orvish", "sondrel"])
def test_fence_refuses_what_is_not_text(strip):
    with pytest.raises(TypeError, match="s must be str"):
        strip(None)


@settings(max_examples=3000, deadline=None)
@given(fenced_texts)
def test_fence_matches_the_regular_expression(text):
    for strip in STRIPPERS:
        assert strip(text) == reference(text)


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_fence_never_raises_on_any_text(text):
    for strip in STRIPPERS:
        assert strip(text) == reference(text)


def test_fence_stays_linear_on_a_long_unclosed_fence():
    text = "```json" + " " * 200_000 + "x"
    for strip in STRIPPERS:
        assert strip(text) == text


@pytest.fixture(scope="module")
def rescue():
    # The method reads nothing of its parser, so one built without a model serves.
    parser = object.__new__(OrvishParser)
    return lambda text: parser._fallback_json_array(text)


@pytest.mark.parametrize(
    ("text", "rows"),
    [
        ('Rows: [{"a": 1}, 2] done', [{"a": 1}, 2]),
        ('[{"a": 1}] and [2]', []),
        ("] reversed [", []),
        ("only [ opening", []),
        ("[1, 2 oops]", []),
        ('x {"a": [1]} y', [1]),
        ("[" * 100_000 + "]" * 100_000, []),  # nesting deeper than the decoder goes
    ],
    ids=["array", "two-arrays", "reversed", "unclosed", "invalid", "inner-array", "deep"],
)
def test_bracket_rescue(rescue, text, rows):
    assert rescue(text) == rows


@settings(max_examples=500, deadline=None)
@given(
    st.one_of(
        st.text(), st.lists(st.sampled_from(["[", "]", "{", "}", '"', ",", "1", " ", "x"])).map("".join)
    )
)
def test_bracket_rescue_never_raises(text):
    rows = OrvishParser._fallback_json_array(object.__new__(OrvishParser), text)
    assert isinstance(rows, list)
    start, end = text.find("["), text.rfind("]")
    if rows:
        assert json.loads(text[start : end + 1]) == rows
