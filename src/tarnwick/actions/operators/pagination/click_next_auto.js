(() => {
  /*__CLICK_HELPERS__*/
  // Texts up to MAX_TEXT_LEN_FUZZY may match by containment; longer than MAX_TEXT_LEN_HARD is a block of the
  // page, not a button. With the visibility test this keeps the search off large regions that merely mention
  // a keyword.
  const MAX_TEXT_LEN_FUZZY = 80;
  const MAX_TEXT_LEN_HARD = 200;
  const KEYWORDS = [
    "下一页", "下页", "下一页 »", "下一页›", "下一页>", "下一个",
    "Next", "Next ›", "Next »", "Next page",
    "More", "Load more", "Show more",
    "查看更多", "加载更多", "更多商品", "更多内容",
    "Mehr anzeigen", "Дальше",
  ].map((k) => k.toLowerCase());
  const info = { found: false, clicked: false, disabled: false, reason: "", text: "" };

  const normalizeText = (s) => String(s).replace(/\s+/g, " ").trim();
  const isVisible = (el) => {
    try {
      const box = el.getBoundingClientRect();
      if (!box || box.width === 0 || box.height === 0) return false;
      const style = window.getComputedStyle(el);
      if (style.display === "none" || style.visibility === "hidden") return false;
      return parseFloat(style.opacity || "1") !== 0;
    } catch (e) {
      return true;
    }
  };

  try {
    const candidates = [
      ...document.querySelectorAll("a, button"),
      ...document.querySelectorAll("li, div, span"),
    ];
    const strictMatches = [];
    const fuzzyMatches = [];
    for (const el of candidates) {
      const text = normalizeText(el.innerText || el.textContent || "");
      if (!text) continue;
      if (!isVisible(el)) continue;
      if (text.length > MAX_TEXT_LEN_HARD) continue;
      const lower = text.toLowerCase();
      let exact = false;
      let fuzzy = false;
      for (const kw of KEYWORDS) {
        if (lower === kw) {
          exact = true;
          break;
        }
        if (text.length <= MAX_TEXT_LEN_FUZZY && lower.includes(kw)) fuzzy = true;
      }
      if (exact) strictMatches.push({ el, text });
      else if (fuzzy) fuzzyMatches.push({ el, text });
    }
    const clickTarget = strictMatches[0] || fuzzyMatches[0];
    if (!clickTarget) {
      info.reason = "not_found";
      return JSON.stringify(info);
    }
    info.found = true;
    info.text = clickTarget.text;
    if (isDisabled(clickTarget.el)) {
      info.disabled = true;
      info.reason = "disabled";
      return JSON.stringify(info);
    }
    info.reason = clickElement(clickTarget.el);
    info.clicked = info.reason !== "click_failed";
  } catch (e) {
    info.reason = errorReason(e);
  }
  return JSON.stringify(info);
})()
