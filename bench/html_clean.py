"""Benchmark of the native HTML cleaner used before pages go into model prompts.

Compares ``tarnwick.utils.html._clean_html_for_llm`` with
  (a) the regex chain it must reproduce exactly,
  (b) BeautifulSoup (lxml tree builder),
  (c) lxml.html,
  (d) selectolax (lexbor back end),
on real HTML installed on this machine, a generated 3 MB shop listing and two
pathological pages that make the regex chain quadratic.

The parser-based cleaners (b)-(d) re-serialise the tree, so their output differs
from the regex chain; they are here only as speed references for the same job.
All comparisons run with max_len=None so every cleaner handles the whole page.

Run:  python bench/html_clean.py [--quick]
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import multiprocessing as mp
import os
import random
import statistics
import sys
import time
import warnings
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from pathlib import Path

from bs4 import BeautifulSoup, Comment, XMLParsedAsHTMLWarning
from lxml import etree
from lxml import html as lxml_html
from selectolax.lexbor import LexborHTMLParser

# The reference chain lives with the tests, which hold the native cleaner to it.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.regex_chain import SPACE_RUN, clean_regex

Cleaner = Callable[..., str]

# Some installed docs are XHTML; parsing them as HTML is what a crawler does too.
warnings.filterwarnings("ignore", category=XMLParsedAsHTMLWarning)

# ---------------------------------------------------------------- cleaners

_WS = SPACE_RUN
_DROP = ("script", "style", "noscript")


def clean_bs4(html: str) -> str:
    soup = BeautifulSoup(html, "lxml")
    for c in soup.find_all(string=lambda s: isinstance(s, Comment)):
        c.extract()
    for tag in soup.find_all(_DROP):
        tag.decompose()
    return _WS.sub(" ", str(soup)).strip()


_LXML_BYTES_PARSER = lxml_html.HTMLParser(encoding="utf-8")


def clean_lxml(html: str) -> str:
    try:
        root = lxml_html.document_fromstring(html)
    except ValueError:
        # lxml refuses str input that carries an XML encoding declaration.
        root = lxml_html.document_fromstring(html.encode("utf-8"), parser=_LXML_BYTES_PARSER)
    for el in list(root.iter(etree.Comment, *_DROP)):
        el.drop_tree()  # keeps the tail text, as the regex chain does
    return _WS.sub(" ", lxml_html.tostring(root, encoding="unicode")).strip()


def clean_selectolax(html: str) -> str:
    tree = LexborHTMLParser(html)
    tree.strip_tags(list(_DROP), recursive=True)
    root = tree.root
    if root is not None:
        for node in [n for n in root.traverse(include_text=True) if n.is_comment_node]:
            node.decompose()
    return _WS.sub(" ", tree.html or "").strip()


try:
    from tarnwick.utils.html import _clean_html_for_llm as _native

    NATIVE_IS_STAND_IN = False
except ImportError:
    _native = clean_regex
    NATIVE_IS_STAND_IN = True


def clean_native(html: str, max_len: int | None = 30000) -> str:
    return _native(html, max_len=max_len)


# Every comparison cleaner is called with the page only; max_len=None for the two that take it.
CLEANERS: dict[str, Cleaner] = {
    "native": lambda h: clean_native(h, max_len=None),
    "regex": lambda h: clean_regex(h, max_len=None),
    "bs4": clean_bs4,
    "lxml": clean_lxml,
    "selectolax": clean_selectolax,
}
DEFAULT_CUT: dict[str, Cleaner] = {
    "native@30000": lambda h: clean_native(h, max_len=30000),
    "regex@30000": lambda h: clean_regex(h, max_len=30000),
}
ALL_CLEANERS = {**CLEANERS, **DEFAULT_CUT}

# ---------------------------------------------------------------- corpora

DOC_ROOT = Path("/usr/share/doc")
MIN_REAL_PAGES = 20
DOC_PACKAGE_HINT = "apt-get install -y python3-doc   (or debian-reference-en)"


@dataclass
class Page:
    name: str
    text: str


def load_real_pages(root: Path, limit: int) -> tuple[list[Page], Counter[str]]:
    """A deterministic, evenly spread sample of distinct *.html files under ``root``."""
    if not root.is_dir():
        sys.exit(f"error: {root} does not exist; install HTML documentation: {DOC_PACKAGE_HINT}")
    paths = sorted(p for p in root.rglob("*.html") if p.is_file())
    seen: set[str] = set()
    unique: list[tuple[Path, str]] = []
    for p in paths:  # packages often ship the same file twice (symlinked doc dirs, copies)
        data = p.read_bytes()
        digest = hashlib.sha1(data).hexdigest()
        if digest in seen or not data.strip():
            continue
        seen.add(digest)
        unique.append((p, data.decode("utf-8", errors="replace")))
    if len(unique) < MIN_REAL_PAGES:
        sys.exit(
            f"error: only {len(unique)} distinct HTML files under {root} (need {MIN_REAL_PAGES}).\n"
            f"Install a Debian documentation package with plenty of HTML, e.g.:\n    {DOC_PACKAGE_HINT}"
        )
    if len(unique) > limit:
        unique = [unique[i * len(unique) // limit] for i in range(limit)]
    packages = Counter(p.relative_to(root).parts[0] for p, _ in unique)
    return [Page(str(p.relative_to(root)), t) for p, t in unique], packages


# fmt: off
_WORDS = [
    "Wanderschuh", "Größe", "Übergröße", "café", "crème brûlée", "naïve", "Ærø", "Łódź",
    "коробка", "синий", "日本製", "送料無料", "新品", "価格", "가방", "청바지", "€", "™", "½",
    "🙂", "👟", "🛒", "Straße", "résumé", "Qualität", "sale", "cotton", "linen", "leather",
]
# Every kind of white space the cleaner must collapse, multibyte ones included.
_SPACES = [" ", " ", " ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2009", "\u2028", "\u202f",
           "\u0085", "\u1680", "\u205f", "\u001c", "\x0b\x0c"]
# fmt: on


def _words(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(_WORDS) + rng.choice(_SPACES) for _ in range(n))


def shop_listing(target_bytes: int = 3_000_000, seed: int = 20240501) -> str:
    """A product listing like a real shop page: cards with JSON-LD, trackers, styles, pixels, comments."""
    rng = random.Random(seed)
    head = (
        '<!DOCTYPE html>\n<html lang="de"><head><meta charset="utf-8"><title>Schuhe – Übersicht</title>\n'
        '<STYLE type="text/css">body{font-family:sans-serif}.card{display:grid}</STYLE>\n'
        '<script async src="https://cdn.example.invalid/tag.js"></script>\n'
        "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}</script>\n"
        "<!-- build 8f3a2c, rendered by edge-17 -->\n</head><body>\n<header><nav>"
        + "".join(f'<a href="/c/{i}">{_words(rng, 2)}</a>' for i in range(40))
        + '</nav></header>\n<main class="grid">\n'
    )
    parts = [head]
    size = len(head.encode())
    i = 0
    while size < target_bytes:
        i += 1
        price = rng.randint(500, 99999) / 100
        card = (
            f"<!-- card {i} -->\n"
            f'<article class="card" data-sku="SKU-{i:06d}" data-price="{price:.2f}">\n'
            f'  <style>.card[data-sku="SKU-{i:06d}"] .badge{{color:#{rng.randrange(1 << 24):06x}}}'
            "</style>\n"
            f'  <a href="/p/{i}"><img src="/img/{i}.webp" alt="{_words(rng, 3)}" '
            'loading="lazy"></a>\n'
            f'  <h2 class="title">{_words(rng, 5)}</h2>\n'
            f'  <p class="desc">{_words(rng, rng.randint(10, 40))}</p>\n'
            f'  <span class="price">{price:.2f}\u00a0€</span>\u3000'
            f'<span class="badge">{_words(rng, 1)}</span>\n'
            f'  <script type="application/ld+json">{{"@type":"Product","sku":"SKU-{i:06d}",'
            f'"name":"{_words(rng, 3)}",'
            f'"offers":{{"price":"{price:.2f}","priceCurrency":"EUR"}},'
            f'"note":"a<b && c>d"}}</script>\n'
            f"  <Script>track('impression', {i}, \"<!-- not a comment -->\");</Script>\n"
            f'  <noscript><img src="/px?i={i}" width="1" height="1" alt=""></noscript>\n'
            "</article>\n"
        )
        parts.append(card)
        size += len(card.encode())
    parts.append("</main>\n<footer>© Beispiel GmbH\u2003–\u2003Impressum</footer>\n</body></html>\n")
    return "".join(parts)


def unclosed_script_page(size: int) -> str:
    """One '<script' that is never closed, followed by '>' characters and text."""
    filler = "> a >> b >>> c\n"
    return '<html><body><p>start</p><script type="text/javascript">' + (filler * (size // len(filler)))


def open_comments_page(size: int) -> str:
    """Many comment openers and no closer at all."""
    unit = "<!-- x "
    return "<html><body>" + unit * (size // len(unit))


# ---------------------------------------------------------------- timing

SLOW = 0.5  # seconds; a call slower than this is timed three times, without a separate warm-up


@dataclass
class Timing:
    seconds: float | None  # median per call; None when the budget ran out first
    note: str = ""

    def show(self) -> str:
        return fmt_time(self.seconds) if self.seconds is not None else self.note


def _batch_size(fn: Callable[[], object], floor: float = 0.002) -> int:
    """Calls per sample, so that a sample lasts at least ``floor`` seconds (as timeit's autorange)."""
    number = 1
    while number < 4096:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - t0 >= floor:
            break
        number *= 2
    return number


def time_call(fn: Callable[[], object], repeats: int) -> float:
    """Median seconds per call of ``fn`` over ``repeats`` samples, after a warm-up call."""
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    if first > SLOW:
        samples = [first]
        for _ in range(2):
            t0 = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - t0)
        return statistics.median(samples)
    number = _batch_size(fn)
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - t0) / number)
    return statistics.median(samples)


def _child_timer(conn: Connection, name: str, page: str, runs: int) -> None:
    fn = ALL_CLEANERS[name]
    for _ in range(runs):
        t0 = time.perf_counter()
        fn(page)
        conn.send(time.perf_counter() - t0)
    conn.close()


def time_bounded(name: str, page: str, repeats: int, budget: float) -> Timing:
    """Median seconds per call, measured in a child process that is stopped once a call passes ``budget``.

    A regular expression stuck in C code cannot be interrupted from Python, hence the process.
    """
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_child_timer, args=(child, name, page, 1 + repeats), daemon=True)
    proc.start()
    child.close()
    samples: list[float] = []
    try:
        for _ in range(1 + repeats):
            if not parent.poll(budget):
                return Timing(None, f"> {budget:g} s")
            samples.append(parent.recv())
            if (samples[0] > SLOW and len(samples) == 3) or sum(samples) > budget:
                break
    finally:
        if proc.is_alive():
            proc.terminate()
        proc.join()
        parent.close()
    if samples[0] <= SLOW and len(samples) > 1:
        samples = samples[1:]  # the first call was the warm-up
    return Timing(statistics.median(samples))


# ---------------------------------------------------------------- report


def fmt_time(t: float | None) -> str:
    if t is None:
        return "-"
    if t < 1e-3:
        return f"{t * 1e6:.1f} µs"
    if t < 1:
        return f"{t * 1e3:.2f} ms"
    return f"{t:.2f} s"


def fmt_ratio(r: float | None) -> str:
    return "-" if r is None else f"{r:.1f}×"


def verdict(ok: bool) -> str:
    return "PASS" if ok else "FAIL"


def median_or_none(xs: list[float] | None) -> float | None:
    return statistics.median(xs) if xs else None


def print_table(head: tuple[str, str, str], rows: list[tuple[str, str, str]]) -> None:
    w0 = max(len(r[0]) for r in [head, *rows])
    w1 = max(len(r[1]) for r in [head, *rows])
    for a, b, c in [head, *rows]:
        print(f"  {a:<{w0}}  {b:>{w1}}  {c}".rstrip())


@dataclass
class RealResults:
    per_page: dict[str, list[float]] = field(default_factory=dict)  # cleaner -> its time on each page
    ratios: dict[str, list[float]] = field(default_factory=dict)  # cleaner -> its time / native time
    failures: Counter[str] = field(default_factory=Counter)
    mismatches: list[str] = field(default_factory=list)  # "page (max_len)" where native != regex


def bench_real(pages: list[Page], repeats: int) -> RealResults:
    res = RealResults()
    progress = sys.stderr.isatty()
    for n, page in enumerate(pages, 1):
        h = page.text
        for cut in (None, 30000):
            if clean_native(h, max_len=cut) != clean_regex(h, max_len=cut):
                res.mismatches.append(f"{page.name} (max_len={cut})")
        times: dict[str, float] = {}
        for name, fn in ALL_CLEANERS.items():
            try:
                fn(h)
            except Exception:  # a parser that gives up on a page is left out for that page only
                res.failures[name] += 1
                continue
            times[name] = time_call(lambda fn=fn, h=h: fn(h), repeats)
            gc.collect()
        for name, t in times.items():
            res.per_page.setdefault(name, []).append(t)
            if name in CLEANERS and name != "native" and "native" in times:
                res.ratios.setdefault(name, []).append(t / max(times["native"], 1e-9))
        if progress:
            print(f"\r  measured {n}/{len(pages)} pages", end="", file=sys.stderr, flush=True)
    if progress:
        print("\r" + " " * 40 + "\r", end="", file=sys.stderr, flush=True)
    return res


def report_real(root: Path, max_files: int, repeats: int) -> RealResults:
    pages, packages = load_real_pages(root, max_files)
    sizes = sorted(len(p.text) for p in pages)
    print(f"\n== Real HTML from {root}: {len(pages)} distinct *.html files from {len(packages)} packages")
    print(
        f"   {sum(sizes) / 1e6:.1f} M characters; median page {sizes[len(sizes) // 2]:,}, "
        f"largest {sizes[-1]:,}"
    )
    print("   packages: " + ", ".join(f"{k} ({v})" for k, v in packages.most_common()))
    res = bench_real(pages, repeats)
    rows = []
    for name in ALL_CLEANERS:
        ratio = fmt_ratio(median_or_none(res.ratios.get(name))) if name in res.ratios else ""
        rows.append((name, fmt_time(median_or_none(res.per_page.get(name))), ratio))
    print_table(("cleaner (max_len=None unless @)", "median/page", "time / native time"), rows)
    print("  time / native time: median over pages of the ratio; above 1 means the native cleaner is faster")
    for name, n in sorted(res.failures.items()):
        print(f"  note: {name} raised on {n} page(s), which are left out of its figures")
    print(
        f"  sanity: native output differs from the regex chain in {len(res.mismatches)} case(s) "
        f"({len(pages)} pages, max_len=None and 30000)"
    )
    for item in res.mismatches[:10]:
        print(f"    mismatch: {item}")
    return res


def report_shop(repeats: int) -> bool:
    shop = shop_listing()
    print(f"\n== Generated shop listing: {len(shop.encode()) / 1e6:.1f} MB UTF-8, {len(shop):,} characters")
    same = all(clean_native(shop, max_len=cut) == clean_regex(shop, max_len=cut) for cut in (None, 30000))
    times = {name: time_call(lambda fn=fn: fn(shop), repeats) for name, fn in ALL_CLEANERS.items()}
    rows = [
        (n, fmt_time(t), fmt_ratio(t / times["native"]) if n in CLEANERS and n != "native" else "")
        for n, t in times.items()
    ]
    print_table(("cleaner (max_len=None unless @)", "median", "time / native time"), rows)
    print(f"  sanity: native output {'equals' if same else 'DIFFERS FROM'} the regex chain")
    return same


PATHOLOGICAL: dict[str, Callable[[int], str]] = {
    "unclosed <script followed by '>'s": unclosed_script_page,
    "comment openers without closers": open_comments_page,
}


def report_pathological(
    label: str, make: Callable[[int], str], repeats: int, budget: float, quick: bool
) -> Timing:
    """Times every cleaner on the 1 MB page; the regex chain also on 32 and 64 KB variants."""
    big = make(1024 * 1024)
    print(
        f"\n== Pathological, 1 MB: {label} ({len(big):,} characters), max_len=None, "
        f"at most {budget:g} s per call"
    )
    native = time_bounded("native", big, repeats, budget)
    rows = [("native 1 MB", native.show(), "")]
    for name in ("regex", "bs4", "lxml", "selectolax"):
        if name == "regex" and quick:
            t = Timing(None, "skipped (--quick)")
        else:
            t = time_bounded(name, big, repeats, budget)
        ratio = fmt_ratio(t.seconds / native.seconds) if t.seconds and native.seconds else ""
        rows.append((f"{name} 1 MB", t.show(), ratio))
    small: dict[int, Timing] = {}
    for kb in (32, 64):
        small[kb] = time_bounded("regex", make(kb * 1024), repeats, budget)
        rows.append((f"regex {kb} KB", small[kb].show(), ""))
    rows.append(("native 64 KB", time_bounded("native", make(64 * 1024), repeats, budget).show(), ""))
    done = {kb: t.seconds for kb, t in small.items() if t.seconds}
    if done:  # extrapolate from the largest variant that finished, assuming quadratic cost
        kb = max(done)
        how = f"{kb} KB time x {(1024 // kb) ** 2}, if quadratic"
        if len(done) == 2:
            how += f"; 32 KB -> 64 KB took {done[64] / done[32]:.1f}x"
        rows.append(("regex 1 MB estimated", f"~{done[kb] * (1024 / kb) ** 2:,.0f} s", how))
    print_table(("cleaner", "median", "time / native time"), rows)
    page = make(64 * 1024)
    same = clean_native(page, max_len=None) == clean_regex(page, max_len=None)
    print(f"  sanity (64 KB variant): native output {'equals' if same else 'DIFFERS FROM'} the regex chain")
    return native


def report_goals(real: RealResults, shop_same: bool, patho: dict[str, Timing]) -> None:
    r_regex = median_or_none(real.ratios.get("regex"))
    r_sel = median_or_none(real.ratios.get("selectolax"))
    print("\n== Goals")
    print(
        f"  {verdict(r_regex is not None and r_regex >= 30)}  >= 30x the regex chain "
        f"(median over real pages): {fmt_ratio(r_regex)}"
    )
    print(
        f"  {verdict(r_sel is not None and r_sel >= 1)}  >= 1x selectolax "
        f"(median over real pages): {fmt_ratio(r_sel)}"
    )
    for label, t in patho.items():
        ok = t.seconds is not None and t.seconds < 0.010
        print(f"  {verdict(ok)}  native under 10 ms on the 1 MB page, {label}: {t.show()}")
    same = not real.mismatches and shop_same
    print(
        f"  {verdict(same)}  native output equals the regex chain (real pages, shop listing): "
        f"{len(real.mismatches) + (not shop_same)} mismatch(es)"
    )


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer pages and repeats; no 1 MB regex runs")
    ap.add_argument("--doc-root", type=Path, default=DOC_ROOT, help="where to look for *.html files")
    ap.add_argument("--max-files", type=int, help="real pages to sample (300, or 40 with --quick)")
    ap.add_argument("--repeats", type=int, help="timed samples per measurement (7, or 3 with --quick)")
    ap.add_argument("--budget", type=float, default=20.0, help="seconds one pathological call may take")
    args = ap.parse_args(argv)
    max_files = args.max_files or (40 if args.quick else 300)
    repeats = args.repeats or (3 if args.quick else 7)

    stand_in_note = (
        "!! tarnwick.utils.html is NOT importable: 'native' below is the regex chain itself\n"
        "!! (a stand-in); these figures say nothing about the native cleaner."
    )
    if NATIVE_IS_STAND_IN:
        print("!" * 80 + "\n" + stand_in_note + "\n" + "!" * 80)
    else:
        print(f"native: {_native.__module__}._clean_html_for_llm")
    print(
        f"python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}, "
        "time.perf_counter, "
        f"median of {repeats} samples after a warm-up{' (--quick)' if args.quick else ''}"
    )

    real = report_real(args.doc_root, max_files, repeats)
    shop_same = report_shop(repeats)
    patho = {
        label: report_pathological(label, make, repeats, args.budget, args.quick)
        for label, make in PATHOLOGICAL.items()
    }
    report_goals(real, shop_same, patho)
    if NATIVE_IS_STAND_IN:
        print(stand_in_note)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
