// Site pages page: the page texts per content language (HTML, or Markdown
// turned into HTML, with a preview), the footer navigation, custom pages
// and the compliance texts.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-sp-config') || {};

  var sections = L.tabs(document.querySelector('[data-sp-sections]'));
  var wanted = { '#sp-nav': 'nav', '#sp-custom': 'custom', '#sp-compliance': 'compliance' }[window.location.hash];
  if (wanted && document.querySelector('[data-tab="' + wanted + '"]')) sections.select(wanted);

  function post(payload) { return L.api('POST', '/api/admin/site-pages', payload); }

  // ---- A small Markdown dialect: headings, paragraphs, lists, quotes,
  // code, rules, emphasis, code spans and links. Lines that begin with "<"
  // are HTML and pass through, so HTML written before stays as it is.
  function safeHref(url) {
    url = url.trim();
    return /^(https?:\/\/|mailto:|\/(?![\/\\])|#)/i.test(url) ? url : '#';
  }
  function inline(text) {
    var codes = [];
    text = text.replace(/`([^`]+)`/g, function (m, c) { codes.push(c); return '\u0000' + (codes.length - 1) + '\u0000'; });
    text = L.esc(text)
      .replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, function (m, label, url) { return '<a href="' + L.esc(safeHref(url.replace(/&amp;/g, '&'))) + '">' + label + '</a>'; })
      .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
      .replace(/(^|[^*])\*([^*]+)\*/g, '$1<em>$2</em>');
    return text.replace(/\u0000(\d+)\u0000/g, function (m, i) { return '<code>' + L.esc(codes[Number(i)]) + '</code>'; });
  }
  function markdown(src) {
    var lines = src.replace(/\r\n?/g, '\n').split('\n');
    var out = [];
    var i = 0;
    function listBlock(re, tag) {
      var items = [];
      while (i < lines.length && re.test(lines[i])) { items.push('<li>' + inline(lines[i].replace(re, '')) + '</li>'); i++; }
      out.push('<' + tag + '>' + items.join('') + '</' + tag + '>');
    }
    while (i < lines.length) {
      var line = lines[i];
      var m;
      if (!line.trim()) { i++; continue; }
      if (/^```/.test(line)) {
        var code = [];
        i++;
        while (i < lines.length && !/^```/.test(lines[i])) code.push(lines[i++]);
        i++;
        out.push('<pre><code>' + L.esc(code.join('\n')) + '</code></pre>');
      } else if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) {
        out.push('<h' + m[1].length + '>' + inline(m[2].replace(/\s#+\s*$/, '')) + '</h' + m[1].length + '>');
        i++;
      } else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
        out.push('<hr>');
        i++;
      } else if (/^\s*</.test(line)) {
        var html = [];
        while (i < lines.length && lines[i].trim()) html.push(lines[i++]);
        out.push(html.join('\n'));
      } else if (/^\s*>/.test(line)) {
        var quote = [];
        while (i < lines.length && /^\s*>/.test(lines[i])) quote.push(lines[i++].replace(/^\s*>\s?/, ''));
        out.push('<blockquote>' + markdown(quote.join('\n')) + '</blockquote>');
      } else if (/^\s*[-*+]\s+/.test(line)) {
        listBlock(/^\s*[-*+]\s+/, 'ul');
      } else if (/^\s*\d+[.)]\s+/.test(line)) {
        listBlock(/^\s*\d+[.)]\s+/, 'ol');
      } else {
        var para = [];
        while (i < lines.length && lines[i].trim() && !/^(#{1,6}\s|```|\s*>|\s*[-*+]\s+|\s*\d+[.)]\s+|\s*<)/.test(lines[i])) para.push(lines[i++].trim());
        out.push('<p>' + inline(para.join(' ')) + '</p>');
      }
    }
    return out.join('\n');
  }

  // ---- Page texts.
  var pageForm = document.querySelector('[data-page-form]');
  var body = pageForm.elements.body;
  var frame = document.querySelector('[data-body-preview]');
  var badge = document.querySelector('[data-overlay-badge]');
  function mode() { return pageForm.querySelector('[name=mode]:checked').value; }
  function html() { return mode() === 'markdown' ? markdown(body.value) : body.value; }
  // The preview runs no script (sandboxed frame) and borrows the site's look.
  function drawPreview() {
    frame.srcdoc = '<!DOCTYPE html><html><head><meta charset="utf-8"><style>body{font:15px/1.6 system-ui,sans-serif;color:#0f172a;margin:14px;}' +
      'a{color:#2563eb}pre{background:#f1f5f9;padding:10px;border-radius:6px;overflow:auto}code{font-size:0.9em}blockquote{border-left:3px solid #cbd5e1;margin:0;padding-left:12px;color:#475569}img{max-width:100%}</style></head><body>' +
      html() + '</body></html>';
  }
  var timer = null;
  body.addEventListener('input', function () { clearTimeout(timer); timer = setTimeout(drawPreview, 250); });
  pageForm.addEventListener('change', function (ev) {
    if (ev.target.name !== 'mode') return;
    document.querySelector('[data-mode-hint]').textContent = L.t(mode() === 'markdown' ? 'markdown_hint' : 'html_hint');
    drawPreview();
  });
  drawPreview();

  document.querySelector('[data-content-lang]').addEventListener('change', function (ev) {
    window.location.href = '/admin/site-pages?page=' + encodeURIComponent(cfg.page) + '&content_lang=' + encodeURIComponent(ev.target.value) + '#sd-sitepages-public';
  });

  function showPage(d) {
    pageForm.elements.title.value = d.values['page.title'] || '';
    body.value = d.values['page.body'] || '';
    pageForm.querySelector('[name=mode][value=html]').checked = true;
    document.querySelector('[data-mode-hint]').textContent = L.t('html_hint');
    badge.textContent = L.t(d.has_overlay ? 'customised' : 'pack_text');
    badge.classList.toggle('lm-badge--info', !!d.has_overlay);
    var reset = document.querySelector('[data-reset]');
    if (reset) reset.disabled = !d.has_overlay;
    drawPreview();
  }
  pageForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(pageForm);
    post({ action: 'save', page: cfg.page, content_lang: cfg.content_lang, values: { 'page.title': pageForm.elements.title.value, 'page.body': html() } }).then(function (res) {
      if (!res.ok) { L.formError(pageForm, res.body.message); return; }
      showPage(res.body.data);
      L.toast(L.t('saved'));
    });
  });
  var resetBtn = document.querySelector('[data-reset]');
  if (resetBtn) resetBtn.addEventListener('click', function () {
    L.confirm(L.t('reset_confirm')).then(function (yes) {
      if (!yes) return;
      post({ action: 'reset', page: cfg.page, content_lang: cfg.content_lang }).then(function (res) {
        if (!res.ok) { L.formError(pageForm, res.body.message); return; }
        showPage(res.body.data);
        L.toast(L.t('reset_done'));
      });
    });
  });
  var delBtn = document.querySelector('[data-delete-custom]');
  if (delBtn) delBtn.addEventListener('click', function () {
    L.confirm(L.t('delete_confirm'), { danger: true }).then(function (yes) {
      if (!yes) return;
      post({ action: 'delete_custom', page: cfg.page, content_lang: cfg.content_lang }).then(function (res) {
        if (!res.ok) { L.formError(pageForm, res.body.message); return; }
        window.location.href = res.body.data.redirect;
      });
    });
  });

  // ---- Footer navigation.
  var navForm = document.querySelector('[data-nav-form]');
  navForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(navForm);
    var items = Array.prototype.map.call(navForm.querySelectorAll('[data-nav-item]'), function (tr) {
      return {
        stem: tr.getAttribute('data-nav-item'),
        label: tr.querySelector('[name=label]').value.trim(),
        url: tr.querySelector('[name=url]').value.trim(),
        sort: Number(tr.querySelector('[name=sort]').value) || 0,
        enabled: tr.querySelector('[name=enabled]').checked
      };
    });
    post({ action: 'save_nav', items: items }).then(function (res) {
      if (!res.ok) { L.formError(navForm, res.body.message); return; }
      L.toast(L.t('nav_saved'));
    });
  });

  // ---- Custom pages.
  if (!document.querySelector('[data-tab-panel="custom"] .lm-plain-list a')) document.querySelector('[data-no-custom]').hidden = false;
  var customForm = document.querySelector('[data-custom-form]');
  if (customForm) customForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var box = document.querySelector('[data-custom-error]');
    box.hidden = true;
    post({ action: 'create_custom', custom_stem: customForm.elements.custom_stem.value.trim(), custom_label: customForm.elements.custom_label.value.trim(), content_lang: cfg.content_lang }).then(function (res) {
      if (!res.ok) { box.textContent = res.body.message || L.t('error_generic'); box.hidden = false; return; }
      window.location.href = res.body.data.redirect;
    });
  });

  // ---- Compliance texts.
  var compForm = document.querySelector('[data-compliance-form]');
  if (compForm) compForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(compForm);
    var payload = { action: 'save_compliance', compliance_enabled: compForm.elements.compliance_enabled.checked };
    ['gdpr_link', 'gdpr_title', 'gdpr_body', 'ccpa_link', 'ccpa_title', 'ccpa_body', 'cookie_title', 'cookie_body'].forEach(function (k) {
      payload['compliance_' + k] = compForm.elements['compliance_' + k].value;
    });
    post(payload).then(function (res) {
      if (!res.ok) { L.formError(compForm, res.body.message); return; }
      L.toast(L.t('compliance_saved'));
    });
  });
});
