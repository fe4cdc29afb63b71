(function () {
  var el = document.querySelector(/*__SELECTOR__*/"");
  if (el) {
    el.click();
    return true;
  }
  return false;
})()
