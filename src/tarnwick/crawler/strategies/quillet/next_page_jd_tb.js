(() => {
  const reveal = (el) => el.scrollIntoView({ behavior: "instant", block: "center" });
  const jd = document.querySelector('div[class*="_pagination_next"]');
  if (jd) {
    if (Array.from(jd.classList).join(" ").includes("_disabled")) return { success: false, reason: "jd_disabled" };
    reveal(jd);
    jd.click();
    return { success: true, platform: "jd" };
  }
  const tb = document.querySelector("button.next-next:not([disabled])");
  if (tb) {
    reveal(tb);
    tb.click();
    return { success: true, platform: "tb" };
  }
  if (document.querySelector("button.next-next[disabled]")) return { success: false, reason: "tb_disabled" };
  return { success: false, reason: "not_found" };
})()
