// Front-end of the process plugin.
(function () {
  var zz = window.__ZZ__;
  if (!zz) return;
  var invoke = zz.core.invoke;
  zz.process = {
    exit: function (code) { return invoke('plugin:process|exit', { code: code || 0 }); },
    relaunch: function () { return invoke('plugin:process|restart'); }
  };
})();
