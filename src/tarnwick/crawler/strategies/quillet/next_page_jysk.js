(() => {
  const next = document.querySelector('li.page-item a.page-link[rel="next"]');
  // Any aria-disabled, whatever its value, marks the last page.
  if (!next || next.hasAttribute("aria-disabled")) return { success: false };
  next.scrollIntoView({ behavior: "instant", block: "center" });
  next.click();
  return { success: true };
})()
