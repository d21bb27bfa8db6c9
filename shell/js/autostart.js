// Front-end of the start-at-login plugin.
(function () {
  var zz = window.__ZZ__;
  if (!zz) return;
  var invoke = zz.core.invoke;
  zz.autostart = {
    enable: function () { return invoke('plugin:autostart|enable'); },
    disable: function () { return invoke('plugin:autostart|disable'); },
    isEnabled: function () { return invoke('plugin:autostart|is_enabled'); }
  };
})();
