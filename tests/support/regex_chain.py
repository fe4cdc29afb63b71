"""The regular-expression chain that defines the prompt HTML cleaner's output.

The native cleaner must return exactly what this returns; the tests compare the two on generated
inputs and the benchmark measures both.
"""

from __future__ import annotations

import re

BLOCKS = [
    re.compile(p)
    for p in (
        r"(?is)<script.*?>.*?</script>",
        r"(?is)<style.*?>.*?</style>",
        r"(?is)<noscript.*?>.*?</noscript>",
        r"(?is)<!--.*?-->",
    )
]
SPACE_RUN = re.compile(r"\s+")


def clean_regex(html: str, max_len: int | float | None = 30000) -> str:
    if html == "":
        return ""
    for pattern in BLOCKS:
        html = pattern.sub(" ", html)
    html = SPACE_RUN.sub(" ", html)
    if max_len is not None and int(max_len) > 0:
        html = html[: int(max_len)]
    return html.strip()
