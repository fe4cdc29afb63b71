(() => {
  const ITEM_LIMIT = /*__ITEM_LIMIT__*/0;
  const itemSelectors = /*__ITEM_SELECTORS__*/[];

  // Text of an element: innerText, else textContent, else "".
  const textOf = (el) => (el && (el.innerText || el.textContent)) || "";
  const collapse = (s) => String(s).replace(/\s+/g, " ").trim();
  const cut300 = (s) => (s.length > 300 ? s.slice(0, 300) + "\u2026" : s);
  const usable = (a) => typeof a === "string" && a !== "" && !a.startsWith("data:image");
  // DOM properties give absolute addresses; an SVG element's href is not a string and counts as none.
  const prop = (el, name) => (el && typeof el[name] === "string" ? el[name] : "");
  const backgroundAddress = (el) => {
    const style = (el && el.style && el.style.backgroundImage) || "";
    const m = /url\(["']?([^"']+)["']?\)/.exec(style);
    return m ? m[1] : "";
  };
  const firstImageAddress = (el) => {
    const img = el.querySelector("img[src]");
    return img && usable(img.src) ? img.src : "";
  };

  // One reader per extractor kind; each returns "" when the card has nothing for it.
  const kinds = {
    text(root, selectors) {
      for (const sel of selectors) {
        const el = root.querySelector(sel);
        if (!el) continue;
        const t = collapse(textOf(el));
        if (t) return cut300(t);
      }
      return "";
    },
    cover(root, selectors) {
      for (const img of root.querySelectorAll("img[src]")) {
        if (usable(img.src) && !img.src.includes("placeholder")) return img.src;
      }
      for (const sel of selectors) {
        const el = root.querySelector(sel);
        if (!el) continue;
        if (el.tagName === "IMG" && prop(el, "src")) return el.src;
        const found = firstImageAddress(el) || backgroundAddress(el);
        if (found) return found;
      }
      return "";
    },
    // A card that is itself a link and holds none gives its own address.
    link(root) {
      const inner = root.querySelector("a[href]");
      if (inner) return prop(inner, "href");
      return root.matches && root.matches("a[href]") ? prop(root, "href") : "";
    },
    sku(root) {
      const own = root.getAttribute("data-sku") || root.getAttribute("data-id");
      if (own) return own;
      const el = root.querySelector("[class*='sku']");
      return el ? collapse(textOf(el)) : "";
    },
    css_src(root, sel) {
      const el = root.querySelector(sel);
      if (!el) return "";
      const own = prop(el, "src");
      if (usable(own)) return own;
      return firstImageAddress(el) || backgroundAddress(el);
    },
    css_href(root, sel) {
      const el = root.querySelector(sel);
      if (!el) return "";
      const own = prop(el, "href") || el.getAttribute("data-href") || el.getAttribute("data-url");
      if (own) return own;
      const a = prop(el.querySelector("a[href]"), "href");
      if (a) return a;
      return String(textOf(el)).trim().slice(0, 200);
    },
    css_text(root, sel) {
      const el = root.querySelector(sel);
      return el ? cut300(collapse(textOf(el))) : "";
    },
  };

  // Any field name becomes an own key, "__proto__" included.
  const put = (rec, key, value) =>
    Object.defineProperty(rec, key, { value, enumerable: true, writable: true, configurable: true });

/*__EXTRACTORS__*/

  // The first selector that matches anything gives the cards; an explicit selector is the only one.
  const pickItems = () => {
    for (const sel of itemSelectors) {
      if (!sel) continue;
      const found = document.querySelectorAll(sel);
      if (found.length > 0) return { cards: Array.from(found), selector: sel };
    }
    return { cards: [], selector: null };
  };

  const hasVal = (rec) => Object.keys(rec).some((k) => k !== "index" && rec[k]);

  const picked = pickItems();
  const count = ITEM_LIMIT > 0 ? Math.min(picked.cards.length, ITEM_LIMIT) : 0;
  const items = [];
  for (let i = 0; i < count; i++) {
    const root = picked.cards[i];
    const rec = { index: i };
/*__ASSIGNMENTS__*/
    if (hasVal(rec)) items.push(rec);
  }
  return { matched_selector: picked.selector, items };
})()
