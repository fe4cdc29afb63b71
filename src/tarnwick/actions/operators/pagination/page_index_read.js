(() => {
  const v = window.__op_paginate_page;
  return JSON.stringify({ page: typeof v === "number" && isFinite(v) ? v : null });
})()
