(function () {
  var r = document.evaluate(/*__XPATH__*/"", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null);
  if (r && r.singleNodeValue) {
    r.singleNodeValue.click();
    return true;
  }
  return false;
})()
