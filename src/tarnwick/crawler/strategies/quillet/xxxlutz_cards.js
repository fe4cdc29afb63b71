(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/

  const { cards } = firstMatching([
    "article.productTileGrid",
    'article[data-purpose="productTileGrid.firstProductPerPage"]',
    'article[data-testid="productTile"]',
  ]);
  if (cards.length === 0) return [];

  return eachCard(cards, MAX_ITEMS, "XXXLutz", (card, i) => {
    const productAnchor = card.querySelector('a[data-purpose="productTile.link.product"], a[href]');
    const productId = productAnchor ? productAnchor.getAttribute("data-product-id") || "" : "";
    const brand = pick(card, ["._LO1sjLN0G1VlF4oI", '[data-testid="productCard.subtitle"]']);
    const title = pick(card, [
      "._OdXj59QKfUQdrect",
      'div[data-purpose="productTileGrid.firstProductPerPage"]',
      "h3",
      '[class*="product"]',
    ]);
    // an address with "placeholder" is taken like any other
    const cover = firstImage(card, "img[src]", false);
    const anchor = card.querySelector("a[href]");
    const link = anchor ? anchor.href || "" : "";
    const price = pick(card, [
      '[data-purpose="product.price.current"]',
      '[data-track-id="priceContainer"]',
      '[class*="price"]',
    ]);
    if (!title && !cover) return null;
    return { index: i, platform: "xxxlutz", product_id: productId, brand, title, cover, link, price };
  });
})()
