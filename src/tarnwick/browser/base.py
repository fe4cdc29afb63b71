"""The browser adapter interface."""


class BrowserAdapter:
    """Synchronous browser driver, implemented by the CDP and Playwright adapters and the agent adapter.

    Page operations raise a runtime error while the adapter is not started.

    - ``start(profile=None)``: start the browser; ``profile`` is a ``LoginProfile`` or None.
    - ``close()``: stop it; not running afterwards.
    - ``is_running() -> bool`` (the agent adapter has none; callers test that it exists).
    - ``goto(url, wait="networkidle")``: open ``url``; ``wait`` is a ``WaitFor`` value.
    - ``current_url() -> str``: possibly empty.
    - ``get_saffrel(*, html=True, dom=True, screenshot=False) -> Saffrel``.
    - ``click(selector=None, xpath=None)``: ``xpath`` wins; neither is a ValueError.
    - ``input(selector, text, clear=True)``.
    - ``scroll(to="end")``: "end", "top" or a map with "x" and "y"; other values are a ValueError.
    - ``select_frame(selector)``: frame index, iframe selector, or None for the page.
    - ``set_cookies(cookies)``: name-to-value map or list of cookie maps.
    - ``export_cookies()``, ``get_cookies_sync()``: lists of cookie maps with "name" and "value".
    - ``eval_js(script)``: the script's value as plain data, promises awaited; script errors raise.
    - ``wait_for_selector(selector, timeout_ms=8000) -> bool``: found in time.

    Deliberately defines nothing: callers decide by ``hasattr`` whether an adapter offers
    ``is_running``, ``start`` or a raw session ``_s``, so an inherited stub would mislead them,
    and adapters are built as subclasses without ever calling a base constructor.
    """
