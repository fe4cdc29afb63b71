(async () => {
  const url = '/*__URL__*/';
  const maxBytes = /*__MAX_BYTES__*/null;  // null: no cap
  const opts = { method: 'GET', credentials: 'include' };
  try {
    const resp = await fetch(url, opts);
    if (!resp.ok) return { ok: false, status: resp.status };
    const ct = resp.headers.get('content-type') || '';
    const tooLarge = { ok: false, status: null, tooLarge: true };
    // The announced length is the file's size only when the body is not encoded (the page decodes it).
    const length = resp.headers.get('content-length');
    const encoded = resp.headers.get('content-encoding');
    if (maxBytes !== null && length !== null && !encoded && Number(length) > maxBytes) {
      if (resp.body) resp.body.cancel().catch(() => {});
      return tooLarge;
    }
    // Piece by piece as it arrives, so a body without end stops at the cap instead of filling the memory.
    let binary = '';
    let size = 0;
    const reader = resp.body ? resp.body.getReader() : null;
    while (reader) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      if (maxBytes !== null && size > maxBytes) {
        reader.cancel().catch(() => {});
        return tooLarge;
      }
      // In slices: one call with a whole large body as its arguments exceeds the engine's argument limit.
      for (let i = 0; i < value.length; i += 8192) {
        binary += String.fromCharCode.apply(null, value.subarray(i, i + 8192));
      }
    }
    return { ok: true, b64: btoa(binary), ct };
  } catch (e) { return { ok: false, status: null }; }
})()
