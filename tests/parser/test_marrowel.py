"""The structured-data parser against the scripted chat server: the prompt, every kind of reply, the
calls it must not make, projection and de-duplication, and the structured-data test."""

from __future__ import annotations

import json

import pytest

from support.chat import Reply, error_reply
from support.subproc import run_python
from tarnwick.parser.base import ParseOptions
from tarnwick.parser.marrowel import StructuredDataParser

from .conftest import sampling

HEAD = (
    "你是一个数据字段筛选专家。用户从列表页采集了一批结构化数据，现在需要根据他的需求筛选出最相关的字段。\n\n"
    "**用户需求**：\n"
)
TAIL = (
    "\n\n**任务**：\n请分析用户需求和数据样本，从可用字段列表中筛选出最相关的字段。\n\n**输出要求**：\n"
    "1. 只输出一个 JSON 数组，包含筛选后的字段名\n2. 保留与用户需求直接相关的字段\n"
    '3. 如果用户需求提到"全部"或"所有"，则保留所有字段\n4. 格式：["field1", "field2", ...]\n'
    "5. 不要添加任何解释，直接输出 JSON 数组\n\n**示例**：\n用户需求：商品名称、价格、店铺\n"
    '输出：["title", "price", "shop"]\n\n用户需求：视频标题、作者、点赞数\n'
    '输出：["title", "author", "likes"]\n\n现在请输出筛选后的字段列表（只输出 JSON 数组）：'
)


def expected_prompt(what: str, candidates: list[str], samples: list[dict]) -> str:
    dump = lambda v: json.dumps(v, indent=2, ensure_ascii=False)  # noqa: E731
    return (
        HEAD
        + what
        + "\n\n**可用字段列表**：\n"
        + dump(candidates)
        + "\n\n**数据样本**（前3条）：\n"
        + dump(samples)
        + TAIL
    )


RECORDS = [
    {"index": 0, "url": "http://shop/1", "title": "台灯", "price": "49", "shop": "Nordhus", "platform": "x"},
    {"index": 1, "url": "http://shop/2", "title": "Floor lamp", "price": "89"},
    {"index": 2, "title": "Sconce", "shop": "Nordhus", "rating": 4},
    {"index": 3, "title": "Pendant", "price": "120"},
]
CANDIDATES = ["price", "rating", "shop", "title"]


def messages(records):
    return [r["message"] for r in records]


def warnings(records):
    return [r["message"] for r in records if r["level"].name == "WARNING"]


def test_prompt_settings_and_selection(chat, log_records):
    chat.reply_text('["title", "price", "title"]')
    out = StructuredDataParser().parse(RECORDS, what="商品名称和价格", schema=object(), extra=1)

    assert out == [
        {"title": "台灯", "price": "49"},
        {"title": "Floor lamp", "price": "89"},
        {"title": "Sconce"},
        {"title": "Pendant", "price": "120"},
    ]
    [request] = chat.requests
    samples = [
        {"price": "49", "shop": "Nordhus", "title": "台灯"},
        {"price": "89", "title": "Floor lamp"},
        {"rating": 4, "shop": "Nordhus", "title": "Sconce"},
    ]
    assert request.messages == [
        {"role": "user", "content": expected_prompt("商品名称和价格", CANDIDATES, samples)}
    ]
    assert request.model == "parser-model"
    assert sampling(request.body) == (0.0, 3000, 1.0, 0.0, 0.0)
    assert messages(log_records) == [
        "[StructuredDataParser] 开始解析结构化数据...",
        "[StructuredDataParser] 数据包含字段："
        "['index', 'platform', 'price', 'rating', 'shop', 'title', 'url']",
        "[StructuredDataParser] 调用 LLM 筛选字段...",
        '[StructuredDataParser] LLM 原始响应: ["title", "price", "title"]',
        "[StructuredDataParser] LLM 筛选结果：['title', 'price', 'title']",
        "[StructuredDataParser] 字段筛选完成：保留 3 个字段，4 条数据",
    ]
    assert [r["level"].name for r in log_records][3] == "DEBUG"


def test_prompt_is_bounded_by_three_samples_whatever_the_input_size(chat):
    many = [{"title": f"Lamp {i}", "price": str(i), "sku": f"S{i}"} for i in range(10_000)]
    chat.script('["sku"]', '["sku"]')
    parser = StructuredDataParser()
    out = parser.parse(many, what="编号")
    assert len(out) == 10_000 and out[9_999] == {"sku": "S9999"}
    parser.parse(many[:3], what="编号")
    big, small = chat.requests
    assert big.messages == small.messages


FULL = [
    {"price": "49", "rating": None, "shop": "Nordhus", "title": "台灯"},
    {"price": "89", "title": "Floor lamp"},
    {"rating": 4, "shop": "Nordhus", "title": "Sconce"},
    {"price": "120", "title": "Pendant"},
]
FAILED = "[StructuredDataParser] LLM 字段筛选失败: "
KEEP = "，保留所有候选字段"


@pytest.mark.parametrize(
    ("reply", "selected", "warning"),
    [
        pytest.param('```json\n["shop", "title"]\n```', ["shop", "title"], None, id="json-fence"),
        pytest.param('```\n["shop", "title"]\n```', ["shop", "title"], None, id="plain-fence"),
        pytest.param('  ["shop", "title"]  ', ["shop", "title"], None, id="bare-array"),
        pytest.param(
            'Sure:\n```json\n["shop"]\n```\nDone.',
            None,
            FAILED + "Expecting value: line 1 column 1 (char 0)" + KEEP,
            id="prose-around-fence",
        ),
        pytest.param(
            '{"fields": ["shop"]}',
            None,
            "[StructuredDataParser] LLM 返回格式错误，使用所有候选字段。返回值：{'fields': ['shop']}",
            id="object",
        ),
        pytest.param(
            '"shop"',
            None,
            "[StructuredDataParser] LLM 返回格式错误，使用所有候选字段。返回值：shop",
            id="scalar",
        ),
        pytest.param(
            '["nope", "URL", 3]',
            None,
            "[StructuredDataParser] LLM 未返回有效字段，使用所有候选字段",
            id="no-valid-name",
        ),
        pytest.param(
            "[shop, title", None, FAILED + "Expecting value: line 1 column 2 (char 1)" + KEEP, id="invalid"
        ),
        pytest.param("", None, "[StructuredDataParser] LLM 返回空响应。原始响应对象: ", id="empty"),
        pytest.param(" \n ", None, "[StructuredDataParser] LLM 返回空响应。原始响应对象: ", id="blank"),
        pytest.param("```json```", None, "[StructuredDataParser] 清理后响应为空", id="empty-fence"),
        pytest.param(
            Reply({"role": "assistant", "content": None}),
            None,
            "[StructuredDataParser] LLM 返回空响应。原始响应对象: ",
            id="null-content",
        ),
        pytest.param(
            error_reply(500, "model down", retry=False), None, FAILED + "Error code: 500", id="error-500"
        ),
    ],
)
def test_replies_and_their_fallbacks(chat, log_records, reply, selected, warning):
    chat.script(reply)
    records = [{k: v for k, v in r.items() if k not in ("index", "url", "platform")} for r in RECORDS]
    records[0]["rating"] = None
    out = StructuredDataParser().parse(records, what="店铺")
    keep = selected or CANDIDATES
    assert out == [{k: r[k] for k in keep if k in r} for r in FULL]
    assert len(chat.requests) == 1
    if warning is None:
        assert warnings(log_records) == []
    else:
        [text] = warnings(log_records)
        assert text.startswith(warning)
        assert text.endswith(KEEP) == warning.startswith(FAILED)
    debug = [r["message"] for r in log_records if r["level"].name == "DEBUG"]
    if isinstance(reply, Reply) and reply.message is not None:
        assert debug == ["[StructuredDataParser] LLM 原始响应: (空)"]


def test_reply_is_shown_cut_to_200_characters(chat, log_records):
    chat.reply_text('["title"]' + " " * 300)
    StructuredDataParser().parse(RECORDS, what="标题")
    [debug] = [r["message"] for r in log_records if r["level"].name == "DEBUG"]
    assert debug == "[StructuredDataParser] LLM 原始响应: " + ('["title"]' + " " * 300)[:200]


def test_no_model_configured_keeps_every_candidate_without_a_call(no_model, chat_server, log_records):
    out = StructuredDataParser().parse(RECORDS[:1], what="标题")
    assert out == [{"price": "49", "shop": "Nordhus", "title": "台灯"}]
    assert warnings(log_records) == [
        FAILED + "No chat model configured: set LLMConfig.model or TARNWICK_LLM_MODEL" + KEEP
    ]
    assert chat_server.requests == []


@pytest.mark.parametrize(
    ("records", "what", "result", "warned"),
    [
        pytest.param([], "标题", [], ["[StructuredDataParser] 输入数据为空"], id="empty-input"),
        pytest.param(
            [{".price": "1", "index": 0}, {".price": "1"}],
            None,
            [{".price": "1", "index": 0}, {".price": "1"}],
            ["[StructuredDataParser] 未提供 what 描述，返回原始数据"],
            id="no-what",
        ),
        pytest.param(
            [{"title": "a"}],
            "",
            [{"title": "a"}],
            ["[StructuredDataParser] 未提供 what 描述，返回原始数据"],
            id="empty-what",
        ),
        pytest.param(
            [{"url": "u", "html": "<p>", "index": 1, "platform": "jd"}],
            "标题",
            [{"url": "u", "html": "<p>", "index": 1, "platform": "jd"}],
            [
                "[StructuredDataParser] 没有候选字段可筛选",
                "[StructuredDataParser] 未筛选出任何字段，返回原始数据",
            ],
            id="no-candidates",
        ),
    ],
)
def test_no_model_call(chat, log_records, records, what, result, warned):
    parser = StructuredDataParser(ParseOptions(dedupe_on=".price"))
    assert parser.parse(iter(records), what=what) == result
    assert warnings(log_records) == warned
    assert chat.requests == []


def test_selector_keys_are_adapted_before_selection(chat, log_records):
    chat.reply_text('["价格", "标题"]')
    records = [
        {"index": 0, ".product-title": "Lamp", ".price": "€ 49", "img[src]": "a.png"},
        {"index": 1, ".product-title": "Lamp", ".price": "", "img[src]": "b.png"},
    ]
    out = StructuredDataParser(ParseOptions(dedupe_on="标题")).parse(records, what="价格和标题")
    assert out == [{"价格": "€ 49", "标题": "Lamp"}]
    assert json.loads(
        chat.requests[0].messages[0]["content"].split("**可用字段列表**：\n")[1].split("\n\n")[0]
    ) == [
        "价格",
        "图片链接",
        "标题",
    ]
    assert "[StructuredDataParser] 检测到 list_only 字段，应用适配器..." in messages(log_records)
    assert "[StructuredDataParser] 去重完成：2 -> 1 条" in messages(log_records)


@pytest.mark.parametrize(
    ("keys", "needs"),
    [
        ([".price"], True),
        (["."], False),
        (["a#b"], True),
        (["x>y"], True),
        (["span.a.b"], False),
        ([], False),
    ],
)
def test_adaptation_looks_at_the_first_record_only(keys, needs):
    parser = StructuredDataParser()
    assert parser._needs_field_adaptation([dict.fromkeys(keys, 1), {".price": 1}]) is needs
    assert parser._needs_field_adaptation([]) is False


@pytest.mark.parametrize(
    ("dedupe_on", "kept"),
    [
        pytest.param("sku", ["a", "c", "e"], id="selected-field"),
        pytest.param("title", ["a", "b", "c", "d", "e", "f", "g"], id="field-not-selected"),
        pytest.param(None, ["a", "b", "c", "d", "e", "f", "g"], id="off"),
    ],
)
def test_dedupe_on_a_selected_field(chat, log_records, dedupe_on, kept):
    chat.reply_text('["name", "sku"]')
    records = [
        {"name": "a", "sku": ["x", 1], "title": "t"},
        {"name": "b", "sku": ["x", 1]},
        {"name": "c", "sku": {"k": 1, "j": 2}},
        {"name": "d", "sku": {"j": 2, "k": 1}},
        {"name": "e", "sku": '["x", 1]'},  # the JSON text of a list is a value of its own
        {"name": "f", "sku": ""},
        {"name": "g"},
    ]
    out = StructuredDataParser(ParseOptions(dedupe_on=dedupe_on)).parse(records, what="编号")
    assert [r["name"] for r in out] == kept
    assert ("[StructuredDataParser] 去重完成：7 -> 3 条" in messages(log_records)) is (dedupe_on == "sku")


def test_bad_input(chat, log_records):
    parser = StructuredDataParser()
    with pytest.raises(TypeError, match="what"):
        parser.parse([{"title": "a"}], what=["标题"])
    with pytest.raises(AttributeError):
        parser.parse([None, {"title": "a"}], what="标题")
    with pytest.raises(TypeError, match="pages"):
        StructuredDataParser.is_structured_data(({"title": "a"},))
    with pytest.raises(AttributeError):
        StructuredDataParser.is_structured_data([["title"]])
    assert chat.requests == []


def test_failures_outside_the_guard_reach_the_caller(chat):
    with pytest.raises(TypeError):  # field names that cannot be sorted together
        StructuredDataParser().parse([{"title": "a", 1: "b"}], what="标题")
    with pytest.raises(TypeError, match="not JSON serializable"):
        StructuredDataParser().parse([{"title": object()}], what="标题")
    assert chat.requests == []


@pytest.mark.parametrize(
    ("first", "structured", "shown"),
    [
        pytest.param({"title": "t", "html": "x" * 5000}, True, "['title']", id="html-5000"),
        pytest.param({"title": "t", "html": "x" * 5001}, False, "['title']", id="html-5001"),
        pytest.param({"url": "u", "html": "<p>"}, False, "[]", id="url-and-html"),
        pytest.param({"url": "u", "href": "h", "index": 0}, False, "[]", id="metadata-only"),
        pytest.param({"#id": 1, "html": ""}, True, "['#id']", id="hash-selector"),
        pytest.param({"a > b": 1}, True, "['a > b']", id="child-selector"),
        pytest.param({"]x": 1}, False, "[']x']", id="closing-bracket-only"),
        pytest.param({"platform": "jd"}, True, "['platform']", id="platform"),
    ],
)
def test_is_structured_data(log_records, first, structured, shown):
    assert StructuredDataParser.is_structured_data([first, {"html": "x" * 9000}]) is structured
    head = "检测到结构化数据" if structured else "检测到 HTML 快照"
    assert messages(log_records) == [f"[StructuredDataParser] {head}，字段：{shown}"]


def test_is_structured_data_of_nothing_is_false_without_a_line(log_records):
    assert StructuredDataParser.is_structured_data([]) is False
    assert log_records == []


def test_options_default_and_kept():
    options = ParseOptions(dedupe_on="sku")
    assert StructuredDataParser(options).options is options
    assert StructuredDataParser().options == ParseOptions()
    assert StructuredDataParser(None).options == ParseOptions()


def test_the_adapter_is_loaded_only_when_needed():
    code = (
        "import sys\n"
        "from tarnwick.parser.marrowel import StructuredDataParser\n"
        "print('tarnwick.parser.mopsel' in sys.modules)\n"
        "StructuredDataParser().parse([{'.price': '1'}], what='')\n"
        "print('tarnwick.parser.mopsel' in sys.modules)\n"
    )
    assert run_python(code).stdout.split() == ["False", "False"]
