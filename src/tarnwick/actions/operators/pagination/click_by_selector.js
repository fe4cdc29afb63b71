(() => {
  /*__CLICK_HELPERS__*/
  const sel = /*__SELECTOR__*/ null;
  const info = { found: false, clicked: false, disabled: false, reason: "", text: "" };
  try {
    const el = document.querySelector(sel);
    if (!el) {
      info.reason = "not_found";
      return JSON.stringify(info);
    }
    info.found = true;
    info.text = (el.innerText || "").trim();
    if (isDisabled(el)) {
      info.disabled = true;
      info.reason = "disabled";
      return JSON.stringify(info);
    }
    info.reason = clickElement(el);
    info.clicked = info.reason !== "click_failed";
  } catch (e) {
    info.reason = errorReason(e);
  }
  return JSON.stringify(info);
})()
