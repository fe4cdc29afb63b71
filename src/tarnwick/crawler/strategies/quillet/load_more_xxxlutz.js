(() => {
  const more = document.querySelector('a[data-purpose="listing.loadMore.next.button"][href*="page="]');
  if (!more) return { success: false };
  try {
    more.scrollIntoView({ behavior: "instant", block: "center" });
    more.click();
    return { success: true };
  } catch (e) {
    return { success: false, error: String(e) };
  }
})()
