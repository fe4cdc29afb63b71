(function () {
  var el = document.querySelector(/*__SELECTOR__*/"");
  if (!el) return false;
  el.focus();
  if (/*__CLEAR__*/false) el.value = "";
  el.value = /*__TEXT__*/"";
  var e = new Event("input", { bubbles: true });
  el.dispatchEvent(e);
  return true;
})()
