(function() {
      const listSelectors = /*__LIST_SELECTORS__*/[];
      const linkSel = /*__LINK_SEL__*/null;
      const attr = /*__ATTR__*/"href";
      const iframeSel = /*__IFRAME_SEL__*/null;
      const allowRootFallback = /*__ALLOW_ROOT_FALLBACK__*/true;
/*__FRAME__*/
  const containers = candidateNodes(root, listSelectors);
  const out = [];
  const pushValue = (value) => {
    if (typeof value !== "string") return;
    const trimmed = value.trim();
    if (trimmed) out.push(trimmed);
  };
  const pushFromElement = (el) => {
    if (el && el.getAttribute) pushValue(el.getAttribute(attr));
  };

  if (linkSel) {
    if (containers.length) {
      for (const c of containers) {
        if (c.matches(linkSel)) pushFromElement(c);
        c.querySelectorAll(linkSel).forEach(pushFromElement);
      }
    } else {
      if (!allowRootFallback) return [];
      root.querySelectorAll(linkSel).forEach(pushFromElement);
    }
    return out;
  }

  // Without a link selector: the containers, or every anchor when none matched; each node's own value,
  // then its anchors' (their href when the attribute is missing).
  const nodes = containers.length ? containers : Array.from(root.querySelectorAll("a"));
  for (const node of nodes) {
    pushFromElement(node);
    node.querySelectorAll("a").forEach((a) => {
      let value = a.getAttribute(attr);
      if (!value && attr !== "href") value = a.getAttribute("href");
      pushValue(value);
    });
  }
  return out;
})()
