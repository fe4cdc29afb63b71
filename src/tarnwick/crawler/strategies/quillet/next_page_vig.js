(() => {
  const more = document.querySelector("button.action.primary.mst-scroll__button");
  if (!more) return { success: false };
  more.scrollIntoView({ behavior: "instant", block: "center" });
  more.click();
  return { success: true };
})()
