// Polls the address until it arrives at (or leaves) a known one; true on success, false on timeout.
(async function () {
  const target = __URL__;
  const arrive = __ARRIVE__;
  const start = Date.now();
  while (Date.now() - start < __TIMEOUT_MS__) {
    if ((location.href === target) === arrive) return true;
    await new Promise((r) => setTimeout(r, __POLL_MS__));
  }
  return false;
})()
