(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/

  const cards = Array.from(document.querySelectorAll("li.item.product.product-item"));
  if (cards.length === 0) return [];

  return eachCard(cards, MAX_ITEMS, "VigFurniture", (card, i) => {
    // A hidden element of the card carries the product data in attributes.
    const data = card.querySelector("div.datalayerInfoDiv");
    const itemId = (data && data.getAttribute("data-item-id")) || pick(card, [".product-extended-name small"]);
    const title = pick(card, ["strong.product.name.product-item-name", "a.product-item-link", '[class*="product-item-name"]']);
    const cover = firstImage(card, "img.photo.image[src]", false);
    const anchor = card.querySelector("a.product.photo.product-item-photo.double, a.product-item-link, a[href]");
    const link = anchor ? anchor.href || "" : "";
    const price =
      (data && data.getAttribute("data-price")) || pick(card, [".price-box.price-final_price", '[class*="price"]']);
    if (!title && !cover) return null;
    return { index: i, platform: "vigfurniture", item_id: itemId, title, cover, link, price };
  });
})()
