(() => {
  const P = /*__PARAMS__*/null;

  // "a || b": alternatives, trimmed, empties dropped, kept in order.
  const alternatives = (sel) =>
    typeof sel === "string" ? sel.split("||").map((s) => s.trim()).filter((s) => s) : [];

  // The document of the chosen frame when it is readable (same origin), else the page.
  const resolveRoot = (iframeSel) => {
    if (!iframeSel) return document;
    const frame = document.querySelector(iframeSel);
    if (!frame) return document;
    try {
      return frame.contentDocument || (frame.contentWindow && frame.contentWindow.document) || document;
    } catch (e) {
      return document;
    }
  };

  const cleanText = (el) => {
    const raw = (el && (el.innerText || el.textContent)) || "";
    return String(raw).replace(/\s+/g, " ").trim();
  };

  const readAttr = (el, name) => (el && el.getAttribute ? el.getAttribute(name) : null);

/*__ITEM_READER__*/

  const root = resolveRoot(P.iframe_selector);
  const linkSel = P.link_selector;

  // Matches of each alternative, one alternative after the other (an element matching two
  // alternatives is listed twice).
  const containers = [];
  for (const sel of alternatives(P.item_selector)) {
    for (const el of root.querySelectorAll(sel)) containers.push(el);
  }

  const collectLinks = () => {
    const attrName = P.attr || "href";
    const out = [];
    const push = (value) => {
      if (typeof value !== "string") return;
      const trimmed = value.trim();
      if (trimmed) out.push(trimmed);
    };

    if (linkSel) {
      if (containers.length) {
        for (const c of containers) {
          if (c.matches(linkSel)) push(readAttr(c, attrName));
          for (const el of c.querySelectorAll(linkSel)) push(readAttr(el, attrName));
        }
      } else if (P.allow_root_fallback) {
        for (const el of root.querySelectorAll(linkSel)) push(readAttr(el, attrName));
      }
      return out;
    }

    const nodes = containers.length ? containers : Array.from(root.querySelectorAll("a"));
    for (const node of nodes) {
      push(readAttr(node, attrName));
      for (const a of node.querySelectorAll("a")) {
        let value = readAttr(a, attrName);
        if (!(value && value.trim()) && attrName !== "href") value = readAttr(a, "href");
        push(value);
      }
    }
    return out;
  };

  const collectItems = () => {
    let nodes = containers;
    if (!nodes.length && linkSel && P.allow_root_fallback) {
      nodes = Array.from(root.querySelectorAll(linkSel));
    }
    const mainLinkSel = linkSel || "a[href]";

    // The node's own link when it is a link itself (so anchor items keep theirs), else the
    // first matching descendant's.
    const pickLink = (node) => {
      if (node.matches(mainLinkSel)) return readAttr(node, "href") || "";
      const el = node.querySelector(mainLinkSel);
      return (el && readAttr(el, "href")) || "";
    };

    return readItems(nodes, pickLink, P.attrs || [], P.text_selectors || []);
  };

  // max_items is not applied here: the operator cuts after filtering.
  return P.mode === "items" ? collectItems() : collectLinks();
})()
