(() => {
  const MAX_ITEMS = /*__MAX_ITEMS__*/0;
  const norm = (s) => (s == null ? "" : String(s).replace(/\s+/g, " ").trim());
  const pickText = (card, selectors) => {
    for (const sel of selectors) {
      try {
        const el = card.querySelector(sel);
        if (!el) continue;
        const t = norm(el.innerText || el.textContent || "");
        if (t) return t;
      } catch (e) {
        // a selector the page cannot take: try the next one
      }
    }
    return "";
  };
  const pickAttr = (card, selector, name) => {
    try {
      const el = card.querySelector(selector);
      if (!el) return "";
      return (el.getAttribute(name) || "").trim();
    } catch (e) {
      return "";
    }
  };

  const cards = Array.from(document.querySelectorAll('div.s-main-slot div[data-component-type="s-search-result"]'));
  if (cards.length === 0) return [];
  const seen = new Set();
  const items = [];
  for (const card of cards) {
    const asin = norm(card.getAttribute("data-asin"));
    if (!asin || seen.has(asin)) continue;
    // Seen from here on, even when this card gives no record (a sponsored slot hides its organic twin).
    seen.add(asin);
    if (card.getAttribute("data-component-id") === "s-sponsored-slot") continue;
    const title = pickText(card, ["h2 a span", "h2 span", "span.a-size-base-plus"]);
    const href = pickAttr(card, "h2 a.a-link-normal", "href");
    const image = pickAttr(card, "img.s-image", "src");
    const preferred = card.querySelector("span.a-price[data-a-color] span.a-offscreen");
    const price = preferred
      ? norm(preferred.textContent)
      : pickText(card, ["span.a-offscreen", ".a-price .a-offscreen"]);
    const rating = pickText(card, ["span.a-icon-alt"]);
    const reviews = pickText(card, ["span.a-size-base.s-underline-text", "span.a-size-base.puis-light-weight-text"]);
    const badge = pickText(card, ["span.a-badge-text"]);
    const delivery = pickText(card, ['div[data-cy="delivery-recipe"]', ".a-row.a-size-base.a-color-secondary"]);
    const coupon = pickText(card, ["span.s-coupon-highlight-color"]);
    const prime = !!card.querySelector("i.a-icon-prime");
    if (!title && !image) continue;
    items.push({
      asin,
      title,
      link: href,
      cover: image,
      price,
      rating,
      rating_count: reviews,
      badge,
      delivery,
      coupon,
      is_prime: prime,
    });
    if (items.length >= MAX_ITEMS) break;
  }
  return items;
})()
