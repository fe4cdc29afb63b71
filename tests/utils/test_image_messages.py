"""PNG data URLs in chat messages, against the local image server."""

from __future__ import annotations

import base64
import copy
import io
from collections import OrderedDict

import pytest
from PIL import Image

from support.images import samples
from tarnwick.utils import image

PREFIX = "data:image/png;base64,"
WARNING = "[image-sanitize] 跳过不可识别图片: "


class Recorder:
    def __init__(self) -> None:
        self.warnings: list[str] = []

    def warning(self, text: str) -> None:
        self.warnings.append(text)


def png_of(data_url: str) -> Image.Image:
    assert data_url.startswith(PREFIX)
    im = Image.open(io.BytesIO(base64.b64decode(data_url[len(PREFIX) :], validate=True)))
    assert im.format == "PNG"
    return im


@pytest.mark.parametrize(
    ("path", "body", "size"),
    [
        ("/3000x2000.png", None, (2048, 1365)),
        ("/photo.jpg", None, (64, 48)),
        ("/icon.svg", None, (2048, 2048)),
        ("/drawing", "icon.svg", (2048, 2048)),
        ("/bom-drawing", "bom.svg", (2048, 2048)),
        ("/late.svg", None, (2048, 2048)),
    ],
    ids=[
        "large-png",
        "jpeg",
        "svg-by-name",
        "svg-by-content",
        "svg-after-bom-and-declaration",
        "late-svg-by-name",
    ],
)
def test_maybe_convert_gives_bounded_png(
    image_server, path: str, body: str | None, size: tuple[int, int]
) -> None:
    if body is not None:
        image_server.add(path, (200, {"Content-Type": "application/octet-stream"}, samples()[body]))
    im = png_of(image._maybe_convert_to_data_url(image_server.url(path)))
    assert (im.mode, im.size) == ("RGB", size)


@pytest.mark.parametrize(
    ("path", "route"),
    [
        ("/missing.png", None),
        ("/empty.png", None),
        ("/page.html", None),
        ("/late-drawing", (200, {}, samples()["late.svg"])),  # "<svg" after 64 bytes and no .svg name
        ("/jpeg.svg", (200, {"Content-Type": "image/svg+xml"}, samples()["photo.jpg"])),
        ("/10000x2.png", None),
    ],
    ids=["404", "empty", "html", "svg-too-late-for-content-test", "jpeg-named-svg", "short-side-zero"],
)
def test_maybe_convert_failures_are_none(image_server, path: str, route) -> None:
    if route is not None:
        image_server.add(path, route)
    assert image._maybe_convert_to_data_url(image_server.url(path)) is None


def test_normalize_messages(image_server) -> None:
    good = image_server.url("/3000x2000.png")
    bad = [image_server.url(p) for p in ("/missing.png", "/empty.png", "/page.html")]
    upper = image_server.url("/100x50.png").replace("http://", "HTTP://")
    text_part = {"type": "text", "text": "describe"}
    data_part = {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA", "detail": "low"}}
    path_part = {"type": "image_url", "image_url": {"url": "/tmp/photo.png", "detail": "high"}}
    upper_part = {"type": "image_url", "image_url": {"url": upper}}
    no_url_part = {"type": "image_url"}
    odd_part = "not a map"
    messages = [
        {"role": "system", "content": "be brief"},
        {"role": "user"},
        {"role": "user", "content": None},
        {"role": "user", "content": [text_part]},
        OrderedDict(
            role="user",
            content=[
                text_part,
                {"type": "image_url", "image_url": {"url": good, "detail": "high"}},
                data_part,
                *({"type": "image_url", "image_url": {"url": u}} for u in bad),
                path_part,
                upper_part,
                no_url_part,
                odd_part,
            ],
            name="shopper",
        ),
        {"role": "user", "content": [{"type": "image_url", "image_url": {"url": bad[0]}}]},
    ]
    before = copy.deepcopy(messages)
    logger = Recorder()

    result = image._normalize_images_in_messages(messages, logger=logger)

    assert messages == before
    assert [m is r for m, r in zip(messages, result, strict=True)] == [True, True, True, False, False, False]
    assert result[3] == messages[3] and result[3]["content"][0] is text_part
    rewritten = result[4]
    assert type(rewritten) is dict and list(rewritten) == ["role", "content", "name"]
    parts = rewritten["content"]
    assert parts[0] is text_part
    assert parts[1]["type"] == "image_url" and list(parts[1]["image_url"]) == ["url"]  # detail dropped
    im = png_of(parts[1]["image_url"]["url"])
    assert (im.mode, im.size) == ("RGB", (2048, 1365))
    assert parts[2:] == [data_part, path_part, upper_part, no_url_part, odd_part]
    assert all(
        a is b
        for a, b in zip(parts[2:], [data_part, path_part, upper_part, no_url_part, odd_part], strict=True)
    )
    assert result[5]["content"] == []
    assert logger.warnings == [WARNING + u for u in [*bad, bad[0]]]
    assert image_server.hits("/100x50.png") == []  # an upper-case scheme is not a remote image


@pytest.mark.parametrize("logger", [None, 0, ""], ids=["none", "zero", "empty-text"])
def test_failing_images_drop_silently_without_logger(image_server, logger) -> None:
    messages = [
        {"role": "user", "content": [{"type": "image_url", "image_url": {"url": image_server.url("/x")}}]}
    ]
    assert image._normalize_images_in_messages(messages, logger)[0]["content"] == []


def test_warning_masks_a_password_in_the_url(image_server) -> None:
    url = f"http://shop:secret@127.0.0.1:{image_server.port}/missing.png"
    logger = Recorder()
    image._normalize_images_in_messages(
        [{"content": [{"type": "image_url", "image_url": {"url": url}}]}], logger
    )
    assert logger.warnings == [WARNING + f"http://shop:***@127.0.0.1:{image_server.port}/missing.png"]


def test_same_url_twice_is_fetched_twice(image_server) -> None:
    part = {"type": "image_url", "image_url": {"url": image_server.url("/100x50.png")}}
    (message,) = image._normalize_images_in_messages([{"role": "user", "content": [part, part]}])
    assert len(image_server.hits("/100x50.png")) == 2
    assert message["content"][0] == message["content"][1]
    assert message["content"][0] is not message["content"][1]


@pytest.mark.parametrize(
    ("messages", "message"),
    [
        (({"role": "user", "content": "hi"},), "messages must be a list, not tuple"),
        (None, "messages must be a list, not NoneType"),
        (["hello"], "each message must be a map, not str"),
        (
            [{"content": [{"type": "image_url", "image_url": "http://x/a.png"}]}],
            "an image part's image_url must be a map, not str",
        ),
        (
            [{"content": [{"type": "image_url", "image_url": None}]}],
            "an image part's image_url must be a map, not NoneType",
        ),
    ],
    ids=["tuple", "none", "text-message", "text-image-url", "null-image-url"],
)
def test_bad_messages_fail_before_any_fetch(image_server, messages, message: str) -> None:
    good = {
        "role": "user",
        "content": [{"type": "image_url", "image_url": {"url": image_server.url("/100x50.png")}}],
    }
    if isinstance(messages, list):
        messages = [good, *messages]
    with pytest.raises(TypeError, match=f"^{message}$"):
        image._normalize_images_in_messages(messages, Recorder())
    assert image_server.requests == []


def test_maybe_convert_refuses_non_text() -> None:
    with pytest.raises(TypeError, match=r"^url must be str, not NoneType$"):
        image._maybe_convert_to_data_url(None)
