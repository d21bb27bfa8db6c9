// Front-end of the link opener: links meant for a new window go to the opener instead.
(function () {
  var zz = window.__ZZ__;
  if (!zz) return;
  var invoke = zz.core.invoke;
  zz.opener = {
    openUrl: function (url, withApp) { return invoke('plugin:opener|open_url', { url: url, with: withApp }); }
  };
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    zz.opener.openUrl(url.toString()).catch(function (err) { console.error(err); });
  });
})();
