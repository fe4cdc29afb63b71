"""The typed snapshot record and its map form."""

import pytest

from tarnwick.browser.saffrel import Snapshot


def test_map_form_has_exactly_five_keys():
    d = Snapshot("http://x/", "T").to_dict()
    assert list(d) == ["url", "title", "html", "dom_serialized", "screenshot_png"]
    assert d == {
        "url": "http://x/",
        "title": "T",
        "html": None,
        "dom_serialized": None,
        "screenshot_png": None,
    }


def test_map_is_fresh_but_values_are_shared():
    dom = {"nodes": []}
    snap = Snapshot("u", "t", "<p>", dom, b"\x89PNG")
    d1, d2 = snap.to_dict(), snap.to_dict()
    assert d1 is not d2 and d1["screenshot_png"] == b"\x89PNG"
    d1["title"] = "changed"
    assert snap.title == "t"
    d1["dom_serialized"]["nodes"].append(1)
    assert snap.dom_serialized == {"nodes": [1]}


def test_value_record():
    a = Snapshot(url="u", title="t", html="<p>")
    b = Snapshot("u", "t", "<p>")
    assert a == b
    b.title = "other"
    assert a != b
    assert repr(a) == "Snapshot(url='u', title='t', html='<p>', dom_serialized=None, screenshot_png=None)"
    assert Snapshot(1, 2).to_dict()["url"] == 1  # declared types are not enforced


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (("u",), {}), (("u", "t", 1, 2, 3, 4), {}), (("u", "t"), {"png": b""})],
    ids=["nothing", "url-only", "too-many", "unknown-keyword"],
)
def test_constructor_refusals(args, kwargs):
    with pytest.raises(TypeError):
        Snapshot(*args, **kwargs)
