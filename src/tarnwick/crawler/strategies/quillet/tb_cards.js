(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/
  // Generated class names: the base word, two hyphens and a build suffix ("title--a1B2c3").
  const matchClassBase = (card, base) =>
    card.querySelector('[class^="' + base + '--"], [class*=" ' + base + '--"]');
  const pickCover = (card, selectors) => {
    for (const sel of selectors) {
      const img = card.querySelector(sel);
      if (img && usableImage(img.src || "", false)) return img.src;
    }
    return firstImage(card, "img[src]", true);
  };
  const linkOf = (card) => {
    if (card.href) return card.href;
    const anchor = card.querySelector("a[href]");
    return anchor ? anchor.href || "" : "";
  };

  let mode = "tb_new";
  let cards = Array.from(
    document.querySelectorAll('a.doubleCardWrapperAdapt--mEcC7olq, a[class*=" doubleCardWrapperAdapt--"]')
  );
  if (cards.length > 0) {
    console.log("[TB] tb_new selector matched, count=", cards.length);
  } else {
    mode = "fallback";
    const fallback = firstMatching([
      "div[data-aplus-ae][data-spm-anchor-id]",
      "div.CardLayout--listpic",
      'div[class*="grid-item"]',
      'div[class*="item-card"]',
    ]);
    cards = fallback.cards;
    if (fallback.selector) console.log("[TB] fallback selector matched:", fallback.selector, "count=", cards.length);
  }
  if (cards.length === 0) {
    console.warn("[TB] no items matched any selector");
    return [];
  }

  const items = eachCard(cards, MAX_ITEMS, "TB", (card, i) => {
    let record;
    if (mode === "tb_new") {
      const id = card.id || "";
      const itemId = id.startsWith("item_id_") ? id.slice("item_id_".length) : null;
      const cover = pickCover(card, ["img.mainPic--Ds3X7I8z", 'img[class*="mainPic"]']);
      const titleEl = matchClassBase(card, "title");
      const title = titleEl ? txt(titleEl) : txt(card.querySelector("div[title]"));
      const intEl = matchClassBase(card, "priceInt");
      const floatEl = matchClassBase(card, "priceFloat");
      let price = intEl ? (intEl.textContent || "").trim() : "";
      const floatText = floatEl ? (floatEl.textContent || "").trim() : "";
      // Some cards show the fraction with its point (".90"): no second point then.
      if (floatText) price += floatText.startsWith(".") ? floatText : "." + floatText;
      if (!price) price = extractText(card, ['span[class*="price"]', ".price", '[class*="amount"]']);
      const sales = txt(matchClassBase(card, "realSales"));
      const shop = txt(matchClassBase(card, "shopNameText"));
      const location = Array.from(card.querySelectorAll("div.procity--wlcT2xH9 span"))
        .map((el) => txt(el))
        .join(" ");
      const desc = extractText(card, [".desc", ".description", "p"]);
      record = { title, cover, link: linkOf(card), shop, price, sales, desc, item_id: itemId, location };
    } else {
      const title = extractText(card, [".title span", ".title", '[class*="title"]', "span", "p"]);
      const price = extractText(card, ['span[class*="price"]', ".price", '[class*="amount"]']);
      const shop = extractText(card, ['[class*="shop"]', '[class*="store"]', ".shop-name", ".seller"]);
      const sales = extractText(card, ['[class*="sale"]', '[class*="deal"]', '[class*="volume"]']);
      const desc = extractText(card, [".desc", ".description", "p"]);
      const cover = pickCover(card, ['img[class*="mainPic"]', "img"]);
      record = { title, cover, link: linkOf(card), shop, price, sales, desc, item_id: null, location: "" };
    }
    if (!record.title && !record.cover) return null;
    return {
      index: i,
      platform: "taobao",
      title: record.title,
      cover: record.cover,
      link: record.link,
      shop: record.shop,
      price: record.price,
      sales: record.sales,
      desc: record.desc,
      item_id: record.item_id,
      location: record.location,
    };
  });
  console.log("[TB] extracted items:", items.length);
  return items;
})()
