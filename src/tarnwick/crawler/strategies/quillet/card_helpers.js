  // Shared by the card scripts: an element's text with white space collapsed; the first non-empty text
  // among selectors inside a card (extractText, also called pick); the cards of the first selector that
  // matches; the first image of a card whose src is usable; the loop over the cards.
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
  const pick = extractText;
  const firstMatching = (selectors) => {
    for (const sel of selectors) {
      const found = document.querySelectorAll(sel);
      if (found.length > 0) return { selector: sel, cards: Array.from(found) };
    }
    return { selector: null, cards: [] };
  };
  const usableImage = (src, refusePlaceholder) =>
    !!src && !src.startsWith("data:image") && !(refusePlaceholder && src.includes("placeholder"));
  const firstImage = (card, selector, refusePlaceholder) => {
    for (const img of card.querySelectorAll(selector)) {
      if (usableImage(img.src || "", refusePlaceholder)) return img.src;
    }
    return "";
  };
  // The records of the first `limit` cards: readCard(card, index) gives a card's record, or null to skip it;
  // a card whose reading throws is reported on the console under the site's tag and skipped.
  const eachCard = (cards, limit, tag, readCard) => {
    const items = [];
    const n = Math.min(cards.length, limit);
    for (let i = 0; i < n; i++) {
      try {
        const item = readCard(cards[i], i);
        if (item) items.push(item);
      } catch (e) {
        console.error("[" + tag + "] error extracting item", i, e);
      }
    }
    return items;
  };
