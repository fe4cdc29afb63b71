(() => {
  /*__CLICK_HELPERS__*/
  const sel = /*__SELECTOR__*/ null;
  // Not guarded: an invalid selector fails the evaluation, which the caller reads as "nothing found".
  const els = Array.from(document.querySelectorAll(sel));
  let clicked = 0;
  for (const el of els) {
    if (isDisabled(el)) continue;
    if (clickElement(el) !== "click_failed") clicked += 1;
  }
  return JSON.stringify({ found: els.length, clicked: clicked });
})()
