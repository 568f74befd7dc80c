// Themes page: the theme package, its colour (or any hex colour) and cover
// style, with a live preview of the choice.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var state = L.data('lm-themes-data') || {};
  var form = document.querySelector('[data-theme-form]');
  var colorBox = document.querySelector('[data-color-options]');
  var coverBox = document.querySelector('[data-cover-options]');
  var customRadio = document.querySelector('[data-custom-radio]');
  var customColor = document.querySelector('[data-custom-color]');
  var customCode = document.querySelector('[data-custom-code]');
  var preview = document.querySelector('[data-theme-preview]');
  var HEX = /^#[0-9a-f]{6}$/i;

  function themeById(id) { return (state.themes || []).filter(function (t) { return t.id === id; })[0]; }
  function currentTheme() {
    var r = form.querySelector('[name=frontend_theme]:checked');
    return themeById(r ? r.value : state.theme) || { colors: [], cover_styles: [] };
  }

  function option(name, item, checked, wide) {
    var bg = item.swatch || '';
    return '<label class="lm-swatch' + (wide ? ' lm-swatch--wide' : '') + '" title="' + L.esc(item.name || item.id) + '">' +
      '<input type="radio" name="' + name + '" value="' + L.esc(item.id) + '"' + (checked ? ' checked' : '') + '>' +
      '<span class="lm-swatch__chip" data-bg="' + L.esc(bg) + '"></span><span class="lm-swatch__name">' + L.esc(item.name || item.id) + '</span></label>';
  }
  // Swatches are CSS values of the theme package: set through the style object.
  function paintChips(root) {
    root.querySelectorAll('[data-bg]').forEach(function (chip) { chip.style.background = chip.getAttribute('data-bg') || 'var(--a-surface-2)'; });
  }

  function drawOptions(selColor, selCover) {
    var t = currentTheme();
    var colors = t.colors || [];
    var custom = HEX.test(selColor || '');
    if (!custom && !colors.some(function (c) { return c.id === selColor; })) selColor = t.default_color || (colors[0] && colors[0].id);
    colorBox.innerHTML = colors.map(function (c) { return option('theme_color', c, !custom && c.id === selColor, false); }).join('');
    customRadio.checked = custom;
    if (custom) { customColor.value = selColor.toLowerCase(); customCode.textContent = customColor.value; }
    var covers = t.cover_styles || [];
    if (!covers.some(function (c) { return c.id === selCover; })) selCover = t.default_cover_style || (covers[0] && covers[0].id);
    coverBox.innerHTML = covers.map(function (c) { return option('cover_style', c, c.id === selCover, true); }).join('');
    paintChips(colorBox);
    paintChips(coverBox);
    drawPreview();
  }

  function chosen() {
    var c = form.querySelector('[name=theme_color]:checked');
    var color = c ? (c.value === 'custom' ? customColor.value : c.value) : '';
    var cv = form.querySelector('[name=cover_style]:checked');
    return { theme: currentTheme().id || state.theme, color: color, cover: cv ? cv.value : '' };
  }

  // The shades the public pages derive from a colour (the page head's
  // palette): the fill under white text is the colour darkened until white
  // on it reaches 4.6:1, and accent-coloured text is that fill a step darker.
  function shades(hex) {
    var rgb = [1, 3, 5].map(function (i) { return parseInt(hex.slice(i, i + 2), 16); });
    function darken(t) { return rgb.map(function (v) { return Math.floor(v * (1 - t) + 0.5); }); }
    function whiteContrast(c) {
      var l = c.map(function (v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
      return 1.05 / (0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2] + 0.05);
    }
    function css(c) { return '#' + c.map(function (v) { return ('0' + Math.min(255, Math.max(0, v)).toString(16)).slice(-2); }).join(''); }
    var step = 0;
    while (step < 50 && whiteContrast(darken(step * 0.02)) < 4.6) step++;
    return { solid: css(darken(step * 0.02)), text: css(darken(Math.min(1, step * 0.02 + 0.1))) };
  }

  function drawPreview() {
    var t = currentTheme();
    var pick = chosen();
    var accent = pick.color;
    var c = (t.colors || []).filter(function (x) { return x.id === pick.color; })[0];
    if (!HEX.test(accent)) accent = c && c.swatch ? c.swatch : '#2563eb';
    var sh = shades(HEX.test(accent) ? accent : '#2563eb');
    preview.style.setProperty('--pv-accent', accent);
    preview.style.setProperty('--pv-solid', sh.solid);
    preview.style.setProperty('--pv-text', sh.text);
    var cover = (t.cover_styles || []).filter(function (x) { return x.id === pick.cover; })[0];
    var coverEl = preview.querySelector('[data-preview-cover]');
    coverEl.style.background = '';
    coverEl.style.background = cover && cover.swatch ? cover.swatch : accent;
    // The caption names the choices as the lists show them, not by their ids.
    var colorName = HEX.test(pick.color) ? pick.color : (c && c.name) || pick.color;
    document.querySelector('[data-preview-caption]').textContent = [t.name, colorName, (cover && cover.name) || pick.cover].filter(Boolean).join(' · ');
  }

  form.addEventListener('change', function (ev) {
    if (ev.target.name === 'frontend_theme') {
      var t = currentTheme();
      drawOptions(t.selected_color, t.selected_cover_style);
      return;
    }
    drawPreview();
  });
  customColor.addEventListener('input', function () {
    customRadio.checked = true;
    customCode.textContent = customColor.value;
    drawPreview();
  });

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var pick = chosen();
    L.api('POST', '/api/admin/themes', { frontend_theme: pick.theme, theme_color: pick.color, cover_style: pick.cover }).then(function (res) {
      if (!res.ok) { L.toast(res.body.message, 'error'); return; }
      var d = res.body.data;
      if (d.themes) state.themes = d.themes;
      state.theme = d.frontend_theme;
      var radio = form.querySelector('[name=frontend_theme][value="' + CSS.escape(d.frontend_theme) + '"]');
      if (radio) radio.checked = true;
      document.querySelectorAll('[data-active-badge]').forEach(function (b) { b.hidden = b.closest('.lm-theme-card').querySelector('input').value !== d.frontend_theme; });
      drawOptions(d.theme_color, d.cover_style);
      L.toast(res.body.message);
    });
  });

  drawOptions(state.color, state.cover);
});
