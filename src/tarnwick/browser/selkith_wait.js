
        (async () => {
        const sel = /*__SELECTOR__*/"";
        const timeout = /*__TIMEOUT_MS__*/0;
        const start = Date.now();
        while (Date.now() - start < timeout) {
            if (document.querySelector(sel)) return true;
            await new Promise(r => setTimeout(r, 200));
        }
        return false;
        })()
        