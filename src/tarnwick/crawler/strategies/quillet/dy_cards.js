(() => {
  const MAX = /*__MAX_ITEMS__*/0;
  const normText = (s) => (s == null || s === "" ? "" : String(s).replace(/\s+/g, " ").trim());
  // The first selector that matches decides, even when its element's text is empty.
  const findText = (card, selectors) => {
    for (const sel of selectors) {
      try {
        const el = card.querySelector(sel);
        if (el) return normText(el.innerText || el.textContent || "");
      } catch (e) {
        // a selector the page cannot take: try the next one
      }
    }
    return "";
  };
  const findSpanNumber = findText;
  const coverOf = (card) => {
    const img = card.querySelector("img.fnWBjiik");
    if (img && img.src) return img.src;
    const box = card.querySelector('.FWkvEMo5[style*="background-image"]');
    if (box && box.style.backgroundImage) {
      const m = box.style.backgroundImage.match(/url\(([^)]*)\)/);
      if (m) return m[1].replace(/^"|"$/g, "");
    }
    return "";
  };
  const linkOf = (card) => {
    const own = card.closest("a[href]") || card.querySelector("a[href]");
    return own ? own.getAttribute("href") || "" : "";
  };

  const container = document.querySelector("#waterFallScrollContainer");
  if (!container) return [];
  const cards = Array.from(container.querySelectorAll(".search-result-card"));
  const items = [];
  for (const card of cards) {
    if (!card.querySelector(".LFQCShEn.videoImage")) continue;
    const title = findText(card, [".d1M9CJkV", ".BjLsdJMi"]);
    const author = findText(card, [".ZZUGohYq", ".WldPmwm5"]);
    const likes = findSpanNumber(card, [".MwR2AYaY span", ".pMq55q1M span"]);
    const cover = coverOf(card);
    const publishTime = findText(card, [".Dp8LSWfW", ".dO8W7uoF"]);
    const duration = findText(card, [".FnM1bbIQ"]);
    const typeLabel = card.querySelector(".TtoFOFHo");
    const contentType = typeLabel
      ? normText(typeLabel.innerText || typeLabel.textContent || "")
      : card.querySelector(".FnM1bbIQ")
        ? "视频"
        : "";
    const rawText = normText(card.innerText || card.textContent || "");
    if (!title && !cover) continue;
    items.push({
      title,
      author,
      likes,
      cover,
      publish_time: publishTime,
      duration,
      content_type: contentType,
      link: linkOf(card),
      rawText,
    });
    if (items.length >= MAX) break;
  }
  return items;
})()
