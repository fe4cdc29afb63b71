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

  const cards = Array.from(document.querySelectorAll("article"));
  if (cards.length === 0) return [];

  const items = [];
  const n = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < n; i++) {
    const card = cards[i];
    try {
      const brand = pick(card, [".article-body a"]);
      const title = pick(card, [".article-body h4"]);
      let cover = "";
      for (const img of card.querySelectorAll(".article-header img[src]")) {
        const src = img.src || "";
        if (src && !src.startsWith("data:image")) {
          cover = src;
          break;
        }
      }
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
