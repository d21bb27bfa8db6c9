// Front-end of the notification plugin.
(function () {
  var zz = window.__ZZ__;
  if (!zz) return;
  var invoke = zz.core.invoke;
  zz.notification = {
    isPermissionGranted: function () { return invoke('plugin:notification|is_permission_granted'); },
    requestPermission: function () { return invoke('plugin:notification|request_permission'); },
    sendNotification: function (options) {
      if (typeof options === 'string') options = { title: options };
      return invoke('plugin:notification|notify', { options: options });
    }
  };
})();
