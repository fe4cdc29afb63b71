  // Shared by the card scripts: an element's text with white space collapsed; the first non-empty text
  // among selectors inside a card (extractText, also called pick); the cards of the first selector that
  // matches; the first image of a card whose src is usable.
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
