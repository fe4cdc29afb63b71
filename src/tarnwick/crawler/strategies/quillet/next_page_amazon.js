(() => {
  const next = document.querySelector("a.s-pagination-next");
  if (!next) return { success: false, reason: "not_found" };
  if (next.classList.contains("s-pagination-disabled") || next.getAttribute("aria-disabled") === "true") {
    return { success: false, reason: "disabled" };
  }
  next.scrollIntoView({ behavior: "instant", block: "center" });
  next.click();
  return { success: true };
})()
