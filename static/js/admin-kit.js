// Helpers of the back-office pages (window.LMAdmin): JSON calls, uploads
// with progress, escaping, dialogs, tabs, toasts, inline form errors, paging,
// times and sizes, job progress polling; and the own password change behind the account menu. Page scripts load with "defer" and start
// on DOMContentLoaded, when this file has run.
(function () {
  'use strict';

  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  // Resolves {ok, status, body}; body is the parsed JSON envelope (or {}),
  // its message in the page's language when it is a fixed text the page
  // knows (say).
  function send(url, opts) {
    return fetch(url, opts).then(function (res) {
      return res.text().then(function (text) {
        var body = {};
        try { body = text ? JSON.parse(text) : {}; } catch (e) { body = { message: text }; }
        if (res.status === 401) { window.location.href = '/admin/login'; }
        sayMessage(body);
        return { ok: res.ok && body.success !== false, status: res.status, body: body };
      });
    }, function () {
      return { ok: false, status: 0, body: { message: '' } };
    });
  }

  function api(method, url, payload) {
    var opts = { method: method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (payload !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(payload);
    }
    return send(url, opts);
  }

  // A form-encoded POST (endpoints that read form fields); resolves as api().
  function postForm(url, fields) {
    var body = new URLSearchParams();
    Object.keys(fields || {}).forEach(function (k) { body.append(k, fields[k]); });
    return send(url, {
      method: 'POST', credentials: 'same-origin', body: body,
      headers: { Accept: 'application/json', 'Content-Type': 'application/x-www-form-urlencoded' }
    });
  }

  // The page's texts: <script type="application/json" id="lm-i18n">.
  // Texts of the page (id "lm-i18n") over the shared ones ("lm-i18n-common").
  var texts = null;
  function t(key) {
    if (!texts) texts = Object.assign({}, data('lm-i18n-common') || {}, data('lm-i18n') || {});
    return texts[key] || key;
  }

  // A count phrase: the "_one" form of the key for exactly 1 (when the
  // page has it), else the key's text; "{n}" becomes the count.
  function tn(key, n) {
    t('');
    var one = Number(n) === 1 && texts[key + '_one'];
    return (one || t(key)).replace(/\{n\}/g, String(n));
  }

  // The server's fixed reply texts (id "lm-i18n-replies", and a page's own
  // "wire" texts over them) in the page's language. A key ending in a blank
  // or a colon is a prefix whose rest fills "{detail}"; one starting with a
  // blank is a suffix whose head fills "{version}". Unknown texts stay.
  var wire = null;
  function say(msg) {
    if (!wire) {
      var page = t('wire');
      wire = Object.assign({}, data('lm-i18n-replies') || {}, typeof page === 'object' ? page : {});
    }
    msg = String(msg == null ? '' : msg);
    if (Object.prototype.hasOwnProperty.call(wire, msg)) return wire[msg];
    var keys = Object.keys(wire);
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i];
      if (k.charAt(0) === ' ' && msg.length > k.length && msg.slice(-k.length) === k) {
        return wire[k].replace('{version}', msg.slice(0, -k.length));
      }
      if (/[\s:：]$/.test(k) && msg.indexOf(k) === 0 && msg.length > k.length) {
        return wire[k].replace('{detail}', msg.slice(k.length));
      }
    }
    return msg;
  }
  // The envelope's message as the page shows it; the text as sent stays in
  // reply_message for pages that test it.
  function sayMessage(body) {
    if (!body || typeof body.message !== 'string' || !body.message) return;
    body.reply_message = body.message;
    body.message = say(body.message);
  }

  function data(id) {
    var el = document.getElementById(id);
    if (!el) return null;
    try { return JSON.parse(el.textContent); } catch (e) { return null; }
  }

  function openDialog(dlg) {
    if (!dlg) return;
    clearErrors(dlg);
    if (typeof dlg.showModal === 'function') dlg.showModal(); else dlg.setAttribute('open', '');
    var first = dlg.querySelector('input:not([type=hidden]):not([disabled]):not([readonly]), select, textarea');
    if (first) first.focus();
  }
  function closeDialog(dlg) {
    if (!dlg) return;
    if (typeof dlg.close === 'function') dlg.close(); else dlg.removeAttribute('open');
  }

  function clearErrors(root) {
    root.querySelectorAll('[data-form-error]').forEach(function (el) { el.hidden = true; el.textContent = ''; });
    root.querySelectorAll('[data-error-for]').forEach(function (el) { el.hidden = true; });
    root.querySelectorAll('.is-invalid').forEach(function (el) { el.classList.remove('is-invalid'); });
  }
  function formError(root, message) {
    var box = root.querySelector('[data-form-error]');
    if (!box) return;
    box.textContent = message || t('error_generic');
    box.hidden = false;
  }
  function fieldError(root, name, show) {
    var input = root.querySelector('[name="' + name + '"]');
    var msg = root.querySelector('[data-error-for="' + name + '"]');
    if (input) input.classList.toggle('is-invalid', !!show);
    if (msg) msg.hidden = !show;
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function fmtTime(unix) {
    unix = Number(unix) || 0;
    if (unix <= 0) return '—';
    var d = new Date(unix * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  // A chart's date label (YYYY-MM-DD, YYYY-MM, or MM-DD of a series that
  // ends today) written the way the page's language writes dates; any
  // other label as it is.
  function fmtChartDate(label) {
    var s = String(label == null ? '' : label);
    var now = new Date(), d, opts, m;
    if ((m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s))) {
      d = new Date(+m[1], +m[2] - 1, +m[3]);
      opts = { month: 'short', day: 'numeric' };
    } else if ((m = /^(\d{2})-(\d{2})$/.exec(s))) {
      d = new Date(now.getFullYear(), +m[1] - 1, +m[2]);
      if (d > now) d.setFullYear(d.getFullYear() - 1);
      opts = { month: 'short', day: 'numeric' };
    } else if ((m = /^(\d{4})-(\d{2})$/.exec(s))) {
      d = new Date(+m[1], +m[2] - 1, 1);
      opts = { year: 'numeric', month: 'short' };
    } else {
      return s;
    }
    try { return new Intl.DateTimeFormat(document.documentElement.lang || undefined, opts).format(d); } catch (e) { return s; }
  }
  function fmtChartDates(labels) { return (labels || []).map(fmtChartDate); }

  // A byte count as B, KiB or MiB.
  function fmtBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
    return (n / 1048576).toFixed(1) + ' MiB';
  }

  // A pager under a table: state {page, size}; render(total) draws it.
  function pager(el, size, onChange) {
    var state = { page: 1, size: size };
    function render(total) {
      if (!el) return;
      var pages = Math.max(1, Math.ceil(total / state.size));
      if (state.page > pages) state.page = pages;
      var from = total === 0 ? 0 : (state.page - 1) * state.size + 1;
      var to = Math.min(total, state.page * state.size);
      el.innerHTML = '<span>' + esc(t('pager_range').replace('{from}', from).replace('{to}', to).replace('{total}', total)) + '</span>' +
        '<span class="lm-pager__btns">' +
        '<button type="button" class="lm-btn lm-btn--ghost lm-btn--sm" data-page="prev"' + (state.page <= 1 ? ' disabled' : '') + ' aria-label="' + esc(t('pager_prev')) + '"><i class="bx bx-chevron-left"></i></button>' +
        '<span>' + state.page + ' / ' + pages + '</span>' +
        '<button type="button" class="lm-btn lm-btn--ghost lm-btn--sm" data-page="next"' + (state.page >= pages ? ' disabled' : '') + ' aria-label="' + esc(t('pager_next')) + '"><i class="bx bx-chevron-right"></i></button>' +
        '</span>';
    }
    if (el) el.addEventListener('click', function (ev) {
      var b = ev.target.closest('[data-page]');
      if (!b || b.disabled) return;
      state.page += b.getAttribute('data-page') === 'next' ? 1 : -1;
      onChange();
    });
    return {
      state: state,
      slice: function (items) { return items.slice((state.page - 1) * state.size, state.page * state.size); },
      reset: function () { state.page = 1; },
      render: render
    };
  }

  // ask(dlg, {title, text, ok, danger, input: {label, value}, run(value)})
  // fills a dialog holding [data-confirm-text] and [data-confirm-ok] (and
  // optionally [data-confirm-title] and a [data-confirm-input-wrap] with an
  // input named "value"). Confirming calls run(value) (a promise of an api
  // result) and closes on success, showing the error otherwise. Resolves
  // run's result (the value when there is no run), or null when dismissed.
  function ask(dlg, opts) {
    var form = dlg.querySelector('form');
    var okBtn = dlg.querySelector('[data-confirm-ok]');
    var title = dlg.querySelector('[data-confirm-title]');
    var wrap = dlg.querySelector('[data-confirm-input-wrap]');
    var input = form.elements.value;
    if (title && opts.title != null) title.textContent = opts.title;
    dlg.querySelector('[data-confirm-text]').textContent = opts.text || '';
    okBtn.textContent = opts.ok || t('ok');
    okBtn.classList.toggle('lm-btn--danger', !!opts.danger);
    if (wrap) {
      wrap.hidden = !opts.input;
      if (opts.input) {
        dlg.querySelector('[data-confirm-input-label]').textContent = opts.input.label || '';
        input.value = opts.input.value || '';
      }
    }
    return new Promise(function (resolve) {
      var settled = false;
      function finish(v) {
        if (settled) return;
        settled = true;
        form.removeEventListener('submit', onSubmit);
        dlg.removeEventListener('close', onClose);
        resolve(v);
      }
      function onClose() { finish(null); }
      function onSubmit(ev) {
        ev.preventDefault();
        clearErrors(form);
        var value = opts.input ? input.value.trim() : true;
        var run = opts.run ? opts.run(value) : Promise.resolve(value);
        okBtn.disabled = true;
        Promise.resolve(run).then(function (res) {
          okBtn.disabled = false;
          if (res && res.ok === false) { formError(form, res.body && res.body.message); return; }
          finish(res);
          closeDialog(dlg);
        });
      }
      form.addEventListener('submit', onSubmit);
      dlg.addEventListener('close', onClose);
      openDialog(dlg);
      if (opts.input) { input.focus(); input.select(); }
      else okBtn.focus();
    });
  }

  // A confirm-before-delete dialog: open(id, name) asks about the item;
  // confirming sends DELETE urlPrefix + id, then closes and calls done.
  function deleteDialog(dlg, urlPrefix, done) {
    var okText = dlg.querySelector('[data-confirm-ok]').textContent;
    return {
      open: function (itemId, name) {
        ask(dlg, {
          text: t('delete_confirm').replace('{name}', name), ok: okText, danger: true,
          run: function () { return api('DELETE', urlPrefix + itemId); }
        }).then(function (res) { if (res) done(); });
      }
    };
  }

  // A multipart upload with progress: resolves {ok, status, body} like api;
  // onProgress(fraction 0..1) is called while the body is sent.
  function upload(url, formData, onProgress) {
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', url);
      xhr.withCredentials = true;
      xhr.setRequestHeader('Accept', 'application/json');
      if (onProgress && xhr.upload) {
        xhr.upload.addEventListener('progress', function (ev) {
          if (ev.lengthComputable && ev.total > 0) onProgress(ev.loaded / ev.total);
        });
      }
      xhr.onload = function () {
        var body = {};
        try { body = xhr.responseText ? JSON.parse(xhr.responseText) : {}; } catch (e) { body = { message: xhr.responseText }; }
        if (xhr.status === 401) { window.location.href = '/admin/login'; }
        sayMessage(body);
        if (onProgress) onProgress(1);
        resolve({ ok: xhr.status >= 200 && xhr.status < 300 && body.success !== false, status: xhr.status, body: body });
      };
      xhr.onerror = xhr.onabort = function () { resolve({ ok: false, status: 0, body: { message: '' } }); };
      xhr.send(formData);
    });
  }

  // Tabs: buttons [data-tab="name"] inside root (role="tablist"), panels
  // [data-tab-panel="name"] anywhere in the page. select(name) switches;
  // onChange(name) runs after every switch, the first one included.
  function tabs(root, onChange) {
    var buttons = Array.prototype.slice.call(root.querySelectorAll('[data-tab]'));
    function select(name) {
      buttons.forEach(function (b) {
        var on = b.getAttribute('data-tab') === name;
        b.classList.toggle('is-active', on);
        b.setAttribute('aria-selected', on ? 'true' : 'false');
        b.tabIndex = on ? 0 : -1;
      });
      document.querySelectorAll('[data-tab-panel]').forEach(function (p) {
        if (root.contains(p) || p.closest('[data-tabs-scope]') === root.closest('[data-tabs-scope]')) {
          p.hidden = p.getAttribute('data-tab-panel') !== name;
        }
      });
      if (onChange) onChange(name);
    }
    root.setAttribute('role', 'tablist');
    buttons.forEach(function (b, i) {
      b.setAttribute('role', 'tab');
      b.addEventListener('click', function () { select(b.getAttribute('data-tab')); });
      b.addEventListener('keydown', function (ev) {
        if (ev.key !== 'ArrowRight' && ev.key !== 'ArrowLeft') return;
        var next = buttons[(i + (ev.key === 'ArrowRight' ? 1 : buttons.length - 1)) % buttons.length];
        next.focus();
        select(next.getAttribute('data-tab'));
      });
    });
    var first = buttons.filter(function (b) { return b.classList.contains('is-active'); })[0] || buttons[0];
    if (first) select(first.getAttribute('data-tab'));
    return { select: select };
  }

  // A short message at the bottom of the screen; kind "ok" (default) or "error".
  var toastBox = null;
  function toast(message, kind) {
    if (!toastBox) {
      toastBox = document.createElement('div');
      toastBox.className = 'lm-toasts';
      toastBox.setAttribute('aria-live', 'polite');
      document.body.appendChild(toastBox);
    }
    var el = document.createElement('div');
    el.className = 'lm-toast lm-toast--' + (kind === 'error' ? 'error' : 'ok');
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.textContent = message || (kind === 'error' ? t('error_generic') : t('saved'));
    toastBox.appendChild(el);
    setTimeout(function () { el.classList.add('is-leaving'); }, kind === 'error' ? 5000 : 2600);
    setTimeout(function () { el.remove(); }, kind === 'error' ? 5400 : 3000);
  }

  // ---- Site-management pages ----

  // A yes/no question in a dialog made on the fly; resolves true when
  // confirmed. opts.danger styles the confirm button as destructive.
  function confirmDialog(message, opts) {
    opts = opts || {};
    var dlg = document.createElement('dialog');
    dlg.className = 'lm-dialog lm-dialog--narrow';
    dlg.innerHTML = '<form method="dialog"><div class="lm-dialog__body"><p class="lm-confirm__text" data-confirm-text></p></div>' +
      '<div class="lm-dialog__foot"><button type="button" class="lm-btn lm-btn--ghost" data-dialog-close></button>' +
      '<button type="submit" class="lm-btn" data-confirm-ok></button></div></form>';
    dlg.querySelector('[data-dialog-close]').textContent = t('cancel');
    dlg.addEventListener('close', function () { dlg.remove(); });
    document.body.appendChild(dlg);
    return ask(dlg, { text: message, ok: opts.ok || t(opts.danger ? 'delete' : 'ok'), danger: opts.danger })
      .then(function (res) { return res !== null; });
  }

  window.LMAdmin = {
    esc: esc, api: api, postForm: postForm, t: t, tn: tn, say: say, data: data, openDialog: openDialog, closeDialog: closeDialog,
    clearErrors: clearErrors, formError: formError, fieldError: fieldError, fmtTime: fmtTime, fmtBytes: fmtBytes,
    fmtChartDates: fmtChartDates, pager: pager,
    ask: ask, deleteDialog: deleteDialog, upload: upload, tabs: tabs, toast: toast, confirm: confirmDialog
  };

  document.addEventListener('click', function (ev) {
    var close = ev.target.closest('[data-dialog-close]');
    if (close) closeDialog(close.closest('dialog'));
    // A click outside an open menu closes it.
    document.querySelectorAll('details.lm-admin__account[open], details.lm-admin__lang[open]').forEach(function (d) {
      if (!d.contains(ev.target)) d.removeAttribute('open');
    });
  });

  // The own password change.
  var dlg = document.getElementById('lm-password-dialog');
  var opener = document.querySelector('[data-password-open]');
  if (dlg && opener) {
    var form = dlg.querySelector('[data-password-form]');
    opener.addEventListener('click', function () {
      var menu = opener.closest('details');
      if (menu) menu.removeAttribute('open');
      form.reset();
      form.querySelector('[data-form-ok]').hidden = true;
      openDialog(dlg);
    });
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      clearErrors(form);
      var oldPw = form.elements.old_password.value;
      var newPw = form.elements.new_password.value;
      if (newPw !== form.elements.confirm_password.value) { fieldError(form, 'confirm_password', true); return; }
      api('POST', '/api/admin/password', { old_password: oldPw, new_password: newPw }).then(function (res) {
        if (!res.ok) { formError(form, res.body.message); return; }
        form.reset();
        form.querySelector('[data-form-ok]').hidden = false;
        setTimeout(function () { closeDialog(dlg); }, 1200);
      });
    });
  }
})();

// ---- Content pages (projects, entries): the badge colour picker. ----
(function () {
  'use strict';
  var L = window.LMAdmin;

  // The colour a badge shows: a preset name (any case), #rgb or #rrggbb
  // with or without "#", else the blue preset.
  function badgeColor(text, named) {
    var v = String(text == null ? '' : text).trim().toLowerCase();
    if (!v) return '#2563eb';
    if (named && named[v]) return named[v];
    if (v.charAt(0) !== '#') v = '#' + v;
    return /^#([0-9a-f]{3}|[0-9a-f]{6})$/.test(v) ? v : '#2563eb';
  }

  // Wires the picker of template "admin_badge_colors" inside form (fields
  // "badge" and "badge_color"); refresh() redraws after the fields change.
  function badgePicker(form, named) {
    var colorInput = form.elements.badge_color;
    var textInput = form.elements.badge;
    var preview = form.querySelector('[data-badge-preview]');
    var swatches = form.querySelectorAll('[data-badge-swatches] [data-color]');
    function refresh() {
      var c = colorInput.value.trim().toLowerCase();
      swatches.forEach(function (s) { s.setAttribute('aria-pressed', s.getAttribute('data-color') === c ? 'true' : 'false'); });
      if (preview) {
        preview.textContent = (textInput && textInput.value.trim()) || '—';
        preview.style.setProperty('--lm-badge', badgeColor(colorInput.value, named));
      }
    }
    swatches.forEach(function (s) {
      s.addEventListener('click', function () { colorInput.value = s.getAttribute('data-color'); refresh(); });
    });
    colorInput.addEventListener('input', refresh);
    if (textInput) textInput.addEventListener('input', refresh);
    refresh();
    return { refresh: refresh };
  }

  // Progress of a background job. read() resolves the job's state (or
  // null); show(state) draws it and returns whether the job still runs;
  // while it does, the state is read again every `ms` milliseconds.
  // update(state) draws a state the page already has (a start's reply).
  function poller(read, show, ms) {
    var timer = null;
    function update(state) {
      var running = !!show(state);
      if (running && !timer) timer = setInterval(poll, ms || 1000);
      if (!running && timer) { clearInterval(timer); timer = null; }
    }
    function poll() {
      return read().then(function (state) { if (state) update(state); });
    }
    return { poll: poll, update: update };
  }

  // Draws a ".lm-progress" bar: status "running", "done" or "error";
  // percent 0-100, or null for a running job of unknown extent.
  function progressBar(bar, status, percent) {
    var running = status === 'running';
    var known = percent !== null && percent !== undefined;
    var pct = Math.max(0, Math.min(100, Number(percent) || 0));
    bar.classList.toggle('is-running', running && !known);
    bar.classList.toggle('is-done', status === 'done');
    bar.classList.toggle('is-error', status === 'error');
    bar.querySelector('.lm-progress__bar').style.width = (running && !known ? 0 : pct) + '%';
    bar.setAttribute('aria-valuenow', String(pct));
  }

  L.badgeColor = badgeColor;
  L.badgePicker = badgePicker;
  L.poller = poller;
  L.progressBar = progressBar;
})();
