// Clicks the list item at one index, as a user would: the item's own link when the item is a card.
// Answers a map (the adapter reads it back in the same evaluation, before a followed link replaces the page).
(function () {
  const items = Array.from(document.querySelectorAll(__ITEM_SELECTOR__));
  let el = items[__INDEX__];
  if (!el) return { error: "index_out_of_range" };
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
    return { ok: true };
  } catch (e) {
    try {
      el.click();
      return { ok: true, fallback: true };
    } catch (e2) {
      return { error: String(e2) };
    }
  }
})()
