// Selectors that repeat across many elements of the page. A function: call it with the minimum count
// (10 when absent or 0); it returns at most 30 pattern records, most frequent first.
(function (minCount) {
  var MIN_COUNT = minCount || 10, MAX_RESULTS = 30, MAX_EXAMPLES = 3;
  var ATTRS = ["data-testid", "data-purpose", "data-component", "data-sku", "data-id", "data-item-id",
               "data-product-id"];
  var tally = new Map();
  var all = document.querySelectorAll("*");
  for (var i = 0; i < all.length; i++) {
    var el = all[i], tag = el.tagName.toLowerCase(), selectors = [];
    ATTRS.forEach(function (name) {
      var value = el.getAttribute(name);
      if (value) selectors.push(tag + "[" + name + "=\"" + value + "\"]");
    });
    var id = el.getAttribute("id");
    if (id) selectors.push(tag + "#" + id);
    var className = typeof el.className === "string" ? el.className.trim() : "";
    if (className) selectors.push(tag + "." + className.split(/\s+/).slice(0, 2).join("."));
    selectors.push(tag);
    var text = (el.textContent || "").trim().slice(0, 80).replace(/\s+/g, " ");
    selectors.forEach(function (selector) {
      var pattern = tally.get(selector);
      if (!pattern) tally.set(selector, pattern = {selector: selector, count: 0, example_texts: []});
      pattern.count++;
      if (text && pattern.example_texts.length < MAX_EXAMPLES && pattern.example_texts.indexOf(text) < 0)
        pattern.example_texts.push(text);
    });
  }
  return Array.from(tally.values())
      .filter(function (p) { return p.count >= MIN_COUNT; })
      .sort(function (a, b) { return b.count - a.count; })
      .slice(0, MAX_RESULTS);
})
