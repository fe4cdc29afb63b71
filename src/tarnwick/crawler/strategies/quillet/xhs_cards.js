(() => {
  const MAX_ITEMS = %d;
  /*__CARD_HELPERS__*/

  const matched = firstMatching([
    "section.note-item",
    'div[class*="note-item"]',
    'a[class*="cover"][href*="/explore/"]',
  ]);
  const cards = matched.cards;
  if (matched.selector) console.log("[XHS] selector matched:", matched.selector, "count=", cards.length);
  if (cards.length === 0) {
    console.warn("[XHS] no items matched");
    return [];
  }

  const items = eachCard(cards, MAX_ITEMS, "XHS", (card, i) => {
    const title = extractText(card, ['span[class*="title"]', ".note-title", '[class*="title"]', "span", "p"]);
    const author = extractText(card, [
      'span[class*="nickname"]',
      'a[class*="name"]',
      '[class*="author"]',
      '[class*="user"]',
    ]);
    const likes = extractText(card, ['span[class*="like"]', '[class*="likes"]']);
    const cover = firstImage(card, "img[src]", true);
    let link = "";
    if (card.tagName === "A") {
      link = card.href || "";
    } else {
      const anchor = card.querySelector("a[href]");
      link = anchor ? anchor.href || "" : "";
    }
    let noteId = "";
    try {
      const m = link.match(/explore\/(\w+)/);
      if (m) noteId = m[1];
    } catch (e) {
      noteId = "";
    }
    if (!title && !cover) return null;
    return { index: i, platform: "xhs", note_id: noteId, title, cover, link, author, likes };
  });
  console.log("[XHS] extracted items:", items.length);
  return items;
})()
