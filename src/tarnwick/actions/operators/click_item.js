// Clicks the list item at one index, as a user would: the item's own link when the item is a card.
// Answers JSON text: a link click may replace the document right after, and text needs no second
// round trip into a page that is gone.
(function () {
  const answer = (value) => JSON.stringify(value);
  const items = Array.from(document.querySelectorAll(__ITEM_SELECTOR__));
  let el = items[__INDEX__];
  if (!el) return answer({ error: "index_out_of_range" });
  if (!el.tagName || el.tagName.toLowerCase() !== "a") {
    const link = el.querySelector("a");
    if (link) el = link;
  }
  try {
    el.scrollIntoView({ block: "center", behavior: "smooth" });
  } catch (e) {}
  if (__FORCE_SAME_TAB__ && el.tagName && el.tagName.toLowerCase() === "a") {
    try {
      el.setAttribute("target", "_self");
    } catch (e) {}
  }
  try {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: window }));
    return answer({ ok: true });
  } catch (e) {
    try {
      el.click();
      return answer({ ok: true, fallback: true });
    } catch (e2) {
      return answer({ error: String(e2) });
    }
  }
})()
