// A stand-in for the shell and the node behind window.__ZZ_INTERNALS__, injected before the
// page loads. It speaks the bridge's contract: replies resolve, failures reject with plain
// strings (never Error objects), events and channels arrive through runCallback. The node's
// side is a small faithful model of its commands; a test shapes it through the config that
// an earlier init script leaves in window.__ZZ_STANDIN_CONFIG__, and at run time through
// window.__ZZ_STANDIN__.
(function () {
  "use strict";
  const config = window.__ZZ_STANDIN_CONFIG__ || {};
  const callbacks = new Map();
  let nextCallback = 1;
  let nextEvent = 1;
  const listeners = new Map(); // eventId -> { event, handler }
  const calls = [];

  const GRANTED = new Set([
    "plugin:app|version", "plugin:app|name", "plugin:app|identifier",
    "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    "plugin:opener|open_url",
    "plugin:process|exit", "plugin:process|restart",
    "plugin:resources|close",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
    "plugin:window|hide", "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
  ]);

  const now = () => Date.now();
  const iso = (ms) => new Date(ms).toISOString();
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  const REGIONS = config.regions || [
    { id: "auto", name: "Auto", country: "ML Routing", countryCode: null },
    { id: "us-east", name: "US East", country: "United States", countryCode: "US" },
    { id: "de-fra", name: "Frankfurt", country: "Germany", countryCode: "DE" },
    { id: "sg", name: "Singapore", country: "Singapore", countryCode: "SG" },
    { id: "jp-tyo", name: "Tokyo", country: "Japan", countryCode: "JP" },
    { id: "nl-ams", name: "Amsterdam", country: "Netherlands", countryCode: "NL" },
    { id: "br-sao", name: "São Paulo", country: "Brazil", countryCode: "BR" },
  ];

  const node = {
    registered: config.registered !== false,
    info: Object.assign(
      { nodeId: "zn_7f3a9c21b4e84d0f", country: "DE", city: "Berlin", registeredAt: "2026-11-02T09:14:00Z", version: "1.14.1" },
      config.nodeInfo || {},
    ),
    zired: Object.assign(
      {
        totalProbed: 1284, totalBlocked: 37, lastCycleProbed: 20, lastCycleBlocked: 2, lastCycleErrors: 0,
        lastReported: true, lastCycleAt: null, cyclesCompleted: 64, paused: false,
        recentBlocked: [
          { domain: "twitter.com", blockType: "dns-nxdomain" },
          { domain: "www.bbc.co.uk", blockType: "tcp-reset" },
          { domain: "signal.org", blockType: "tls-sni" },
        ],
      },
      config.zired || {},
    ),
    stats: Object.assign(
      { totalProbes: 1284, trustScore: 0.92, streakDays: 12, contestPoints: 48210, lastSeen: null, rank: null },
      config.stats || {},
    ),
    leaderboard: config.leaderboard || [
      { rank: 1, nodeId: "zn_a1b2c3d4e5f60718", displayName: "Tehran Watch", country: "IR", totalProbes: 98211, trustScore: 0.99, streakDays: 88, contestPoints: 912344, },
      { rank: 2, nodeId: "zn_0badc0ffee112233", displayName: null, country: "RU", totalProbes: 70321, trustScore: 0.97, streakDays: 41, contestPoints: 640120 },
      { rank: 3, nodeId: "zn_7f3a9c21b4e84d0f", displayName: "Berlin Relay", country: "DE", totalProbes: 1284, trustScore: 0.92, streakDays: 12, contestPoints: 48210 },
      { rank: 4, nodeId: "zn_55aa55aa55aa55aa", displayName: "<img src=x onerror=alert(1)>", country: "XX", totalProbes: 900, trustScore: 0.5, streakDays: 0, contestPoints: 12345 },
    ],
    version: config.version || "1.14.2",
    autostart: !!config.autostart,
    credentials: config.credentials === undefined ? null : config.credentials,
    update: config.update === undefined ? null : config.update,
    lastForceTest: null,
    vpn: Object.assign(
      {
        state: "disconnected", regionId: null, regionName: null, endpoint: null, connectedAt: null, expiresAt: null,
        sessionId: null, error: null, physicalInterface: "eth0", wgInstalled: true, tunnelStats: null,
      },
      config.vpn || {},
    ),
  };
  if (config.zired && config.zired.lastCycleAtAgoMs != null) {
    node.zired.lastCycleAt = iso(now() - config.zired.lastCycleAtAgoMs);
    delete node.zired.lastCycleAtAgoMs;
  }
  if (config.vpn && config.vpn.connected) {
    Object.assign(node.vpn, connectedRecord(config.vpn.connected.regionId || "de-fra", config.vpn.connected));
    if (config.vpn.notice !== undefined) node.vpn.notice = config.vpn.notice;
    delete node.vpn.connected;
  }

  // A queue of scripted outcomes per command: {reply}, {reject}, {delayMs}; else the model.
  const script = {};
  for (const [cmd, outcome] of Object.entries(config.script || {})) {
    script[cmd] = Array.isArray(outcome) ? outcome.slice() : [outcome];
  }

  function connectedRecord(requested, opts) {
    opts = opts || {};
    const regionId = requested === "auto" ? config.autoRegion || "de-fra" : requested;
    const region = REGIONS.find((r) => r.id === regionId);
    const start = now() - (opts.sinceMs || 0);
    return {
      state: "connected",
      regionId,
      regionName: region ? region.name : null,
      endpoint: "198.18.7.1:51820",
      connectedAt: iso(start),
      expiresAt: iso(start + (opts.sessionMs != null ? opts.sessionMs : 3_600_000)),
      sessionId: "sess-" + Math.floor(start),
      error: null,
      physicalInterface: "eth0",
      wgInstalled: true,
      notice: null,
      tunnelStats: { txBytes: 4_718_592, rxBytes: 23_592_960, txPackets: 8231, rxPackets: 17342, handshakeComplete: true, lastHandshakeSecsAgo: 12 },
    };
  }

  function disconnectedRecord() {
    return {
      state: "disconnected", regionId: null, regionName: null, endpoint: null, connectedAt: null, expiresAt: null,
      sessionId: null, error: null, physicalInterface: "eth0", wgInstalled: true, tunnelStats: null, notice: null,
    };
  }

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const capitalised = (s) => s.charAt(0).toUpperCase() + s.slice(1);

  const model = {
    get_zired_state: () => node.zired,
    get_node_info: () => (node.registered ? node.info : { nodeId: null, country: null, city: null, registeredAt: null, version: "1.14.1" }),
    toggle_pause: () => (node.zired.paused = !node.zired.paused),
    force_test: () => {
      if (node.lastForceTest != null) {
        const elapsed = Math.floor((now() - node.lastForceTest) / 1000);
        if (elapsed < 60) throw `Please wait ${60 - elapsed}s before testing again`;
      }
      node.lastForceTest = now();
      if (!node.registered) throw "Node not registered yet";
      setTimeout(() => {
        node.zired.totalProbed += 20;
        node.zired.cyclesCompleted += 1;
        node.zired.lastCycleAt = iso(now());
      }, config.testCycleMs || 3000);
      return null;
    },
    fetch_node_stats: () => {
      if (!node.registered) throw "Node not registered yet";
      return node.stats;
    },
    claim_node: (args) => {
      if (!node.registered) throw "Node not registered yet";
      return { success: true, message: "Node claimed successfully" };
    },
    get_leaderboard: () => ({ entries: node.leaderboard }),
    get_vpn_status: async () => {
      const v = node.vpn;
      if (v.state === "connected" && v.expiresAt && Date.parse(v.expiresAt) <= now()) node.vpn = disconnectedRecord();
      return node.vpn;
    },
    get_vpn_regions: () => REGIONS,
    start_vpn: async (args) => {
      const s = node.vpn.state;
      if (s === "connected") throw "VPN is already connected. Disconnect first.";
      if (s === "provisioning" || s === "connecting" || s === "disconnecting") throw `VPN is already ${capitalised(s)}, please wait`;
      // The node's state is readable while the connect runs: provisioning, then connecting.
      const connectMs = config.vpnConnectMs != null ? config.vpnConnectMs : 400;
      node.vpn = Object.assign(disconnectedRecord(), { state: "provisioning" });
      await wait(connectMs / 2);
      node.vpn = Object.assign(disconnectedRecord(), { state: "connecting" });
      await wait(connectMs / 2);
      const failure = (config.vpnFailures || []).shift();
      if (failure) {
        node.vpn = Object.assign(disconnectedRecord(), { state: "error", error: failure });
        throw failure;
      }
      node.vpn = connectedRecord(args.regionId, { sessionMs: config.sessionMs });
      return node.vpn;
    },
    stop_vpn: async () => {
      const s = node.vpn.state;
      if (s === "disconnecting") throw "Already disconnecting, please wait";
      if (s === "provisioning" || s === "connecting") throw `Cannot disconnect while ${capitalised(s)}`;
      if (s === "disconnected") return node.vpn;
      node.vpn = Object.assign({}, node.vpn, { state: "disconnecting" });
      await wait(config.vpnDisconnectMs != null ? config.vpnDisconnectMs : 300);
      node.vpn = disconnectedRecord();
      return node.vpn;
    },
    restart_elevated: () => {
      throw "Not supported on this platform";
    },
    save_agent_credentials: (args) => {
      node.credentials = args.json;
      return null;
    },
    load_agent_credentials: () => node.credentials,
    "plugin:app|version": () => node.version,
    "plugin:window|hide": () => null,
    "plugin:window|start_dragging": () => null,
    "plugin:autostart|is_enabled": () => node.autostart,
    "plugin:autostart|enable": () => ((node.autostart = true), null),
    "plugin:autostart|disable": () => ((node.autostart = false), null),
    "plugin:updater|check": () => node.update,
    "plugin:updater|download_and_install": async (args) => {
      const id = Number(String(args.onEvent).replace("__CHANNEL__:", ""));
      const total = (config.download && config.download.total) || 3_000_000;
      const chunks = (config.download && config.download.chunks) || [750_000, 750_000, 750_000, 750_000];
      const events = [{ event: "Started", data: { contentLength: total } }]
        .concat(chunks.map((c) => ({ event: "Progress", data: { chunkLength: c } })))
        .concat(config.download && config.download.failAfter ? [] : [{ event: "Finished" }]);
      for (let index = 0; index < events.length; index++) {
        await wait((config.download && config.download.stepMs) || 200);
        runCallback(id, { index, message: events[index] });
      }
      if (config.download && config.download.failAfter) throw config.download.failAfter;
      // The installation after the download, as long as the test wants to look at it.
      if (config.download && config.download.installMs) await wait(config.download.installMs);
      if (config.download && config.download.failInstall) throw config.download.failInstall;
      return null;
    },
    "plugin:process|restart": () => null,
    "plugin:opener|open_url": (args) => {
      if (!/^https:\/\//.test(args.url)) throw "Not allowed to open url " + args.url;
      return null;
    },
    "plugin:event|listen": (args) => {
      const id = nextEvent++;
      listeners.set(id, { event: args.event, handler: args.handler });
      return id;
    },
    "plugin:event|unlisten": (args) => {
      listeners.delete(args.eventId);
      return null;
    },
  };

  async function answer(cmd, args) {
    const queued = script[cmd];
    const outcome = queued && queued.length ? (queued.length > 1 ? queued.shift() : queued[0]) : null;
    if (outcome && outcome.delayMs) await wait(outcome.delayMs);
    if (outcome && "reject" in outcome) throw outcome.reject;
    if (outcome && "reply" in outcome) return outcome.reply;
    if (cmd.startsWith("plugin:") && !GRANTED.has(cmd)) throw `Command ${cmd} not allowed by ACL`;
    const handler = model[cmd];
    if (handler) return handler(args);
    if (cmd.startsWith("plugin:")) return null;
    throw `Unknown command ${cmd}`;
  }

  function invoke(cmd, args) {
    const record = { cmd, args: clone(args || {}) };
    calls.push(record);
    return new Promise((resolve, reject) => {
      // Replies always arrive in a later turn, as they do from the native side.
      setTimeout(() => {
        Promise.resolve()
          .then(() => answer(cmd, args || {}))
          .then(
            (value) => {
              record.outcome = "resolved";
              resolve(clone(value));
            },
            (error) => {
              record.outcome = "rejected";
              reject(typeof error === "string" ? error : String(error));
            },
          );
      }, 0);
    });
  }

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(clone(payload));
  }

  const label = "popup";
  window.__ZZ_INTERNALS__ = Object.freeze({
    invoke,
    transformCallback,
    unregisterCallback,
    runCallback,
    metadata: { currentWindow: { label }, currentWebview: { label } },
  });

  window.__ZZ_STANDIN__ = {
    node,
    calls,
    connectedRecord,
    disconnectedRecord,
    /** Queues outcomes for a command: {reply}, {reject: "text"}, {delayMs}. The last one sticks. */
    script(cmd, outcomes) {
      script[cmd] = (Array.isArray(outcomes) ? outcomes : [outcomes]).slice();
    },
    unscript(cmd) {
      delete script[cmd];
    },
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) runCallback(l.handler, { event, id, payload });
    },
    listenerCount(event) {
      let n = 0;
      for (const l of listeners.values()) if (l.event === event) n++;
      return n;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
  };
})();
