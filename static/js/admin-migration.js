// Database migration wizard: runs steps through the migration API while the
// progress API is polled for the rows of the running step, asks before a
// switch or a reset. Without this script the forms post to the page itself.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var API = '/api/admin/database/migrate';
  var PAGE = '/admin/database-migrate';
  var cfgEl = document.getElementById('lm-migrate-config');
  var cfg = cfgEl ? JSON.parse(cfgEl.textContent) : {};

  var panel = document.getElementById('lm-mig-steps');
  var bar = panel.querySelector('[data-mig-bar]');
  var fill = bar.querySelector('.lm-progress__bar');
  var statusEl = panel.querySelector('[data-mig-status]');
  var totalEl = panel.querySelector('[data-mig-total]');
  var position = panel.querySelector('[data-mig-position]');
  var runForm = panel.querySelector('[data-run-form]');
  var runAll = panel.querySelector('[data-run-all]');
  var stepInput = panel.querySelector('[data-run-step]');
  var stepIds = Array.prototype.map.call(panel.querySelectorAll('tr[data-step]'), function (tr) { return tr.getAttribute('data-step'); });
  var current = cfg.step;
  var busy = false;

  function label(id) {
    var tr = panel.querySelector('tr[data-step="' + id + '"] strong');
    return tr ? tr.textContent : id;
  }

  function setPercent(p) {
    p = Math.max(0, Math.min(100, Math.round(p)));
    fill.style.width = p + '%';
    bar.setAttribute('aria-valuenow', String(p));
  }

  function badge(kind, text) {
    return '<span class="lm-badge' + (kind ? ' lm-badge--' + kind : '') + '">' + L.esc(text) + '</span>';
  }

  function setState(id, state) {
    var tr = panel.querySelector('tr[data-step="' + id + '"]');
    if (!tr) return;
    tr.classList.toggle('is-current', state === 'current' || state === 'running');
    var cell = tr.querySelector('[data-state]');
    cell.innerHTML = state === 'done' ? badge('ok', L.t('state_done')) : state === 'running' ? badge('info', L.t('state_running'))
      : state === 'current' ? badge('info', L.t('state_current')) : badge('', L.t('state_waiting'));
  }

  function showError(message) {
    L.formError(panel, message);
    bar.classList.add('is-error');
  }

  function clearError() {
    var box = panel.querySelector('[data-form-error]');
    box.hidden = true;
    box.textContent = '';
    bar.classList.remove('is-error');
  }

  function setBusy(on) {
    busy = on;
    panel.querySelectorAll('[data-run-one], [data-run-all], [data-reset-open]').forEach(function (b) { b.disabled = on; });
  }

  // What the step API answered: the list, the position and the next step.
  function applyPayload(d) {
    (d.steps || []).forEach(function (s) { setState(s.id, s.done ? 'done' : s.active ? 'current' : 'waiting'); });
    setPercent(d.step_percent);
    position.textContent = d.step_label + ' · ' + d.step_index + '/' + d.step_total;
    statusEl.textContent = d.message || '';
    if (totalEl) totalEl.textContent = L.t('total_rows') + ': ' + d.total_rows;
    current = d.step;
    if (stepInput) stepInput.value = d.step;
  }

  // While a step runs, its rows as the progress API reports them.
  function poll(step) {
    var index = stepIds.indexOf(step);
    var timer = setInterval(function () {
      L.api('GET', API + '/progress').then(function (res) {
        var c = res.ok && res.body.data && res.body.data.current;
        if (!c || c.step !== step || !busy) return;
        if (c.rows_total > 0) {
          setPercent((index + Math.min(1, c.rows_done / c.rows_total)) * 100 / stepIds.length);
          statusEl.textContent = L.tn('rows_progress', c.rows_total).replace('{table}', c.table).replace('{done}', c.rows_done).replace('{total}', c.rows_total);
        }
      });
    }, 800);
    return function () { clearInterval(timer); };
  }

  // Resolves the step data, or null after showing the failure.
  function runStep(step) {
    clearError();
    setBusy(true);
    setState(step, 'running');
    statusEl.textContent = L.t('running').replace('{step}', label(step));
    var stop = poll(step);
    return L.api('POST', API, { action: 'run', step: step }).then(function (res) {
      stop();
      setBusy(false);
      if (!res.ok) {
        setState(step, 'current');
        showError(res.body.message);
        return null;
      }
      applyPayload(res.body.data);
      L.toast(L.t('step_ok').replace('{step}', label(step)));
      return res.body.data;
    });
  }

  function finished(d) {
    if (d && d.done) window.location.href = PAGE + '?step=finalize&done=1';
  }

  function runRemaining() {
    if (busy) return;
    (function next(step) {
      runStep(step).then(function (d) {
        if (!d) return;
        if (d.done) return finished(d);
        next(d.step);
      });
    })(current);
  }

  if (runForm) {
    runForm.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (!busy) runStep(current).then(finished);
    });
  }
  if (runAll) runAll.addEventListener('click', runRemaining);

  // ---- Switch and reset ask first.
  var switchDlg = document.getElementById('lm-switch-dialog');
  var asked = null, confirmed = null;
  document.querySelectorAll('[data-switch-form]').forEach(function (form) {
    form.addEventListener('submit', function (ev) {
      if (confirmed === form) return;  // asked and confirmed: the form posts
      ev.preventDefault();
      asked = form;
      var name = form.querySelector('[data-switch]').getAttribute('data-switch');
      switchDlg.querySelector('[data-switch-text]').textContent = L.t('switch_text').replace('{db}', name);
      L.openDialog(switchDlg);
    });
  });
  switchDlg.querySelector('[data-switch-confirm]').addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.closeDialog(switchDlg);
    if (!asked) return;
    confirmed = asked;
    if (asked.requestSubmit) asked.requestSubmit(); else asked.submit();
  });

  var resetDlg = document.getElementById('lm-reset-dialog');
  var resetOpen = panel.querySelector('[data-reset-open]');
  if (resetOpen) resetOpen.addEventListener('click', function () { L.openDialog(resetDlg); });

  // Right after connect the page asks for its step to be run at once.
  if (cfg.ajax_run && cfg.need_run) runStep(current).then(finished);
});
