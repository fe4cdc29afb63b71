// Selectors of elements that hold both an image and a price (product cards and their ancestors), grouped
// and counted, most frequent first; at most 50 candidate elements are looked at.
(function () {
  var MAX_RESULTS = 50, MAX_EXAMPLES = 3;
  var pricePattern = /[€$¥£₹]\s*\d+[.,]?\d*|\d+[.,]\d+\s*[€$¥£₹]/;
  var ATTRS = ["data-testid", "data-purpose", "data-component", "data-sku", "data-product-id"];

  function hasImage(el) {
    return !!el.querySelector("img") || window.getComputedStyle(el).backgroundImage !== "none";
  }

  function selectorOf(el) {
    var tag = el.tagName.toLowerCase();
    for (var i = 0; i < ATTRS.length; i++) {
      var value = el.getAttribute(ATTRS[i]);
      if (value) return tag + "[" + ATTRS[i] + "=\"" + value + "\"]";
    }
    var id = el.getAttribute("id");
    if (id) return tag + "#" + id;
    var className = typeof el.className === "string" ? el.className.trim() : "";
    if (className) return tag + "." + className.split(/\s+/).slice(0, 2).join(".");
    return tag;
  }

  var candidates = [];
  var all = document.querySelectorAll("*");
  for (var i = 0; i < all.length && candidates.length < MAX_RESULTS; i++) {
    var el = all[i];
    if (!hasImage(el)) continue;
    var text = el.textContent || "";
    if (!pricePattern.test(text.slice(0, 500))) continue;
    candidates.push({selector: selectorOf(el), text: text.trim().slice(0, 100).replace(/\s+/g, " ")});
  }

  var groups = new Map();
  candidates.forEach(function (c) {
    var group = groups.get(c.selector);
    if (!group) groups.set(c.selector, group = {selector: c.selector, count: 0, example_texts: []});
    group.count++;
    if (c.text && group.example_texts.length < MAX_EXAMPLES && group.example_texts.indexOf(c.text) < 0)
      group.example_texts.push(c.text);
  });
  return Array.from(groups.values()).sort(function (a, b) { return b.count - a.count; });
})()
