(() => {
  const MAX_ITEMS = %d;
  const txt = (el) => {
    if (!el) return "";
    const raw = el.innerText || el.textContent || "";
    return raw.replace(/\s+/g, " ").trim();
  };
  const extractText = (card, selectors) => {
    for (const sel of selectors) {
      const t = txt(card.querySelector(sel));
      if (t) return t;
    }
    return "";
  };

  const selectors = ["section.note-item", 'div[class*="note-item"]', 'a[class*="cover"][href*="/explore/"]'];
  let cards = [];
  for (const sel of selectors) {
    const found = document.querySelectorAll(sel);
    if (found.length > 0) {
      cards = Array.from(found);
      console.log("[XHS] selector matched:", sel, "count=", cards.length);
      break;
    }
  }
  if (cards.length === 0) {
    console.warn("[XHS] no items matched");
    return [];
  }

  const items = [];
  const n = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < n; i++) {
    const card = cards[i];
    try {
      const title = extractText(card, ['span[class*="title"]', ".note-title", '[class*="title"]', "span", "p"]);
      const author = extractText(card, [
        'span[class*="nickname"]',
        'a[class*="name"]',
        '[class*="author"]',
        '[class*="user"]',
      ]);
      const likes = extractText(card, ['span[class*="like"]', '[class*="likes"]']);
      let cover = "";
      for (const img of card.querySelectorAll("img[src]")) {
        const src = img.src || "";
        if (src && !src.startsWith("data:image") && !src.includes("placeholder")) {
          cover = src;
          break;
        }
      }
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
      if (!title && !cover) continue;
      items.push({ index: i, platform: "xhs", note_id: noteId, title, cover, link, author, likes });
    } catch (e) {
      console.error("[XHS] error extracting item", i, e);
    }
  }
  console.log("[XHS] extracted items:", items.length);
  return items;
})()
