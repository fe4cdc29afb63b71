from __future__ import annotations

from support.subproc import SRC, run_python
from tarnwick.browser.base import BrowserAdapter
from tarnwick.types import WAIT_FOR_VALUES, CrawlOptions, CrawlTask, LoginProfile

HOST_MODULES = [
    "tarnwick.types",
    "tarnwick.browser.base",
    "tarnwick.logging.manager",
    "tarnwick.utils.js_loader",
    "tarnwick.actions.base",
    "tarnwick.actions.registry",
    "tarnwick.actions.executor",
    "tarnwick.actions.operators.utils",
    "tarnwick.llm.orchestrator",
    "tarnwick.parser.base",
    "tarnwick.parser.schema",
]


def test_host_modules_load_no_native_module():
    # Native modules import these at load, so these must never import a native one back.
    code = (
        "import sys\n"
        f"for name in {HOST_MODULES!r}:\n"
        "    __import__(name)\n"
        "for name, module in sorted(sys.modules.items()):\n"
        "    if name.startswith('tarnwick'):\n"
        "        print(name, getattr(module, '__file__', ''))\n"
    )
    out = run_python(code, pythonpath=SRC).stdout
    loaded = dict(line.split(" ", 1) for line in out.splitlines())
    assert set(HOST_MODULES) <= set(loaded)
    assert all(path.endswith(".py") for path in loaded.values()), loaded


def test_browser_adapter_defines_nothing_callers_probe_for():
    # Adapters are built with type() and never call a base constructor; callers test with
    # hasattr whether an adapter has these members.
    Adapter = type("Adapter", (BrowserAdapter,), {"goto": lambda self, url, wait="networkidle": None})
    adapter = Adapter()
    for member in ("is_running", "start", "_s", "close", "eval_js"):
        assert not hasattr(adapter, member), member
    assert type(BrowserAdapter) is type


def test_login_profile_hides_secrets_and_is_truthy():
    profile = LoginProfile(kind="cookie_jar", cookies={"sid": "s3cr3t"})
    with_storage = LoginProfile(storage={"localStorage": {"jwt": "t0ken"}})
    assert "s3cr3t" not in repr(profile) and "t0ken" not in repr(with_storage)
    assert "cookie_jar" in repr(profile)
    assert LoginProfile()
    assert CrawlOptions(profile=LoginProfile()).profile


def test_task_defaults():
    a, b = CrawlTask("https://example.com/list"), CrawlTask("https://example.com/other")
    assert a.options == CrawlOptions() and a.options is not b.options
    assert a.options.wait_for in WAIT_FOR_VALUES and str(a.options.wait_for) == "load"
    assert WAIT_FOR_VALUES == ("load", "domcontentloaded", "networkidle", "commit")


def test_crawl_task_text_forms_hide_the_address_password():
    task = CrawlTask("https://alice:hunter2@shop.test/list?q=1", "lamps")
    for text in (repr(task), str(task)):
        assert "hunter2" not in text
        assert text.startswith("CrawlTask(url='https://alice:***@shop.test/list?q=1', what='lamps', options=")
    assert task.url == "https://alice:hunter2@shop.test/list?q=1"
    assert (
        repr(CrawlTask("https://shop.test/"))
        == f"CrawlTask(url='https://shop.test/', what='', options={CrawlOptions()!r})"
    )
