  // The item record of each node: its link (picked by the template's own rule), the named attributes
  // it carries, the first text under each selector and its own text (the template's cleanText).
  const readItems = (nodes, pickLink, attrNames, textSelectors) => {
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
  };
