"""The site list extractors of JD, Taobao, Xiaohongshu, Amazon and Douyin: their card scripts on the fixture
shops in real Chromium, and the frame around them with a stand-in adapter."""

from __future__ import annotations

import pytest

from support.quillet import Recording, StandInBrowser, lines
from tarnwick.actions.base import ExecContext
from tarnwick.crawler.strategies import quillet

JD_KEYS = ["index", "platform", "sku", "title", "cover", "link", "shop", "price", "sales", "desc", "jd_tags"]
TB_KEYS = [
    "index",
    "platform",
    "title",
    "cover",
    "link",
    "shop",
    "price",
    "sales",
    "desc",
    "item_id",
    "location",
]
XHS_KEYS = ["index", "platform", "note_id", "title", "cover", "link", "author", "likes"]
AMAZON_KEYS = [
    "asin",
    "title",
    "link",
    "cover",
    "price",
    "rating",
    "rating_count",
    "badge",
    "delivery",
    "coupon",
    "is_prime",
]
JYSK_KEYS = ["index", "platform", "sku", "series", "title", "cover", "link", "price", "discount", "stickers"]
LUTZ_KEYS = ["index", "platform", "product_id", "brand", "title", "cover", "link", "price"]
VENTURE_KEYS = ["index", "platform", "brand", "title", "cover", "link"]
VIG_KEYS = ["index", "platform", "item_id", "title", "cover", "link", "price"]
DY_KEYS = ["title", "author", "likes", "cover", "publish_time", "duration", "content_type", "link", "rawText"]


def record(keys, *values):
    return dict(zip(keys, values, strict=True))


def expected_pages(o):
    """The records of each fixture page, `o` being the fixture server's origin."""
    cover = o + "/quillet/cover.svg?id="
    jd_item = o + "/quillet/jd/item.html?sku="
    tb_item = o + "/quillet/tb/item.html?id="
    xhs = "64f1a2b3c4d5e6f7a8b9c0d"
    jysk = o + "/quillet/jysk/p/"
    lutz = o + "/quillet/xxxlutz/p/"
    vig = o + "/quillet/vig/p/VG"
    return {
        "jysk": [
            record(
                JYSK_KEYS,
                0,
                "jysk",
                "3600101",
                "VEDDE",
                "VEDDE Sofa 3-Sitzer",
                cover + "jysk3600101",
                jysk + "3600101",
                "299,00 €",
                "-30%",
                ["-30%", "Neu", "Online"],
            ),
            # the sku of the teaser wrapper, not of the card inside it; a cover shared with the first card
            record(
                JYSK_KEYS,
                1,
                "jysk",
                "3600102",
                "",
                "Sessel grau",
                cover + "jysk3600101",
                jysk + "3600102",
                "299,00 €",
                "",
                [],
            ),
            # a series without a name: the series and one blank
            record(
                JYSK_KEYS,
                2,
                "jysk",
                "3600103",
                "BØRKOP",
                "BØRKOP ",
                cover + "jysk3600103",
                jysk + "3600103",
                "299,00 €",
                "",
                [],
            ),
            # the first image is a data: image; the later real one is not tried
            record(JYSK_KEYS, 3, "jysk", "3600104", "", "Hocker", "", jysk + "3600104", "299,00 €", "", []),
        ],
        "xxxlutz": [
            # the first anchor carries no product id; the link is that first anchor's
            record(
                LUTZ_KEYS,
                0,
                "xxxlutz",
                "",
                "Novel",
                "Ecksofa Lisa",
                cover + "lutzA100",
                lutz + "A100?from=image",
                "€ 499,-",
            ),
            record(
                LUTZ_KEYS,
                1,
                "xxxlutz",
                "A101",
                "Novel",
                "Sessel Tom",
                cover + "lutzA101",
                lutz + "A101",
                "€ 499,-",
            ),
            record(
                LUTZ_KEYS,
                2,
                "xxxlutz",
                "A102",
                "Novel",
                "Hocker Ben",
                cover + "lutzA101",
                lutz + "A102",
                "€ 499,-",
            ),
        ],
        "vig": [
            record(
                VIG_KEYS,
                0,
                "vig" + "furniture",
                "501",
                "Modern Sofa",
                cover + "vig501",
                vig + "501.html",
                "1299.00",
            ),
            # empty data attributes: the id from the extended name, the price from the price box
            record(
                VIG_KEYS,
                1,
                "vigfurniture",
                "VG502",
                "Leather Chair",
                cover + "vig502",
                vig + "502.html",
                "$1,099.00",
            ),
            record(
                VIG_KEYS, 2, "vigfurniture", "503", "Ottoman", cover + "vig501", vig + "503.html", "1299.00"
            ),
        ],
        "venture": [
            # the heading's whole text, inner elements included
            record(
                VENTURE_KEYS,
                0,
                "venturedesign",
                "Venture Design",
                "Sofa Bolero grau",
                cover + "vd11",
                o + "/quillet/venture/p/11",
            ),
            record(
                VENTURE_KEYS,
                1,
                "venturedesign",
                "Venture Design",
                "Sessel Bolero",
                cover + "vd11",
                o + "/quillet/venture/p/12",
            ),
        ],
        "jd": [
            record(
                JD_KEYS,
                0,
                "jd",
                "1001",
                "护眼台灯 学生 宿舍",
                cover + "jd1001",
                jd_item + "1001",
                "京东自营旗舰店",
                "¥1001.00",
                "已售5000+",
                "国AA级照度 无频闪",
                ["京东物流 自营", "京东物流", "自营"],
            ),
            # the first image under every cover selector is a data: image; a later real one is not looked at
            record(JD_KEYS, 1, "jd", "1002", "LED 夹子灯", "", jd_item + "1002", "", "¥1002.00", "", "", []),
            record(
                JD_KEYS,
                3,
                "jd",
                "1004",
                "落地灯 北欧",
                cover + "jd1004",
                jd_item + "1004",
                "",
                "¥1004.00",
                "",
                "",
                [],
            ),
        ],
        "tb": [
            record(
                TB_KEYS,
                0,
                "taobao",
                "北欧 落地灯",
                cover + "tb7001",
                tb_item + "7001",
                "灯具旗舰店",
                "12.90",
                "1000+人付款",
                "",
                "7001",
                "浙江 杭州",
            ),
            # the fraction shown with its point: one point in the price
            record(
                TB_KEYS,
                1,
                "taobao",
                "简约 台灯",
                cover + "tb7002",
                tb_item + "7002",
                "",
                "12.90",
                "",
                "",
                "7002",
                "",
            ),
            record(
                TB_KEYS, 2, "taobao", "吸顶灯", cover + "tb7003", tb_item + "7003", "", "12", "", "", None, ""
            ),
            record(
                TB_KEYS,
                4,
                "taobao",
                "壁灯",
                cover + "tb7005",
                tb_item + "7005",
                "",
                "¥88",
                "",
                "",
                "7005",
                "",
            ),
        ],
        "tb/fallback.html": [
            record(
                TB_KEYS,
                0,
                "taobao",
                "老款 台灯",
                cover + "tb6001",
                tb_item + "6001",
                "小店",
                "¥35.00",
                "200人付款",
                "简介文字",
                None,
                "",
            ),
            # "img" takes the first image as it is; only the last resort skips placeholders
            record(
                TB_KEYS,
                1,
                "taobao",
                "",
                o + "/quillet/placeholder.svg",
                tb_item + "6002",
                "",
                "",
                "",
                "",
                None,
                "",
            ),
        ],
        "xhs": [
            record(
                XHS_KEYS,
                0,
                "xhs",
                xhs + "1",
                "宿舍台灯推荐",
                cover + "xhs" + xhs + "1",
                o + "/explore/" + xhs + "1",
                "用户" + xhs + "1",
                "1.2万",
            ),
            record(
                XHS_KEYS,
                1,
                "xhs",
                xhs + "2",
                "占位封面的笔记",
                "",
                o + "/explore/" + xhs + "2",
                "用户" + xhs + "2",
                "1.2万",
            ),
            record(
                XHS_KEYS, 3, "xhs", "", "作者主页", cover + "xhs", o + "/user/profile/5f00aa", "用户", "1.2万"
            ),
        ],
        "xhs/anchors.html": [
            record(
                XHS_KEYS,
                0,
                "xhs",
                "6500aa01bb",
                "只有封面链接",
                cover + "xhsA",
                o + "/explore/6500aa01bb",
                "",
                "",
            ),
            record(XHS_KEYS, 1, "xhs", "6500aa02bb", "", cover + "xhsB", o + "/explore/6500aa02bb", "", ""),
        ],
        "amazon": [
            record(
                AMAZON_KEYS,
                "B0A1",
                "Brass desk lamp",
                o + "/dp/B0A1?ref=sr_1",
                "/quillet/cover.svg?id=B0A1",
                "$19.99",
                "4.5 out of 5 stars",
                "1,234",
                "Best Seller",
                "FREE delivery Tue, Jan 6",
                "Save 10%",
                True,
            ),
            # an address urljoin cannot read stays as the page wrote it; the empty preferred price decides
            record(
                AMAZON_KEYS,
                "B0A2",
                "Clip lamp",
                "http://[x",
                "/quillet/cover.svg?id=B0A2",
                "",
                "4.5 out of 5 stars",
                "1,234",
                "",
                "",
                "",
                False,
            ),
            record(
                AMAZON_KEYS,
                "B0A4",
                "Floor lamp",
                "https://www.amazon.example/dp/B0A4",
                "/quillet/cover.svg?id=B0A4",
                "$19.99",
                "4.5 out of 5 stars",
                "1,234",
                "",
                "",
                "",
                True,
            ),
        ],
        "dy": [
            record(
                DY_KEYS,
                "台灯开箱",
                "灯具测评",
                "1.2万",
                cover + "dy7301",
                "3天前",
                "00:15",
                "视频",
                o + "/video/7301",
                "00:15 台灯开箱 灯具测评 1.2万 3天前",
            ),
            # a background-image cover is read as the style holds it
            record(
                DY_KEYS,
                "卧室灯光布置",
                "家居控",
                "865",
                "/quillet/cover.svg?id=dy7302",
                "1周前",
                "",
                "图文",
                o + "/note/7302",
                "图文 卧室灯光布置 家居控 865 1周前",
            ),
            # the empty first title selector decides over the second
            record(DY_KEYS, "", "", "", cover + "dy7304", "", "", "", o + "/video/7304", "备用标题"),
            record(
                DY_KEYS,
                "灯光教程",
                "摄影师",
                "",
                cover + "dy7305",
                "",
                "",
                "",
                "https://www.douyin.example/video/7305",
                "灯光教程 摄影师",
            ),
        ],
    }


EXTRACTORS = {
    "jysk": quillet.extract_jysk_list_items,
    "xxxlutz": quillet.extract_xxxlutz_list_items,
    "vig": quillet.extract_vig_list_items,
    "venture": quillet.extract_venture_list_items,
    "jd": quillet.extract_jd_list_items,
    "tb": quillet.extract_tb_list_items,
    "tb/fallback.html": quillet.extract_tb_list_items,
    "xhs": quillet.extract_xhs_list_items,
    "xhs/anchors.html": quillet.extract_xhs_list_items,
    "amazon": quillet.extract_amazon_list_items,
    "dy": quillet.extract_dy_list_items,
}
LABELS = {
    quillet.extract_jysk_list_items: "JYSK",
    quillet.extract_xxxlutz_list_items: "XXXLutz",
    quillet.extract_vig_list_items: "VigFurniture",
    quillet.extract_venture_list_items: "VentureDesign",
    quillet.extract_jd_list_items: "JD",
    quillet.extract_tb_list_items: "TB",
    quillet.extract_xhs_list_items: "XHS",
    quillet.extract_amazon_list_items: "Amazon",
    quillet.extract_dy_list_items: "DY",
}
DEFAULTS = {
    quillet.extract_jd_list_items: (50, "jd_list_items"),
    quillet.extract_tb_list_items: (50, "tb_list_items"),
    quillet.extract_xhs_list_items: (50, "xhs_list_items"),
    quillet.extract_jysk_list_items: (50, "jysk_list_items"),
    quillet.extract_xxxlutz_list_items: (50, "xxxlutz_list_items"),
    quillet.extract_venture_list_items: (200, "venture_list_items"),
    quillet.extract_vig_list_items: (100, "vig_list_items"),
    quillet.extract_amazon_list_items: (60, "amazon_list_items"),
    quillet.extract_dy_list_items: (50, "dy_list_items"),
}
ALL = list(DEFAULTS)
IDS = ["jd", "tb", "xhs", "jysk", "xxxlutz", "venture", "vig", "amazon", "dy"]


@pytest.fixture
def on_page(dorvane, site_server):
    """Opens a fixture page and gives an execution context over the adapter, counting its calls."""

    def open_page(page):
        dorvane.goto(site_server.url("/quillet/" + (page if "." in page else page + "/")))
        return ExecContext(browser=Recording(dorvane), fetcher=None)

    return open_page


@pytest.mark.parametrize("page", list(EXTRACTORS))
def test_card_scripts_read_whole_records(on_page, site_server, log_records, page):
    extract = EXTRACTORS[page]
    ctx = on_page(page)
    ctx.scratchpad["my_key"] = ["an older list"]

    items = extract(ctx, save_as="my_key")

    expected = expected_pages(site_server.origin)[page]
    assert [list(r.items()) for r in items] == [list(r.items()) for r in expected]  # key order too
    assert ctx.scratchpad["my_key"] is items
    name = extract.__name__
    default_limit = DEFAULTS[extract][0]
    assert lines(log_records) == [
        ("INFO", f"[{name}] Extracting up to {default_limit} {LABELS[extract]} items..."),
        ("INFO", f"[{name}] extracted={len(expected)}"),
    ]
    # one page script per card script; Amazon and Douyin also ask for the page address
    two_calls = extract in (quillet.extract_amazon_list_items, quillet.extract_dy_list_items)
    assert (len(ctx.browser.scripts), ctx.browser.snapshots) == ((1, 1) if two_calls else (1, 0))


@pytest.mark.parametrize(
    ("page", "limit", "shown", "taken"),
    [
        pytest.param("jd", 0, 0, 0, id="jd-zero"),
        pytest.param("jd", 2.9, 2, 2, id="jd-two-cards-examined"),
        pytest.param("jd", 12.7, 12, 3, id="jd-fraction"),
        pytest.param("xhs", 3, 3, 2, id="xhs-skipped-card-counts"),
        pytest.param("venture", 3, 3, 2, id="venture-skipped-article-counts"),
        pytest.param("jysk", 1.5, 1, 1, id="jysk-fraction"),
        # Amazon and Douyin test their limit after the append: 0 still gives the first record
        pytest.param("amazon", 0, 0, 1, id="amazon-zero"),
        pytest.param("dy", 2, 2, 2, id="dy-two"),
        pytest.param("dy", -1, -1, 1, id="dy-negative"),
    ],
)
def test_item_limit_bounds_the_cards(on_page, site_server, log_records, page, limit, shown, taken):
    extract = EXTRACTORS[page]
    ctx = on_page(page)
    items = extract(ctx, item_limit=limit)
    assert items == expected_pages(site_server.origin)[page][:taken]
    assert f"MAX_ITEMS = {shown};" in ctx.browser.scripts[0] or f"MAX = {shown};" in ctx.browser.scripts[0]
    assert lines(log_records)[0][1].startswith(f"[{extract.__name__}] Extracting up to {shown} ")
    assert ctx.scratchpad[DEFAULTS[extract][1]] is items


def test_lists_that_grow_on_scroll_are_read_as_they_stand(on_page, dorvane):
    ctx = on_page("jd")
    assert [r["sku"] for r in quillet.extract_jd_list_items(ctx)] == ["1001", "1002", "1004"]
    dorvane.eval_js("window.scrollTo(0, document.documentElement.scrollHeight)")
    dorvane.wait_for_selector('[data-sku="1006"]', 3000)
    assert [r["sku"] for r in quillet.extract_jd_list_items(ctx)] == ["1001", "1002", "1004", "1005", "1006"]


# --- the frame, with a stand-in adapter ---------------------------------------------------------------------

MAP = {"title": "Lamp", "link": "/p/1", "cover": "c.jpg", "extra": 1}


@pytest.mark.parametrize(
    ("extract", "answer", "expected", "logged"),
    [
        *[
            pytest.param(f, RuntimeError("eval_js 失败: page gone"), [], "error", id=f"{i}-raises")
            for f, i in zip(ALL, IDS, strict=True)
        ],
        *[pytest.param(f, None, [], None, id=f"{i}-nothing") for f, i in zip(ALL, IDS, strict=True)],
        *[
            pytest.param(f, {"items": [MAP]}, [], None, id=f"{i}-map")
            for f, i in zip(ALL[:-1], IDS[:-1], strict=True)
        ],
        *[
            pytest.param(f, "[1, 2]", [], None, id=f"{i}-text")
            for f, i in zip(ALL[:-1], IDS[:-1], strict=True)
        ],
        pytest.param(
            quillet.extract_jd_list_items, [1, "two", None], [1, "two", None], None, id="jd-list-untouched"
        ),
        pytest.param(
            quillet.extract_amazon_list_items,
            [MAP, "not a map", {"asin": " B1 ", "title": None}],
            [
                record(
                    AMAZON_KEYS, "", "Lamp", "http://shop.test/p/1", "c.jpg", "", "", "", "", "", "", False
                ),
                record(AMAZON_KEYS, " B1 ", None, "", "", "", "", "", "", "", "", False),
            ],
            None,
            id="amazon-rebuilt",
        ),
        # Douyin wraps what is not a list: a map still gives its record, anything else nothing
        pytest.param(
            quillet.extract_dy_list_items,
            {"title": "Lamp", "link": "/v/1", "likes": 0},
            [record(DY_KEYS, "Lamp", "", "", "", "", "", "", "http://shop.test/v/1", "")],
            "warning",
            id="dy-map-wrapped",
        ),
        pytest.param(quillet.extract_dy_list_items, "[1, 2]", [], "warning", id="dy-text-wrapped"),
        pytest.param(
            quillet.extract_dy_list_items,
            [{"link": 7, "title": "t"}, {"link": "http://[x", "cover": "c"}],
            [
                record(DY_KEYS, "t", "", "", "", "", "", "", "", ""),
                record(DY_KEYS, "", "", "", "c", "", "", "", "http://[x", ""),
            ],
            None,
            id="dy-links-kept",
        ),
    ],
)
def test_frame_turns_every_answer_into_a_list(log_records, extract, answer, expected, logged):
    browser = StandInBrowser(answer)
    ctx = ExecContext(browser=browser, fetcher=None)
    ctx.scratchpad["key"] = ["older"]

    items = extract(ctx, item_limit=5, save_as="key")

    assert items == expected and [list(r) for r in items if isinstance(r, dict)] == [
        list(r) for r in expected if isinstance(r, dict)
    ]
    assert ctx.scratchpad["key"] is items
    name = extract.__name__
    shown = lines(log_records)
    assert shown[0] == ("INFO", f"[{name}] Extracting up to 5 {LABELS[extract]} items...")
    assert shown[-1] == ("INFO", f"[{name}] extracted={len(expected)}")
    middle = shown[1:-1]
    if logged == "error":
        assert middle == [("ERROR", f"[{name}] JS exec failed: eval_js 失败: page gone")]
    elif logged == "warning":
        assert middle == [("WARNING", f"[{name}] JS returned non-list, wrapping to list")]
    else:
        assert middle == []
    assert len(browser.scripts) == 1


def test_frame_catches_a_context_without_browser(log_records):
    class Bare:
        def __init__(self):
            self.scratchpad = {}

    ctx = Bare()
    assert quillet.extract_xhs_list_items(ctx, save_as="k") == []
    assert ctx.scratchpad["k"] == []
    assert lines(log_records, "ERROR")[0][1].startswith("[extract_xhs_list_items] JS exec failed: ")


def test_page_address_failures(log_records):
    # Amazon keeps the script's links and says nothing
    browser = StandInBrowser([{"asin": "B1", "link": "/dp/B1"}], url=RuntimeError("no page"))
    ctx = ExecContext(browser=browser, fetcher=None)
    assert [r["link"] for r in quillet.extract_amazon_list_items(ctx)] == ["/dp/B1"]
    assert browser.snapshots == [{"html": False, "dom": False, "screenshot": False}]
    assert [level for level, _ in lines(log_records)] == ["INFO", "INFO"]

    # Douyin lets the failure through before anything is stored
    browser = StandInBrowser([{"title": "t", "link": "/v/1"}], url=RuntimeError("no page"))
    ctx = ExecContext(browser=browser, fetcher=None)
    with pytest.raises(RuntimeError, match="no page"):
        quillet.extract_dy_list_items(ctx)
    assert "dy_list_items" not in ctx.scratchpad

    # an empty address leaves relative links as they are
    browser = StandInBrowser([{"asin": "B1", "link": "/dp/B1"}], url="")
    assert quillet.extract_amazon_list_items(ExecContext(browser=browser))[0]["link"] == "/dp/B1"


@pytest.mark.parametrize("extract", ALL, ids=IDS)
@pytest.mark.parametrize(
    ("kwargs", "named"),
    [
        ({"item_limit": "50"}, "item_limit"),
        ({"item_limit": None}, "item_limit"),
        ({"save_as": 5}, "save_as"),
        ({"save_as": None}, "save_as"),
    ],
    ids=["limit-text", "limit-none", "key-number", "key-none"],
)
def test_bad_arguments_touch_nothing(log_records, extract, kwargs, named):
    browser = StandInBrowser([])
    ctx = ExecContext(browser=browser, fetcher=None)
    with pytest.raises(TypeError, match=named):
        extract(ctx, **kwargs)
    assert log_records == [] and browser.scripts == [] and ctx.scratchpad == {}
