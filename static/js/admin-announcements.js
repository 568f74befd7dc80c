// Announcements page: saves through the JSON form of the editor (errors in
// place, no lost input), a confirmation before delete, and the colour picker
// beside the navigation colour field. Without script the forms post as
// they are and the page comes back with a notice.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;

  function send(form) {
    return fetch('/admin/announcements', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json' },
      body: new URLSearchParams(new FormData(form))
    }).then(function (res) {
      return res.json().catch(function () { return { success: false, message: '' }; });
    }, function () { return { success: false, message: '' }; });
  }

  var form = document.querySelector('[data-ann-form]');
  if (form) {
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      L.clearErrors(form);
      send(form).then(function (res) {
        if (!res.success) { L.formError(form, res.message); return; }
        var d = res.data || {};
        if (d.draft) { window.location.href = '/admin/announcements?ok=draft&edit=' + encodeURIComponent(d.id); return; }
        var created = Number(form.elements.id.value) <= 0;
        window.location.href = '/admin/announcements?ok=' + (created ? 'created' : 'updated');
      });
    });
    var picker = form.querySelector('[data-nav-color]');
    picker.addEventListener('input', function () { form.elements.nav_text_color.value = picker.value; });
    form.elements.nav_text_color.addEventListener('input', function () {
      var v = form.elements.nav_text_color.value.trim();
      if (/^#[0-9a-f]{6}$/i.test(v)) picker.value = v.toLowerCase();
    });
  }

  document.querySelectorAll('[data-ann-delete]').forEach(function (f) {
    f.addEventListener('submit', function (ev) {
      ev.preventDefault();
      L.confirm(L.t('delete_confirm').replace('{name}', f.getAttribute('data-title')), { danger: true }).then(function (yes) {
        if (!yes) return;
        send(f).then(function (res) {
          if (!res.success) { L.toast(res.message, 'error'); return; }
          window.location.href = '/admin/announcements?ok=deleted';
        });
      });
    });
  });
});
