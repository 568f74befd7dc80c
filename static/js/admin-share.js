// Share bar page: the bar switch and the platforms it offers.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var form = document.querySelector('[data-share-form]');
  var count = document.querySelector('[data-share-count]');
  function boxes() { return Array.prototype.slice.call(form.querySelectorAll('[name=platform]')); }
  function showCount() {
    count.textContent = boxes().filter(function (b) { return b.checked; }).length + ' / ' + count.getAttribute('data-total');
  }
  form.addEventListener('change', showCount);
  document.querySelectorAll('[data-share-all]').forEach(function (b) {
    b.addEventListener('click', function () {
      var on = b.getAttribute('data-share-all') === '1';
      boxes().forEach(function (x) { x.checked = on; });
      showCount();
    });
  });
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var platforms = {};
    boxes().forEach(function (b) { platforms[b.value] = b.checked; });
    L.api('POST', '/api/admin/share', { share_bar_enabled: form.elements.share_bar_enabled.checked, platforms: platforms }).then(function (res) {
      L.toast(res.body.message, res.ok ? 'ok' : 'error');
    });
  });
});
