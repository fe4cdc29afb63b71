(() => {
      const itemSelectors = /*__ITEM_SELECTORS__*/[];
      const linkSel = /*__LINK_SEL__*/null;
      const attrNames = /*__ATTR_NAMES__*/[];
      const textSelectors = /*__TEXT_SELECTORS__*/[];
      const iframeSel = /*__IFRAME_SEL__*/null;
      const allowRootFallback = /*__ALLOW_ROOT_FALLBACK__*/true;
/*__FRAME__*/
  let nodes = candidateNodes(root, itemSelectors);
  if (!nodes.length && linkSel) {
    if (!allowRootFallback) return [];
    nodes = Array.from(root.querySelectorAll(linkSel));
  }

  // The first matching descendant's href; the node itself is never its own link.
  const pickLink = (node) => {
    const el = node.querySelector(linkSel || "a[href]");
    return (el && el.getAttribute("href")) || "";
  };

  const collectAttrs = (node) => {
    const attrs = {};
    for (const name of attrNames) {
      try {
        const value = node.getAttribute(name);
        if (value) attrs[name] = value;
      } catch (e) {
        // an unusable attribute name is skipped
      }
    }
    return attrs;
  };

  const collectTexts = (node) => {
    const texts = {};
    for (const sel of textSelectors) {
      try {
        const el = node.querySelector(sel);
        if (el) texts[sel] = cleanText(el);
      } catch (e) {
        // an invalid selector is skipped
      }
    }
    return texts;
  };

  return nodes.map((node) => ({
    link: pickLink(node),
    attrs: collectAttrs(node),
    texts: collectTexts(node),
    rawText: cleanText(node),
  }));
})()
