(async () => {
  const url = '/*__URL__*/';
  const opts = { method: 'GET', credentials: 'include' };
  try {
    const resp = await fetch(url, opts);
    if (!resp.ok) return { ok: false, status: resp.status };
    const ct = resp.headers.get('content-type') || '';
    const bytes = new Uint8Array(await resp.arrayBuffer());
    // In slices: one call with a whole large body as its arguments exceeds the engine's argument limit.
    let binary = '';
    for (let i = 0; i < bytes.length; i += 8192) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    }
    const b64 = btoa(binary);
    return { ok: true, b64, ct };
  } catch (e) { return { ok: false, status: null }; }
})()
