"""Which cookie records a login profile brings."""

import pytest

from tarnwick.browser.cookies import CookieVault
from tarnwick.types import LoginProfile


def test_cookie_jar_returns_the_profiles_own_list():
    cookies = [{"name": "a", "value": "1"}, {"name": "b", "value": "2"}]
    profile = LoginProfile(kind="cookie_jar", cookies=cookies)
    got = CookieVault().resolve(profile)
    assert got is cookies
    got.append({"name": "c", "value": "3"})
    assert len(profile.cookies) == 3


@pytest.mark.parametrize(
    ("kind", "cookies"),
    [
        ("cookie_jar", []),
        ("cookie_jar", None),
        ("chrome_profile", [{"name": "a", "value": "1"}]),
        ("cloud_profile", [{"name": "a", "value": "1"}]),
        ("Cookie_Jar", [{"name": "a", "value": "1"}]),
    ],
    ids=["empty-jar", "no-cookies", "chrome-profile", "cloud-profile", "other-case"],
)
def test_no_cookies(kind, cookies):
    profile = LoginProfile(kind=kind, cookies=cookies)
    got = CookieVault().resolve(profile)
    assert got == [] and got is not profile.cookies


class _KindOnly:
    kind = "cookie_jar"


class _OtherKind:
    kind = "chrome_profile"


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda v: v.resolve(LoginProfile(cookies={"sid": "x"})), TypeError, "list"),
        (lambda v: v.resolve(LoginProfile(cookies=("a",))), TypeError, "list"),
        (lambda v: v.resolve(None), AttributeError, "kind"),
        (lambda v: v.resolve(object()), AttributeError, "kind"),
        (lambda v: v.resolve(_KindOnly()), AttributeError, "cookies"),
        (lambda v: v.resolve(), TypeError, None),
        (lambda v: CookieVault(1), TypeError, None),
    ],
    ids=[
        "map-cookies",
        "tuple-cookies",
        "none-source",
        "no-kind",
        "jar-without-cookies",
        "no-argument",
        "constructor-argument",
    ],
)
def test_refusals(call, error, text):
    with pytest.raises(error, match=text):
        call(CookieVault())


def test_other_kinds_never_read_cookies():
    assert CookieVault().resolve(_OtherKind()) == []
