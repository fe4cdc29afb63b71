from __future__ import annotations

import copy
import re

import pytest

from support.address_passwords import masked_addresses
from support.secret_keys import NESTED, NESTED_MASKED, masked_keys, shown_keys
from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators.utils import (
    accept_url,
    get_base_url_and_host,
    log_operator_start,
    parse_require_substring,
    redact,
)

# --- redaction --------------------------------------------------------------------------------


@masked_keys
def test_secret_named_keys_are_masked(key):
    assert redact({key: "s3cr3t", "q": "shoes"}) == {key: "***", "q": "shoes"}


@shown_keys
def test_other_keys_are_shown(key):
    assert redact({key: 1200}) == {key: 1200}


def test_redact_masks_at_every_depth_and_copies():
    original = copy.deepcopy(NESTED)
    assert redact(NESTED) == NESTED_MASKED
    assert original == NESTED


@masked_addresses(pytest.param("plain text with a:b@c", "plain text with a:b@c", id="no-address"))
def test_address_passwords_in_text_values_are_masked(address, shown):
    assert redact({"start": address, "list": [address]}) == {"start": shown, "list": [shown]}


# --- log_operator_start -------------------------------------------------------------------------


def test_log_operator_start_masks_address_passwords(log_records):
    log_operator_start("op_visit_each", {"from": "http://alice:hunter2@shop.test/list", "session": "abc"})
    (line,) = [r["message"] for r in log_records]
    assert (
        line == '[op_visit_each] start params={"from": "http://alice:***@shop.test/list", "session": "***"}'
    )


def _infos(records):
    return [r["message"] for r in records if r["level"].name == "INFO"]


def test_log_operator_start_line(log_records):
    log_operator_start("op_collect_links", {"item_selector": "li.商品", "api_key": "k", "n": None})
    assert _infos(log_records) == [
        '[op_collect_links] start params={"item_selector": "li.商品", "api_key": "***", "n": null}'
    ]


def test_log_operator_start_cuts_long_params(log_records):
    log_operator_start("op_x", {"selector": "a" * 1000})
    (line,) = _infos(log_records)
    prefix = "[op_x] start params="
    assert line.startswith(prefix + '{"selector": "aaa')
    assert line.endswith("...") and len(line) == len(prefix) + 500 + 3


def test_log_operator_start_never_raises(log_records):
    circular: dict = {"a": 1}
    circular["self"] = circular

    class Odd:
        def __str__(self) -> str:
            return "<odd>"

    log_operator_start("op_a", circular)
    log_operator_start("op_b", {"obj": Odd(), "raw": b"\x00"})
    log_operator_start("op_c", "not a map")
    lines = _infos(log_records)
    assert len(lines) == 3
    assert lines[0].startswith("[op_a] start params=")
    assert lines[1] == '[op_b] start params={"obj": "<odd>", "raw": "b\'\\\\x00\'"}'
    assert lines[2] == '[op_c] start params="not a map"'


# --- parse_require_substring --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected_list"),
    [
        pytest.param(None, [], id="none"),
        pytest.param("", [], id="empty"),
        pytest.param("/item/| /sku/ || ", ["/item/", "/sku/"], id="pieces-trimmed"),
        pytest.param("detail", ["detail"], id="single"),
        pytest.param(["/a", "/b"], ["/a", "/b"], id="list"),
        pytest.param(("/a",), ["/a"], id="tuple"),
    ],
)
def test_parse_require_substring_lists(value, expected_list):
    assert parse_require_substring(value) == (expected_list, None)


def test_parse_require_substring_regex():
    req_list, pattern = parse_require_substring(r"regex:/p/\d+$")
    assert req_list == []
    assert pattern.search("https://x.com/p/12") and not pattern.search("https://x.com/p/12/reviews")


@pytest.mark.parametrize(
    ("value", "error"),
    [
        pytest.param("regex:(unclosed", ValueError, id="bad-regex"),
        pytest.param("regex:" + "a" * 501, ValueError, id="regex-too-long"),
        pytest.param(5, TypeError, id="number"),
        pytest.param({"a": 1}, TypeError, id="map"),
        pytest.param(["/a", 3], TypeError, id="list-with-non-text"),
    ],
)
def test_parse_require_substring_refuses(value, error):
    with pytest.raises(error):
        parse_require_substring(value)


# --- get_base_url_and_host ----------------------------------------------------------------------


class Page:
    def __init__(self, url) -> None:
        self.url = url

    def current_url(self):
        if isinstance(self.url, Exception):
            raise self.url
        return self.url


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        pytest.param(
            "https://Shop.Example.com:8443/list?p=2",
            ("https://Shop.Example.com:8443/list?p=2", "shop.example.com"),
            id="https",
        ),
        pytest.param("http://127.0.0.1:8000/", ("http://127.0.0.1:8000/", "127.0.0.1"), id="ip"),
        pytest.param("about:blank", ("", ""), id="about-blank"),
        pytest.param("", ("", ""), id="empty"),
        pytest.param(None, ("", ""), id="none"),
        pytest.param("http://[::1", ("", ""), id="malformed"),
    ],
)
def test_get_base_url_and_host(url, expected):
    assert get_base_url_and_host(ExecContext(browser=Page(url))) == expected


def test_get_base_url_and_host_lets_browser_errors_out():
    with pytest.raises(RuntimeError):
        get_base_url_and_host(ExecContext(browser=Page(RuntimeError("not started"))))


# --- accept_url ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("url", "base_host", "same_host_only", "host_mode", "accepted"),
    [
        pytest.param("javascript:void(0)", "", False, None, False, id="javascript"),
        pytest.param("mailto:a@example.com", "", False, None, False, id="mailto"),
        pytest.param("data:text/html,hi", "", False, None, False, id="data"),
        pytest.param("file:///etc/hosts", "", False, None, False, id="file"),
        pytest.param(None, "", False, None, False, id="not-text"),
        pytest.param("https://other.org/x", "www.shop.com", False, "exact", True, id="host-test-off"),
        pytest.param("https://other.org/x", "", True, "exact", True, id="no-base-host"),
        pytest.param("https://shop.com/x", "www.shop.com", True, "exact", False, id="exact-apex"),
        pytest.param("https://WWW.shop.com/x", "www.shop.com", True, "exact", True, id="exact-case"),
        pytest.param("https://m.shop.com/x", "www.shop.com", True, "registrable", True, id="reg-sibling"),
        pytest.param("https://shop.com.evil.org/", "shop.com", True, "registrable", False, id="lookalike"),
        pytest.param("https://a.shop.co.uk/", "b.shop.co.uk", True, "registrable", True, id="reg-co-uk"),
        pytest.param("https://shop.co.uk/", "other.co.uk", True, "registrable", False, id="reg-co-uk-other"),
        pytest.param("https://item.jd.com.cn/", "www.jd.com.cn", True, None, True, id="none-is-registrable"),
        pytest.param("https://m.shop.com/", "www.shop.com", True, "fuzzy", True, id="unknown-is-registrable"),
        pytest.param("http://20.0.0.1/", "10.0.0.1", True, "registrable", False, id="ip-exact-only"),
        pytest.param("http://10.0.0.1:81/", "10.0.0.1", True, "registrable", True, id="ip-same"),
        pytest.param("https://a.shop.com/", "shop.com", True, "prefix", True, id="prefix-subdomain"),
        pytest.param("https://shop.com/", "www.shop.com", True, "prefix", False, id="prefix-parent"),
        pytest.param("https://badshop.com/", "shop.com", True, "prefix", False, id="prefix-not-label"),
    ],
)
def test_accept_url_scheme_and_host(url, base_host, same_host_only, host_mode, accepted):
    assert accept_url(url, base_host, same_host_only, host_mode, [], None) is accepted


@pytest.mark.parametrize(
    ("req_list", "req_regex", "accepted"),
    [
        pytest.param(["/item/", "/sku/"], None, True, id="one-substring-found"),
        pytest.param(["/cart/"], None, False, id="no-substring-found"),
        pytest.param([], re.compile(r"/item/\d+"), True, id="pattern-found"),
        pytest.param([], r"/item/\d+\.html", True, id="pattern-text"),
        pytest.param([], r"^/item", False, id="pattern-not-found"),
        pytest.param(["/item/"], re.compile("reviews"), False, id="both-needed"),
    ],
)
def test_accept_url_requirements(req_list, req_regex, accepted):
    url = "https://www.example.com/item/123.html"
    assert accept_url(url, "www.example.com", True, "registrable", req_list, req_regex) is accepted
