  // Shared by the click scripts: what counts as disabled, and one click with a synthetic-event fallback.
  const isDisabled = (el) => {
    if (!el) return true;
    if (el.disabled) return true;
    if (/disabled|inactive/i.test(String(el.className || ""))) return true;
    return el.getAttribute && el.getAttribute("aria-disabled") === "true";
  };
  // "clicked", "clicked_by_event" or "click_failed".
  const clickElement = (el) => {
    try {
      el.scrollIntoView({ behavior: "instant", block: "center" });
    } catch (e) {}
    try {
      el.click();
      return "clicked";
    } catch (e) {}
    try {
      el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: window }));
      return "clicked_by_event";
    } catch (e) {}
    return "click_failed";
  };
  const errorReason = (e) => "exception:" + (e && e.message ? e.message : String(e));
