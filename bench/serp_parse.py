"""Reading one 1,000-item JD goods answer: the native `_parse_response` beside the same parse in Python.

Both write the same log lines to a loguru sink that drops DEBUG (the answer's JSON text is still built for
them, as the parse does). Prints medians of several rounds and the ratio Python / native.
Goals: native under 50 ms, ratio >= 1.

Run:  python bench/serp_parse.py [--items 1000] [--rounds 9]
"""

from __future__ import annotations

import argparse
import asyncio
import io
import json
import statistics
import time
from typing import Any

from loguru import logger

from tarnwick.collector.base import SearchResult
from tarnwick.collector.config import ApiCredential, SearchSiteConfig
from tarnwick.collector.serp.jd import JDSearchClient

GOAL_MS = 50.0


def goods(n: int) -> dict[str, Any]:
    records = [
        {
            "skuId": 100000 + i,
            "skuName": f"运动鞋 {i}",
            "materialUrl": f"//item.jd.com/{100000 + i}.html",
            "imageInfo": {
                "imageList": [{"urlInfo": {"url": f"https://img.test/{i}.jpg"}}],
                "whiteImage": "w.jpg",
            },
            "priceInfo": {"price": 399.0, "lowestPrice": 359.0, "lowestCouponPrice": 329.0},
            "couponInfo": {"couponList": [{"discount": 30}]},
            "documentInfo": {"document": "轻便透气"},
            "shopInfo": {"shopName": "旗舰店"},
            "brandName": "Tarn",
        }
        for i in range(n)
    ]
    result = {"code": 200, "message": "success", "data": {"goodsResp": records}}
    return {"jd_union_open_goods_query_responce": {"queryResult": result}}


def python_parse(data: dict[str, Any]) -> list[SearchResult]:
    """The same reading of the answer, as a Python developer would write it."""
    logger.debug("JD API 原始响应: {}", json.dumps(data, ensure_ascii=False)[:800])
    if "error_response" in data:
        err = data["error_response"]
        logger.error(
            f"JD API error_response: code={err.get('code')} msg={err.get('zh_desc') or err.get('sub_msg')}"
        )
        return []
    root = (
        data.get("jd_union_open_goods_query_responce") or data.get("jd_union_open_goods_query_response") or {}
    )
    result = root.get("queryResult") or root.get("result")
    if result is None:
        return []
    if isinstance(result, str):
        result = json.loads(result)
    if str(result.get("code")) != "200":
        return []
    node = result.get("data") or {}
    items = node.get("goodsResp")
    items = (
        items if isinstance(items, list) else [items] if isinstance(items, dict) else node.get("goodsList")
    )
    out = []
    for rank, rec in enumerate(items, 1):
        info = rec.get("imageInfo") or {}
        images = info.get("imageList") or {}
        image = ""
        if isinstance(images, dict):
            image = (images.get("urlInfo") or {}).get("url") or info.get("whiteImage", "")
        elif isinstance(images, list) and images:
            first = images[0] or {}
            if isinstance(first, dict):
                image = (first.get("urlInfo") or first).get("url", "")
        material = rec.get("materialUrl") or ""
        if material and not material.startswith("http"):
            material = "https://" + material.lstrip("/")
        sku = rec.get("skuId")
        fallback = f"https://item.jd.com/{sku}.html" if sku not in (None, "") else ""
        prices = rec.get("priceInfo") or {}
        out.append(
            SearchResult(
                title=rec.get("skuName", ""),
                url=material or fallback,
                snippet=(rec.get("documentInfo") or {}).get("document") or "",
                image=image,
                source="jd",
                rank=rank,
                extra={
                    "sku_id": sku,
                    "price": prices.get("price"),
                    "lowest_price": prices.get("lowestPrice"),
                    "lowest_coupon_price": prices.get("lowestCouponPrice"),
                    "coupon_info": rec.get("couponInfo") or {},
                    "shop_name": (rec.get("shopInfo") or {}).get("shopName"),
                    "brand_name": rec.get("brandName"),
                },
                raw=rec,
            )
        )
    logger.debug(f"解析 JD 响应: 得到 {len(out)} 条结果")
    return out


def timed_ms(run: Any, rounds: int) -> float:
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    logger.remove()
    logger.add(io.StringIO(), level="INFO", diagnose=False)
    data = goods(args.items)
    client = JDSearchClient(
        SearchSiteConfig(base_url="http://127.0.0.1:9", credential=ApiCredential("k", "s"))
    )
    native = asyncio.run(client._parse_response(data))
    assert native == python_parse(data), "the two parses differ"

    async def native_parse() -> None:
        await client._parse_response(data)

    async def reference_parse() -> None:
        python_parse(data)

    native_ms = timed_ms(lambda: asyncio.run(native_parse()), args.rounds)
    python_ms = timed_ms(lambda: asyncio.run(reference_parse()), args.rounds)
    print(f"native _parse_response: {native_ms:7.2f} ms for {args.items} items (median of {args.rounds})")
    print(f"python parse:           {python_ms:7.2f} ms")
    print(f"python / native: {python_ms / native_ms:.2f}x (goal >= 1x); native under {GOAL_MS:.0f} ms: "
          f"{'met' if native_ms < GOAL_MS else 'missed'}")  # fmt: skip


if __name__ == "__main__":
    main()
