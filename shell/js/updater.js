// Front-end of the updater.
(function () {
  var zz = window.__ZZ__;
  if (!zz) return;
  var invoke = zz.core.invoke;
  zz.updater = {
    check: function (options) { return invoke('plugin:updater|check', options || {}); },
    downloadAndInstall: function (rid, onEvent) {
      var id = zz.core.transformCallback(function (m) { if (onEvent) onEvent(m.message); });
      return invoke('plugin:updater|download_and_install', { rid: rid, onEvent: '__CHANNEL__:' + id });
    }
  };
})();
