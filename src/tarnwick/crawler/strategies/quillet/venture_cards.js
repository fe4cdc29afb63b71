(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/

  const cards = Array.from(document.querySelectorAll("article"));
  if (cards.length === 0) return [];

  const items = [];
  const n = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < n; i++) {
    const card = cards[i];
    try {
      const brand = pick(card, [".article-body a"]);
      const title = pick(card, [".article-body h4"]);
      const cover = firstImage(card, ".article-header img[src]", false);
      const anchor = card.querySelector("a[href]");
      const link = anchor ? anchor.href || "" : "";
      if (!title && !cover) continue;
      items.push({ index: i, platform: "venturedesign", brand, title, cover, link });
    } catch (e) {
      console.error("[VentureDesign] error extracting item", i, e);
    }
  }
  return items;
})()
