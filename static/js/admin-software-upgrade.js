// Software upgrade: the package download with its progress, the package
// files (verify, delete) and the pending schema migrations. The server's
// messages are fixed Chinese texts; the known ones are shown translated
// (the page's "wire" texts, through the kit).
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-ota-config') || {};
  // Status texts (the download's error and notice) in the page's language;
  // reply messages come translated from the kit already.
  var say = L.say;

  // ---- Download.
  var panel = document.getElementById('lm-ota');
  var bar = panel.querySelector('[data-ota-bar]');
  var badge = panel.querySelector('[data-ota-badge]');
  var msgEl = panel.querySelector('[data-ota-message]');
  var counts = panel.querySelector('[data-ota-counts]');
  var notice = panel.querySelector('[data-ota-notice]');
  var startBtn = panel.querySelector('[data-ota-start]');
  var cancelBtn = panel.querySelector('[data-ota-cancel]');
  var dismissBtn = panel.querySelector('[data-ota-dismiss]');
  var wasRunning = false;
  // A download started here: the list is read again once it has ended,
  // even when it ended before any status said it was running.
  var started = false;

  function show(s) {
    var state = s.state || 'idle';
    var running = state === 'running';
    L.progressBar(bar, state === 'paused' ? 'error' : state, s.percent);
    if (state === 'paused') bar.classList.remove('is-error');
    badge.textContent = L.t(state);
    badge.className = 'lm-badge' + (state === 'done' ? ' lm-badge--ok' : state === 'error' ? ' lm-badge--danger' :
      state === 'paused' ? ' lm-badge--warn' : running ? ' lm-badge--info' : '');
    var text = state === 'idle' ? L.t('idle_text') : (s.filename || '');
    if (s.error) text += (text ? ' · ' : '') + say(s.error);
    msgEl.textContent = text;
    counts.textContent = state === 'idle' ? '' : L.t('counts').replace('{received}', L.fmtBytes(s.received)).replace('{total}', s.total > 0 ? L.fmtBytes(s.total) : '?')
      .replace('{percent}', s.percent || 0) + (running && s.speed_bps > 0 ? ' · ' + L.t('speed').replace('{speed}', L.fmtBytes(s.speed_bps)) : '');
    notice.hidden = !s.no_range_notice;
    notice.textContent = s.no_range_notice ? say(s.no_range_notice) : '';
    if (startBtn) startBtn.disabled = running;
    if (cancelBtn) cancelBtn.hidden = !running;
    if (dismissBtn) dismissBtn.hidden = running || state === 'idle';
    if ((wasRunning || started) && !running) {
      started = false;
      loadFiles();
    }
    wasRunning = running;
    return running;
  }
  var progress = L.poller(function () {
    return L.api('GET', '/admin/ota-download-status').then(function (res) { return res.ok && res.body.data ? res.body.data.status : null; });
  }, show, 1000);

  function start(overwrite) {
    L.clearErrors(panel);
    if (startBtn) startBtn.disabled = true;
    L.postForm('/admin/ota-download', overwrite ? { overwrite: '1' } : {}).then(function (res) {
      if (startBtn) startBtn.disabled = false;
      var d = res.body.data || {};
      if (!res.ok && d.need_overwrite) {
        L.confirm(res.body.message + ' ' + L.t('overwrite_confirm'), { ok: L.t('overwrite'), danger: true }).then(function (yes) {
          if (yes) start(true);
        });
        return;
      }
      if (!res.ok) { L.formError(panel, res.body.message); progress.poll(); return; }
      L.toast(res.body.message);
      started = true;
      if (d.status) progress.update(d.status); else progress.poll();
    });
  }
  if (startBtn) startBtn.addEventListener('click', function () { start(false); });
  if (cancelBtn) cancelBtn.addEventListener('click', function () {
    L.postForm('/admin/ota-download-cancel').then(function (res) {
      if (res.body.data && res.body.data.status) progress.update(res.body.data.status);
      loadFiles();
    });
  });
  if (dismissBtn) dismissBtn.addEventListener('click', function () {
    L.postForm('/admin/ota-download-dismiss').then(function (res) {
      if (res.body.data && res.body.data.status) progress.update(res.body.data.status);
    });
  });
  progress.poll();

  // ---- Files.
  var filesBody = document.querySelector('[data-ota-files]');
  var verifyResult = document.querySelector('[data-ota-verify-result]');
  var heads = Array.prototype.map.call(filesBody.closest('table').querySelectorAll('thead th'), function (th) { return L.esc(th.textContent); });
  function loadFiles() {
    L.api('GET', '/admin/ota-list').then(function (res) {
      if (!res.ok) { filesBody.innerHTML = '<tr><td colspan="5" class="lm-empty">' + L.esc(res.body.message) + '</td></tr>'; return; }
      var d = res.body.data || {};
      var files = d.files || [];
      if (!files.length) { filesBody.innerHTML = '<tr><td colspan="5" class="lm-empty">' + L.esc(L.t('no_files')) + '</td></tr>'; return; }
      filesBody.innerHTML = files.map(function (f) {
        var name = L.esc(f.filename);
        var actions = '<button type="button" class="lm-btn lm-btn--ghost lm-btn--sm" data-verify="' + name + '"><i class="bx bx-check-shield" aria-hidden="true"></i><span>' + L.esc(L.t('verify')) + '</span></button>';
        if (cfg.can_write) actions += ' <button type="button" class="lm-btn lm-btn--ghost lm-btn--sm lm-btn--danger-ghost" data-delete="' + name + '"><i class="bx bx-trash" aria-hidden="true"></i><span>' + L.esc(L.t('delete')) + '</span></button>';
        return '<tr><td data-label="' + heads[0] + '" class="lm-mono lm-break">' + name + (f.is_partial ? ' <span class="lm-badge lm-badge--warn">' + L.esc(L.t('partial')) + '</span>' : '') + '</td>' +
          '<td data-label="' + heads[1] + '" class="lm-mono">' + L.esc(f.version) + '</td>' +
          '<td data-label="' + heads[2] + '" class="lm-nowrap">' + L.esc(L.fmtBytes(f.size_bytes)) + '</td>' +
          '<td data-label="' + heads[3] + '" class="lm-nowrap">' + L.esc(L.fmtTime(f.modified_at)) + '</td>' +
          '<td class="lm-actions-cell">' + actions + '</td></tr>';
      }).join('');
    });
  }
  document.querySelector('[data-ota-refresh]').addEventListener('click', loadFiles);

  var vdlg = document.getElementById('lm-ota-verify-dialog');
  var vform = vdlg.querySelector('[data-ota-verify-form]');
  var vname = '';
  filesBody.addEventListener('click', function (ev) {
    var v = ev.target.closest('[data-verify]');
    if (v) {
      vname = v.getAttribute('data-verify');
      vform.reset();
      vdlg.querySelector('[data-ota-verify-name]').textContent = vname;
      L.openDialog(vdlg);
      return;
    }
    var del = ev.target.closest('[data-delete]');
    if (del) {
      var name = del.getAttribute('data-delete');
      L.confirm(L.t('delete_confirm').replace('{name}', name), { danger: true }).then(function (yes) {
        if (!yes) return;
        L.postForm('/admin/ota-delete', { filename: name }).then(function (res) {
          L.toast(res.body.message, res.ok ? 'ok' : 'error');
          loadFiles();
        });
      });
    }
  });
  vform.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(vform);
    L.postForm('/admin/ota-verify', { filename: vname, sha256: vform.elements.sha256.value.trim() }).then(function (res) {
      var d = res.body.data || {};
      if (!d.sha256 && !res.ok) { L.formError(vform, res.body.message); return; }
      L.closeDialog(vdlg);
      verifyResult.hidden = false;
      verifyResult.className = 'lm-break lm-mono ' + (d.ok ? 'lm-text-ok' : 'lm-text-danger');
      verifyResult.textContent = vname + ' · ' + L.t('digest') + ' ' + (d.sha256 || '—') + (res.body.message ? ' · ' + res.body.message : '');
    });
  });
  loadFiles();

  // ---- Schema migrations.
  var schema = document.getElementById('lm-schema');
  var sBadge = schema.querySelector('[data-schema-badge]');
  var sSummary = schema.querySelector('[data-schema-summary]');
  var sPending = schema.querySelector('[data-schema-pending]');
  var sError = schema.querySelector('[data-schema-error]');
  var sBtn = schema.querySelector('[data-schema-migrate]');
  function showSchema(s) {
    if (!s) return;
    var pending = s.pending || [];
    sSummary.textContent = L.t('schema_summary').replace('{current}', s.schema_current).replace('{target}', s.schema_target);
    sBadge.textContent = pending.length ? L.t('schema_pending').replace('{n}', pending.length) : L.t('schema_up_to_date');
    sBadge.className = 'lm-badge ' + (pending.length ? 'lm-badge--warn' : 'lm-badge--ok');
    sPending.hidden = !pending.length;
    sPending.innerHTML = pending.map(function (m) { return '<li>' + L.esc(m.filename) + '</li>'; }).join('');
    if (sBtn) sBtn.disabled = !pending.length;
  }
  function loadSchema() {
    L.api('GET', '/admin/schema-status').then(function (res) {
      sError.hidden = res.ok;
      if (!res.ok) { sError.textContent = res.body.message; return; }
      showSchema(res.body.data && res.body.data.schema);
    });
  }
  if (sBtn) sBtn.addEventListener('click', function () {
    sBtn.disabled = true;
    sError.hidden = true;
    L.postForm('/admin/schema-migrate').then(function (res) {
      if (!res.ok) { sError.hidden = false; sError.textContent = res.body.message; loadSchema(); return; }
      L.toast(res.body.message);
      if (res.body.data && res.body.data.schema) showSchema(res.body.data.schema); else loadSchema();
    });
  });
  loadSchema();
});
