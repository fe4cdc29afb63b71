(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/

  const cards = Array.from(document.querySelectorAll("article"));
  if (cards.length === 0) return [];

  return eachCard(cards, MAX_ITEMS, "VentureDesign", (card, i) => {
    const brand = pick(card, [".article-body a"]);
    const title = pick(card, [".article-body h4"]);
    const cover = firstImage(card, ".article-header img[src]", false);
    const anchor = card.querySelector("a[href]");
    const link = anchor ? anchor.href || "" : "";
    if (!title && !cover) return null;
    return { index: i, platform: "venturedesign", brand, title, cover, link };
  });
})()
