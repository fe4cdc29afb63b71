(() => {
  const more = document.querySelector('a[data-purpose="listing.loadMore.next.button"]');
  if (!more) return { success: false };
  more.scrollIntoView({ behavior: "instant", block: "center" });
  more.click();
  return { success: true };
})()
