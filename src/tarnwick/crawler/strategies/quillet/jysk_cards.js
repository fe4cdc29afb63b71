(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/

  const { cards } = firstMatching([
    "div.product-container.product-card-wrapper",
    "div.product-teaser-wrapper",
    "div.product-teaser",
  ]);
  if (cards.length === 0) return [];

  return eachCard(cards, MAX_ITEMS, "JYSK", (card, i) => {
    const wrapper = card.closest("div.product-teaser-wrapper") || card;
    const sku = (wrapper.getAttribute("data-sku") || wrapper.getAttribute("data-dy-sku") || "").trim();
    const series = pick(card, ["span.product-teaser-title__series"]);
    let title = pick(card, ["span.product-teaser-title__name"]);
    if (!title) title = pick(card, ["h3.product-teaser-title", "h3", ".product-teaser-title"]);
    if (series) title = series + " " + title;
    const price = pick(card, [".product-price-value", ".product-price"]);
    const discount = pick(card, [".sticker-text", ".discount-label .sticker-text"]);
    const img = card.querySelector("img.w3-product-image, img.img-responsive, img");
    // only the first image counts
    const cover = img && usableImage(img.src || "", false) ? img.src : "";
    const anchor = card.querySelector(
      "a.product-teaser-image-container[href], a.text-decoration-none[href], a[href]"
    );
    const link = anchor ? anchor.href || "" : "";
    const stickers = [];
    card.querySelectorAll(".product-stickers .sticker-text, .w3-product-sticker .sticker-text").forEach((el) => {
      const t = txt(el);
      if (t) stickers.push(t);
    });
    if (!title && !cover) return null;
    return { index: i, platform: "jysk", sku, series, title, cover, link, price, discount, stickers };
  });
})()
