(function () {
  // The policy check evaluates "0" only, so the script's own errors are never caught on their way out.
  try {
    (0, eval)("0");
  } catch (e) {
    return /*__TAG__*/"" + "!";
  }
  var tagged = function (v) {
    if (v === null || typeof v !== "object") return v;
    var s = JSON.stringify(v);
    return s === undefined ? s : /*__TAG__*/"" + s;
  };
  var value = (0, eval)(/*__SOURCE__*/"");
  return /*__AWAIT__*/false ? Promise.resolve(value).then(tagged) : tagged(value);
})()
