// IP-geolocation page: installed files, the update service's offer, and
// the download job's progress (polled while it runs).
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var texts = L.data('lm-i18n') || {};
  var canWrite = !!texts.can_write;

  // The server's messages are fixed texts: the page's "wire" texts show the
  // known ones in the page's language (reply messages come so from the kit).
  var wireText = L.say;
  function fill(text, vars) {
    return String(text).replace(/\{(\w+)\}/g, function (m, k) { return vars[k] != null ? vars[k] : m; });
  }
  function kindLabel(kind) { return L.t(kind === 'v6' ? 'kind_v6' : 'kind_v4'); }

  var installedBody = document.querySelector('[data-ipgeo-installed]');
  var offerBody = document.querySelector('[data-ipgeo-offer]');
  var panel = document.getElementById('lm-ipgeo-download');
  var heads = function (body) {
    return Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) { return L.esc(th.textContent); });
  };

  function renderInstalled(d) {
    var h = heads(installedBody);
    installedBody.innerHTML = ['v4', 'v6'].map(function (kind) {
      var f = d[kind] || {};
      var meta = (d.meta || {})[kind];
      var file = f.exists ? fill(L.t('exists'), { size: L.fmtBytes(f.size_bytes), time: L.fmtTime(f.modified_at) }) : L.t('missing_file');
      var version = meta ? fill(L.t('published'), { time: L.fmtTime(meta.published_at) }) + ' · ' + fill(L.t('installed_at'), { time: L.fmtTime(meta.installed_at) }) : L.t('no_meta');
      return '<tr><td data-label="' + h[0] + '"><strong>' + L.esc(kindLabel(kind)) + '</strong></td>' +
        // The path as configured: below the data root unless set elsewhere,
        // so the page does not show where the data root itself lies.
        '<td data-label="' + h[1] + '" class="lm-mono lm-ipgeo__path" title="' + L.esc(f.path || '') + '">' + L.esc(f.path || '') + '</td>' +
        '<td data-label="' + h[2] + '"><span class="lm-badge' + (f.exists ? ' lm-badge--ok' : ' lm-badge--warn') + '">' + L.esc(file) + '</span></td>' +
        '<td data-label="' + h[3] + '">' + L.esc(version) + (meta && meta.sha256 ? '<div class="lm-mono lm-muted lm-ipgeo__sha" title="' + L.esc(meta.sha256) + '">' + L.esc(meta.sha256.slice(0, 16)) + '…</div>' : '') + '</td></tr>';
    }).join('');
  }

  function renderOffer(d) {
    var h = heads(offerBody);
    var running = state === 'running';
    offerBody.innerHTML = ['v4', 'v6'].map(function (kind) {
      var o = d[kind] || {};
      var hub = o.hub;
      var offer = hub ? L.esc(hub.title || hub.filename || '') + '<div class="lm-muted">' + L.esc(hub.release_date || L.fmtTime(hub.published_at)) + (hub.size_bytes ? ' · ' + L.esc(L.fmtBytes(hub.size_bytes)) : '') + '</div>' : '—';
      var badge;
      if (o.error) badge = '<span class="lm-badge lm-badge--danger lm-badge--text">' + L.esc(wireText(o.error)) + '</span>';
      else if (!o.available) badge = '<span class="lm-badge">' + L.esc(L.t('status_none')) + '</span>';
      else badge = '<span class="lm-badge' + (o.status === 'latest' ? ' lm-badge--ok' : ' lm-badge--info') + '">' + L.esc(L.t('status_' + o.status)) + '</span>';
      var action = '';
      if (o.available && canWrite) {
        action = '<button type="button" class="lm-btn lm-btn--sm' + (o.updatable ? '' : ' lm-btn--ghost') + '" data-ipgeo-start="' + kind + '"' + (running ? ' disabled' : '') + '>' +
          '<i class="bx bx-download" aria-hidden="true"></i><span>' + L.esc(L.t(o.updatable ? 'download_btn' : 'redownload_btn')) + '</span></button>';
      }
      return '<tr><td data-label="' + h[0] + '"><strong>' + L.esc(kindLabel(kind)) + '</strong></td>' +
        '<td data-label="' + h[1] + '">' + offer + '</td><td data-label="' + h[2] + '">' + badge + '</td>' +
        '<td class="lm-actions-cell">' + action + '</td></tr>';
    }).join('');
  }

  // ---- Download progress.
  var bar = panel.querySelector('[data-ipgeo-bar]');
  var badge = panel.querySelector('[data-ipgeo-state]');
  var msg = panel.querySelector('[data-ipgeo-message]');
  var bytes = panel.querySelector('[data-ipgeo-bytes]');
  var dismiss = panel.querySelector('[data-ipgeo-dismiss]');
  var state = 'idle';

  // Draws the job's status; true while it runs (the poller reads again).
  function show(s) {
    s = s || {};
    var prev = state;
    state = s.state || 'idle';
    var running = state === 'running';
    var pct = Number(s.percent) || 0;
    L.progressBar(bar, state, state === 'idle' ? 0 : pct);
    badge.textContent = L.t(state);
    badge.className = 'lm-badge' + (state === 'done' ? ' lm-badge--ok' : state === 'error' ? ' lm-badge--danger' : running ? ' lm-badge--info' : '');
    var file = s.filename || (s.kind ? kindLabel(s.kind) : '');
    if (state === 'idle') msg.textContent = L.t('idle_text');
    else if (state === 'done') msg.textContent = fill(L.t('done_text'), { file: file });
    else if (state === 'error') msg.textContent = wireText(s.error);
    else msg.textContent = fill(L.t(pct >= 90 ? 'verifying_text' : 'running_text'), { file: file });
    bytes.textContent = state === 'idle' ? '' : L.fmtBytes(s.received) + (s.total > 0 ? ' / ' + L.fmtBytes(s.total) : '') +
      (running && s.speed_bps > 0 ? ' · ' + fill(L.t('speed'), { speed: L.fmtBytes(s.speed_bps) }) : '');
    dismiss.hidden = !(state === 'done' || state === 'error');
    offerBody.querySelectorAll('[data-ipgeo-start]').forEach(function (b) { b.disabled = running; });
    if (prev === 'running' && state === 'done') { loadStatus(); if (lastOffer) check(); }
    return running;
  }
  var job = L.poller(function () {
    return L.api('GET', '/admin/ipgeo-download-status').then(function (res) {
      return res.ok && res.body.data ? res.body.data.download : null;
    });
  }, show, 1000);

  function loadStatus() {
    L.api('GET', '/admin/ipgeo-status').then(function (res) {
      if (!res.ok || !res.body.data) { L.toast(res.body.message, 'error'); return; }
      renderInstalled(res.body.data);
      job.update(res.body.data.download);
    });
  }

  var lastOffer = null;
  var checkBtn = document.querySelector('[data-ipgeo-check]');
  function check() {
    checkBtn.disabled = true;
    offerBody.innerHTML = '<tr><td colspan="4" class="lm-empty">' + L.esc(L.t('checking')) + '</td></tr>';
    L.api('GET', '/admin/ipgeo-check').then(function (res) {
      checkBtn.disabled = false;
      if (!res.ok || !res.body.data) {
        offerBody.innerHTML = '<tr><td colspan="4" class="lm-empty">' + L.esc(res.body.message || L.t('error_generic')) + '</td></tr>';
        return;
      }
      lastOffer = res.body.data;
      renderOffer(lastOffer);
    });
  }
  checkBtn.addEventListener('click', check);
  document.querySelector('[data-ipgeo-refresh]').addEventListener('click', loadStatus);

  offerBody.addEventListener('click', function (ev) {
    var b = ev.target.closest('[data-ipgeo-start]');
    if (!b || b.disabled) return;
    L.clearErrors(panel);
    b.disabled = true;
    L.postForm('/admin/ipgeo-download', { kind: b.getAttribute('data-ipgeo-start') }).then(function (res) {
      if (!res.ok) {
        b.disabled = false;
        L.formError(panel, res.body.message);
        return;
      }
      L.toast(res.body.message || L.t('started'));
      job.update(res.body.data && res.body.data.download);
      panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    });
  });

  dismiss.addEventListener('click', function () {
    L.postForm('/admin/ipgeo-download-dismiss', {}).then(function (res) {
      if (res.ok && res.body.data) job.update(res.body.data.download);
    });
  });

  loadStatus();
});
