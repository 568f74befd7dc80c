// Site settings page: identity, logo (text with an icon, or an uploaded
// picture) with a live preview, language, the favicon and the own OAuth2
// link.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-settings-config') || {};
  var form = document.querySelector('[data-settings-form]');
  var el = form.elements;

  function logoType() { return form.querySelector('[name=logo_type]:checked').value; }

  // ---- Logo preview, as the public header draws it.
  var preview = document.querySelector('[data-logo-preview]');
  function drawPreview() {
    var type = logoType();
    document.querySelectorAll('[data-logo-pane]').forEach(function (p) { p.hidden = p.getAttribute('data-logo-pane') !== type; });
    var name = el.name.value.trim() || cfg.site_name || '';
    if (type === 'image') {
      var src = el.logo_image.value;
      preview.innerHTML = src ? '<img src="' + L.esc(src) + '" alt="" height="32">' : '<span class="lm-muted">' + L.esc(L.t('logo_needed')) + '</span>';
      return;
    }
    var text = el.logo_text.value.trim() || name;
    var icon = el.logo_icon.value.trim().split(/\s+/).pop() || '';
    var size = Number(el.logo_icon_size.value) || 28;
    var html = '';
    if (icon) {
      html += '<span class="lm-logo-preview__icon' + (el.logo_icon_shape.value === 'circle' ? ' is-circle' : '') + '" style="width:' + size + 'px;height:' + size + 'px;background:' + L.esc(el.logo_icon_color.value) + ';font-size:' + Math.round(size * 0.6) + 'px"><i class="bx ' + L.esc(icon) + '"></i></span>';
    }
    var color = el.logo_text_color.hasAttribute('data-unset') ? '' : 'color:' + L.esc(el.logo_text_color.value) + ';';
    html += '<span class="lm-logo-preview__text" style="' + color + 'font-size:' + (Number(el.logo_font_size.value) || 16) + 'px">' + L.esc(text) + '</span>';
    preview.innerHTML = html;
  }
  form.addEventListener('input', function (ev) {
    var t = ev.target;
    if (t.type === 'color') {
      t.removeAttribute('data-unset');
      var code = t.parentNode.querySelector('[data-color-value]');
      if (code) code.textContent = t.value;
    }
    if (t.type === 'range') document.querySelector('[data-range-out="' + t.name + '"]').textContent = t.value + ' px';
    drawPreview();
  });
  form.addEventListener('change', drawPreview);
  var reset = form.querySelector('[data-color-reset]');
  if (reset) reset.addEventListener('click', function () {
    el.logo_text_color.setAttribute('data-unset', '');
    reset.parentNode.querySelector('[data-color-value]').textContent = L.t('theme_default');
    drawPreview();
  });
  drawPreview();

  // The logo text and the site name are two settings: the name is shown
  // beside the field and can be taken over with one click.
  var siteNameEl = document.querySelector('[data-logo-site-name]');
  function showSiteName() { siteNameEl.textContent = el.name.value.trim() || cfg.site_name || ''; }
  el.name.addEventListener('input', showSiteName);
  var useName = document.querySelector('[data-logo-use-name]');
  if (useName) useName.addEventListener('click', function () {
    el.logo_text.value = el.name.value.trim() || cfg.site_name || '';
    drawPreview();
    el.logo_text.focus();
  });

  // ---- Logo upload: the picture is stored at once; saving the settings makes it the logo.
  var logoFile = form.querySelector('[data-logo-file]');
  if (logoFile) logoFile.addEventListener('change', function () {
    var file = logoFile.files[0];
    if (!file) return;
    var bar = document.querySelector('[data-logo-progress]');
    var err = document.querySelector('[data-logo-error]');
    err.hidden = true;
    bar.hidden = false;
    var fd = new FormData();
    fd.append('logo', file);
    L.upload('/api/admin/logo-upload', fd, function (f) { bar.firstElementChild.style.width = Math.round(f * 100) + '%'; }).then(function (res) {
      bar.hidden = true;
      logoFile.value = '';
      if (!res.ok) { err.textContent = res.body.message || L.t('error_generic'); err.hidden = false; return; }
      var url = res.body.data.logo;
      el.logo_image.value = url;
      var img = document.querySelector('[data-logo-img]');
      img.src = url + '?t=' + Date.now();
      img.hidden = false;
      var none = document.querySelector('[data-logo-none]');
      if (none) none.remove();
      document.querySelector('[data-logo-address]').textContent = url;
      // An uploaded picture is meant as the logo: the form switches to it.
      form.querySelector('[name=logo_type][value=image]').checked = true;
      drawPreview();
      L.toast(L.t('logo_uploaded'));
    });
  });

  // ---- Save.
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(form);
    var type = logoType();
    if (type === 'image' && !el.logo_image.value) { L.formError(form, L.t('logo_needed')); return; }
    var payload = {
      app: {
        name: el.name.value.trim(),
        description: el.description.value.trim(),
        keywords: el.keywords.value.trim(),
        logo_type: type,
        logo: type === 'image' ? el.logo_image.value : el.logo_text.value.trim(),
        logo_icon: el.logo_icon.value.trim(),
        logo_icon_color: el.logo_icon_color.value,
        logo_icon_shape: el.logo_icon_shape.value,
        logo_icon_size: Number(el.logo_icon_size.value),
        logo_font_size: Number(el.logo_font_size.value),
        logo_text_color: el.logo_text_color.hasAttribute('data-unset') ? '' : el.logo_text_color.value
      },
      language_default: el.language_default.value,
      language_allow_switch: el.language_allow_switch.checked
    };
    if (Array.from(payload.app.name).length > 120) { L.fieldError(form, 'name', true); el.name.focus(); return; }
    L.api('POST', '/api/admin/settings', payload).then(function (res) {
      if (!res.ok) {
        if (/^site name too long/.test(res.body.reply_message || '')) { L.fieldError(form, 'name', true); el.name.focus(); return; }
        L.formError(form, res.body.message);
        L.toast(res.body.message, 'error');
        return;
      }
      // A blank name keeps the stored one: say so and show it again.
      var kept = !payload.app.name && cfg.site_name;
      cfg.site_name = payload.app.name || cfg.site_name;
      if (kept) { el.name.value = cfg.site_name; showSiteName(); }
      L.toast(kept ? L.t('name_kept').replace('{name}', cfg.site_name) : L.t('saved'));
      // The back office follows a new default language on the next page.
      if (res.body.data && res.body.data.language_default !== initialLang) window.location.reload();
    });
  });
  var initialLang = el.language_default.value;

  // ---- Favicon.
  var favFile = document.querySelector('[data-favicon-file]');
  var favImg = document.querySelector('[data-favicon-img]');
  var favClear = document.querySelector('[data-favicon-clear]');
  var favErr = document.querySelector('[data-favicon-error]');
  var favNone = document.querySelector('[data-favicon-none]');
  // A site without any favicon file: a placeholder instead of a broken picture.
  favImg.addEventListener('error', function () { favImg.hidden = true; favNone.hidden = false; });
  favImg.addEventListener('load', function () { favImg.hidden = false; favNone.hidden = true; });
  if (favImg.complete && favImg.naturalWidth === 0) { favImg.hidden = true; favNone.hidden = false; }
  function favShow(res) {
    if (!res.ok) { favErr.textContent = res.body.message || L.t('error_generic'); favErr.hidden = false; return; }
    var d = res.body.data;
    favImg.src = d.href;
    favClear.hidden = !d.custom;
    document.querySelector('[data-favicon-state]').textContent = L.t(d.custom ? 'favicon_custom' : 'favicon_default');
    L.toast(res.body.message);
  }
  if (favFile) favFile.addEventListener('change', function () {
    var file = favFile.files[0];
    if (!file) return;
    var bar = document.querySelector('[data-favicon-progress]');
    favErr.hidden = true;
    bar.hidden = false;
    var fd = new FormData();
    fd.append('favicon_file', file);
    L.upload('/api/admin/favicon', fd, function (f) { bar.firstElementChild.style.width = Math.round(f * 100) + '%'; }).then(function (res) {
      bar.hidden = true;
      favFile.value = '';
      favShow(res);
    });
  });
  if (favClear) favClear.addEventListener('click', function () {
    favErr.hidden = true;
    L.api('POST', '/api/admin/favicon/clear', {}).then(favShow);
  });

  // ---- OAuth2 unlink.
  var unlink = document.querySelector('[data-oauth-unlink]');
  if (unlink) unlink.addEventListener('click', function () {
    var box = document.querySelector('[data-oauth-error]');
    box.hidden = true;
    L.api('POST', '/api/admin/oauth/unlink', {}).then(function (res) {
      if (!res.ok) { box.textContent = res.body.message || L.t('error_generic'); box.hidden = false; return; }
      window.location.reload();
    });
  });
});
