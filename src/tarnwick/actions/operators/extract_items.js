(() => {
      const itemSelectors = /*__ITEM_SELECTORS__*/[];
      const linkSel = /*__LINK_SEL__*/null;
      const attrNames = /*__ATTR_NAMES__*/[];
      const textSelectors = /*__TEXT_SELECTORS__*/[];
      const iframeSel = /*__IFRAME_SEL__*/null;
      const allowRootFallback = /*__ALLOW_ROOT_FALLBACK__*/true;
/*__FRAME__*/
/*__ITEM_READER__*/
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

  return readItems(nodes, pickLink, attrNames, textSelectors);
})()
