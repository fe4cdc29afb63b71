(() => {
  const vh = window.innerHeight || 800;
  const position = () => window.scrollY || window.pageYOffset || 0;
  const before = position();
  window.scrollBy({ top: vh, behavior: "instant" });
  const after = position();
  const sh =
    (document.documentElement && document.documentElement.scrollHeight) ||
    (document.body && document.body.scrollHeight) ||
    0;
  // Within 5 px of the bottom, or the page did not move at all.
  const isBottom = after + vh >= sh - 5 || after === before;
  return JSON.stringify({ isBottom: !!isBottom, scrollY: after, scrollHeight: sh });
})()
