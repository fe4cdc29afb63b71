// Light serialised DOM for planners: at most 900 element records in breadth-first order (interactive
// children queued first, so a cut keeps the operable elements), plus the selectors that repeat on the page.
(function () {
  var MAX_NODES = 900, MAX_CHILDREN = 30, MAX_TEXT = 96, MAX_CLASS = 3, MAX_DEPTH = 32;
  var MAX_PATTERN_EXAMPLES = 3, PATTERN_TEXT = 60, PATTERN_MIN_COUNT = 5, MAX_PATTERNS = 15;
  var SKIPPED = ["script", "style", "noscript", "template"];
  var NON_TEXT_INPUTS = ["hidden", "button", "submit", "reset", "image"];
  var CONTROL_INPUTS = ["button", "submit", "reset", "image", "checkbox", "radio"];
  var ROLES = ["button", "link", "tab", "menuitem", "option", "checkbox", "radio", "switch"];
  var BRIEF_ATTRS = ["role", "name", "type", "href", "src", "aria-label", "placeholder"];
  var DATA_ATTRS = ["data-purpose", "data-testid", "data-test-id", "data-track-id", "data-trackid",
                    "data-component", "data-sku", "data-id", "data-item-id", "data-product-id"];
  var PATTERN_ATTRS = ["data-testid", "data-purpose", "data-component", "data-sku", "data-id"];

  function trim(s) { return String(s == null ? "" : s).replace(/\s+/g, " ").trim(); }
  function cut(s) { return s.length > MAX_TEXT ? s.slice(0, MAX_TEXT) + "\u2026" : s; }
  function tagOf(el) { return String(el.tagName || "").toLowerCase(); }
  function inputType(el) { return String(el.getAttribute("type") || "").toLowerCase(); }
  function classList(el) {
    var name = el.className;
    if (typeof name !== "string") return [];  // SVG elements carry an animated value instead
    name = name.trim();
    return name ? name.split(/\s+/) : [];
  }

  function isInputLike(el, tag) {
    if (tag === "textarea" || tag === "select") return true;
    return tag === "input" && NON_TEXT_INPUTS.indexOf(inputType(el)) < 0;
  }

  function isInteractive(el, tag) {
    if (tag === "a" || tag === "button" || tag === "summary") return true;
    if (tag === "input" && CONTROL_INPUTS.indexOf(inputType(el)) >= 0) return true;
    if (tag === "textarea" || tag === "select") return true;
    if (ROLES.indexOf(el.getAttribute("role")) >= 0) return true;
    return typeof el.onclick === "function";
  }

  function textOf(el, tag, inputLike, interactive) {
    if (inputLike) {
      var value = cut(trim(el.value));
      if (value) return value;
      var placeholder = cut(trim(el.getAttribute("placeholder")));
      if (placeholder) return placeholder;
    }
    if (interactive) return cut(trim(el.innerText || el.textContent));
    // Containers: the first non-blank text nodes only, so a large container is never read whole.
    var walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT, null);
    var joined = "", node;
    while ((node = walker.nextNode())) {
      var part = trim(node.nodeValue);
      if (!part) continue;
      joined = joined ? joined + " " + part : part;
      if (joined.length >= MAX_TEXT) break;
    }
    return cut(joined);
  }

  function attrsOf(el) {
    var attrs = {id: el.getAttribute("id") || null, "class": classList(el).slice(0, MAX_CLASS)};
    BRIEF_ATTRS.forEach(function (name) { attrs[name] = el.getAttribute(name) || null; });
    DATA_ATTRS.forEach(function (name) {
      var value = el.getAttribute(name);
      if (value) attrs[name] = value.slice(0, 64);
    });
    try {
      var extra = 0;
      for (var i = 0; i < el.attributes.length && extra < 3; i++) {
        var name = el.attributes[i].name.toLowerCase();
        if (name.indexOf("data-") !== 0 || DATA_ATTRS.indexOf(name) >= 0) continue;
        var value = String(el.attributes[i].value).slice(0, 48);
        if (!value) continue;
        attrs[name] = value;
        extra++;
      }
    } catch (e) {}
    return attrs;
  }

  var nodes = [];
  function record(el, parent, depth, index) {
    if (nodes.length >= MAX_NODES || depth > MAX_DEPTH) return null;
    var tag = tagOf(el);
    if (!tag || SKIPPED.indexOf(tag) >= 0) return null;
    var inputLike = isInputLike(el, tag), interactive = isInteractive(el, tag);
    var rec = {idx: nodes.length, parent: parent, tag: tag, depth: depth, index: index,
               text: textOf(el, tag, inputLike, interactive), attrs: attrsOf(el),
               child_count: el.children.length, interactive: interactive, input_like: inputLike};
    nodes.push(rec);
    return rec;
  }

  var result = {url: location.href, title: document.title || "",
                viewport: {width: window.innerWidth, height: window.innerHeight}, nodes: nodes};
  var root = document.body || document.documentElement;
  var rootRec = root ? record(root, -1, 0, 0) : null;
  if (!rootRec) return result;

  var queue = [{el: root, rec: rootRec}];
  for (var head = 0; head < queue.length && nodes.length < MAX_NODES; head++) {
    var item = queue[head], first = [], rest = [];
    for (var c = 0; c < item.el.children.length; c++) {
      var child = item.el.children[c];
      (isInteractive(child, tagOf(child)) ? first : rest).push(child);
    }
    var ordered = first.concat(rest), recorded = 0;
    for (var i = 0; i < ordered.length && recorded < MAX_CHILDREN && nodes.length < MAX_NODES; i++) {
      var rec = record(ordered[i], item.rec.idx, item.rec.depth + 1, i);
      if (!rec) continue;
      recorded++;
      queue.push({el: ordered[i], rec: rec});
    }
  }

  var tally = new Map();
  nodes.forEach(function (n) {
    if (n.depth < 2 || !n.text) return;
    var selectors = [];
    PATTERN_ATTRS.forEach(function (name) {
      if (n.attrs[name]) selectors.push(n.tag + "[" + name + "=\"" + n.attrs[name] + "\"]");
    });
    if (n.attrs.id) selectors.push(n.tag + "#" + n.attrs.id);
    if (n.attrs["class"].length) selectors.push(n.tag + "." + n.attrs["class"].slice(0, 2).join("."));
    selectors.push(n.tag);
    var example = n.text.slice(0, PATTERN_TEXT);
    selectors.forEach(function (selector) {
      var pattern = tally.get(selector);
      if (!pattern) tally.set(selector, pattern = {selector: selector, count: 0, example_texts: []});
      pattern.count++;
      if (pattern.example_texts.length < MAX_PATTERN_EXAMPLES && pattern.example_texts.indexOf(example) < 0)
        pattern.example_texts.push(example);
    });
  });
  result.repeated_patterns = Array.from(tally.values())
      .filter(function (p) { return p.count >= PATTERN_MIN_COUNT; })
      .sort(function (a, b) { return b.count - a.count; })
      .slice(0, MAX_PATTERNS);
  return result;
})()
