(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/
  const pickCover = (card, selectors) => {
    for (const sel of selectors) {
      const img = card.querySelector(sel);
      if (!img) continue;
      if (usableImage(img.src || "", false)) return img.src;
    }
    return "";
  };

  const cards = Array.from(document.querySelectorAll("div.plugin_goodsCardWrapper[data-sku]"));
  console.log("JD items found:", cards.length);
  const items = eachCard(cards, MAX_ITEMS, "JD", (card, i) => {
    const sku = card.getAttribute("data-sku") || "";
    const title = extractText(card, [
      "div._goods_title_container_1g56m_1 span._text_1g56m_31",
      ".p-name em",
      '[class*="title"]',
      "span",
      "p",
    ]);
    const price = extractText(card, ["span._price_uqsva_14", 'span[class*="price"]', ".p-price", ".price"]);
    const shop = extractText(card, [
      "a.jd-shopfloor-item__name",
      "span._name_d19t5_35",
      ".p-shop a",
      '[class*="shop"]',
      '[class*="store"]',
    ]);
    const sales = extractText(card, ['span[title*="已售"]', '[class*="volume"]', '[class*="sale"]']);
    const desc = extractText(card, ["div._wrapper_17rnf_1 div._common-wrap_9uih3_1", ".p-name", ".desc", "p"]);
    const cover = pickCover(card, ["img._img_18s24_1", "div._wrapper_8g5fc_1 img", "img"]);
    const anchor = card.querySelector("a[href]");
    const link = anchor ? anchor.href || "" : "";
    const jdTags = [];
    card.querySelectorAll('[class*="tag"], [class*="label"]').forEach((el) => {
      const t = txt(el);
      if (t && t.length < 20) jdTags.push(t);
    });
    if (!title && !cover) return null;
    return {
      index: i,
      platform: "jd",
      sku,
      title,
      cover,
      link,
      shop,
      price,
      sales,
      desc,
      jd_tags: jdTags,
    };
  });
  console.log("[JD] extracted items:", items.length);
  return items;
})()
