(() => {
  const MAX_ITEMS = %d;
  const txt = (el) => {
    if (!el) return "";
    const raw = el.innerText || el.textContent || "";
    return raw.replace(/\s+/g, " ").trim();
  };
  const pick = (card, selectors) => {
    for (const sel of selectors) {
      const t = txt(card.querySelector(sel));
      if (t) return t;
    }
    return "";
  };

  let cards = [];
  for (const sel of [
    "article.productTileGrid",
    'article[data-purpose="productTileGrid.firstProductPerPage"]',
    'article[data-testid="productTile"]',
  ]) {
    const found = document.querySelectorAll(sel);
    if (found.length > 0) {
      cards = Array.from(found);
      break;
    }
  }
  if (cards.length === 0) return [];

  const items = [];
  const n = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < n; i++) {
    const card = cards[i];
    try {
      const productAnchor = card.querySelector('a[data-purpose="productTile.link.product"], a[href]');
      const productId = productAnchor ? productAnchor.getAttribute("data-product-id") || "" : "";
      const brand = pick(card, ["._LO1sjLN0G1VlF4oI", '[data-testid="productCard.subtitle"]']);
      const title = pick(card, [
        "._OdXj59QKfUQdrect",
        'div[data-purpose="productTileGrid.firstProductPerPage"]',
        "h3",
        '[class*="product"]',
      ]);
      let cover = "";
      for (const img of card.querySelectorAll("img[src]")) {
        const src = img.src || "";
        if (src && !src.startsWith("data:image")) {
          cover = src;
          break;
        }
      }
      const anchor = card.querySelector("a[href]");
      const link = anchor ? anchor.href || "" : "";
      const price = pick(card, [
        '[data-purpose="product.price.current"]',
        '[data-track-id="priceContainer"]',
        '[class*="price"]',
      ]);
      if (!title && !cover) continue;
      items.push({ index: i, platform: "xxxlutz", product_id: productId, brand, title, cover, link, price });
    } catch (e) {
      console.error("[XXXLutz] error extracting item", i, e);
    }
  }
  return items;
})()
