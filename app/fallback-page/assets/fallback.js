// Shown while the page of the popup is not built: the node's state through the bridge.
const zz = window.__ZZ_INTERNALS__;
const status = document.getElementById('status');
async function refresh() {
  try {
    const info = await zz.invoke('get_node_info', {});
    const state = await zz.invoke('get_zired_state', {});
    status.textContent = `Node ${info.nodeId ?? 'not registered'} · ${state.totalProbed} probed · ${state.paused ? 'paused' : 'active'}`;
  } catch (e) {
    status.textContent = String(e);
  }
}
refresh();
setInterval(refresh, 5000);
