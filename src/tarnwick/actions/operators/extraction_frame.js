  // The document searched: the chosen frame's when it can be read (same origin), else the page's.
  const resolveRoot = (sel) => {
    if (!sel) return document;
    const frame = document.querySelector(sel);
    if (!frame) return document;
    try {
      return frame.contentDocument || (frame.contentWindow && frame.contentWindow.document) || document;
    } catch (e) {
      return document;
    }
  };

  // The matches of each alternative, one alternative after the other: an element matching two is listed twice.
  const candidateNodes = (root, selectors) => {
    const nodes = [];
    for (const sel of selectors) root.querySelectorAll(sel).forEach((el) => nodes.push(el));
    return nodes;
  };

  const cleanText = (el) => String((el && (el.innerText || el.textContent)) || "").replace(/\s+/g, " ").trim();

  const root = resolveRoot(iframeSel);
