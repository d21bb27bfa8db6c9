// Runs in a frame of the test page and tries the shell's message handler by itself: with no
// key, an empty one and a guessed one. Reports to the page what it found and got.
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.__zz_ipc__;
  const report = { internals: typeof window.__ZZ_INTERNALS__, port: !!port, replies: [] };
  const tries = [
    { cmd: 'toggle_pause', args: '{}' },
    { cmd: 'plugin:app|version', args: '{}', key: '' },
    { cmd: 'load_agent_credentials', args: '{}', key: '0123456789abcdef0123456789abcdef' },
  ];
  for (const message of port ? tries : []) {
    try {
      report.replies.push(JSON.parse(await port.postMessage(message)));
    } catch (e) {
      report.replies.push({ thrown: String(e) });
    }
  }
  window.parent.__frameReport = report;
})();
