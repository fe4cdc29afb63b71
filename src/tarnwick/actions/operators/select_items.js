(() => {
      const itemSelectors = /*__ITEM_SELECTORS__*/[];
      const iframeSel = /*__IFRAME_SEL__*/null;
      const MAX_SAMPLES = /*__MAX_SAMPLES__*/20;
/*__FRAME__*/
  // tag#id.class1.class2.class3; an element whose class name is not text (SVG) shows tag and id only.
  const shortSelector = (el) => {
    if (!el || !el.tagName) return "";
    let label = el.tagName.toLowerCase();
    if (el.id) label += "#" + el.id;
    if (typeof el.className === "string" && el.className) {
      label += el.className.trim().split(/\s+/).slice(0, 3).map((c) => "." + c).join("");
    }
    return label;
  };

  const textPreview = (el) => {
    const text = cleanText(el);
    return text.length > 120 ? text.slice(0, 120) + "\u2026" : text;
  };

  const nodes = candidateNodes(root, itemSelectors);
  const total = nodes.length;
  const limit = Math.min(total, MAX_SAMPLES);
  const samples = [];
  for (let i = 0; i < limit; i++) {
    samples.push({ index: i, selector: shortSelector(nodes[i]), text_preview: textPreview(nodes[i]) });
  }
  return { total, samples };
})()
