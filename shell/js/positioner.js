// Front-end of the window positioner.
(function () {
  var zz = window.__ZZ__;
  if (!zz) return;
  var invoke = zz.core.invoke;
  zz.positioner = {
    moveWindow: function (position) { return invoke('plugin:positioner|move_window', { position: position }); },
    setTrayIconState: function (position, size) {
      return invoke('plugin:positioner|set_tray_icon_state', { position: position, size: size });
    }
  };
})();
