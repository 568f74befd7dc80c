// Dashboard: reindex start and progress polling, the schedule form, the
// project table's search and paging, the update prompt and notices, and
// the active-project chart.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;

  // ---- Project table: search and paging over the rendered rows.
  var table = document.querySelector('[data-project-table]');
  if (table) {
    var rows = Array.prototype.slice.call(table.querySelectorAll('tbody tr[data-search]'));
    var noMatch = table.querySelector('[data-no-match]');
    var search = document.querySelector('[data-project-search]');
    var pagerEl = document.querySelector('[data-project-pager]');
    var pg = L.pager(pagerEl, 10, draw);
    function draw() {
      var q = (search.value || '').trim().toLowerCase();
      var shown = rows.filter(function (tr) { return tr.getAttribute('data-search').toLowerCase().indexOf(q) >= 0; });
      var visible = pg.slice(shown);
      rows.forEach(function (tr) { tr.hidden = visible.indexOf(tr) < 0; });
      noMatch.hidden = !(rows.length && !shown.length);
      if (rows.length > pg.state.size || q) pg.render(shown.length); else pagerEl.innerHTML = '';
    }
    search.addEventListener('input', function () { pg.reset(); draw(); });
    draw();
  }

  // ---- Reindex.
  var panel = document.getElementById('lm-reindex');
  if (panel) {
    var bar = panel.querySelector('[data-reindex-bar]');
    var badge = panel.querySelector('[data-reindex-badge]');
    var msg = panel.querySelector('[data-reindex-message]');
    var counts = panel.querySelector('[data-reindex-counts]');
    var errBox = panel.querySelector('[data-reindex-error]');
    var buttons = Array.prototype.slice.call(document.querySelectorAll('[data-reindex-all], [data-reindex-one], [data-reindex-slug]'));
    var wasRunning = false;

    function show(p) {
      var status = p.status || 'idle';
      var running = status === 'running';
      L.progressBar(bar, status, running ? null : p.percent);
      badge.textContent = L.t(status) || status;
      badge.className = 'lm-badge' + (status === 'done' ? ' lm-badge--ok' : status === 'error' ? ' lm-badge--danger' : running ? ' lm-badge--info' : '');
      var target = p.scope === 'all' || p.project === 'all' ? L.t('all_projects') : (p.project || '');
      // A clean finish reads in the page's language; other states show the
      // runner's own text (the phase, or the reason of a failure).
      var text = status === 'done' ? L.t('summary').replace('{added}', p.added || 0).replace('{updated}', p.updated || 0)
        .replace('{deleted}', p.deleted || 0).replace('{skipped}', p.skipped || 0).replace('{errors}', p.errors || 0) : (p.message || '');
      msg.textContent = status === 'idle' ? L.t('idle_text') : (target ? target + ' · ' : '') + text;
      // The finished job's message already holds its counts.
      counts.textContent = !running ? '' : L.t('counts')
        .replace('{added}', p.added || 0).replace('{updated}', p.updated || 0).replace('{deleted}', p.deleted || 0)
        .replace('{skipped}', p.skipped || 0).replace('{errors}', p.errors || 0);
      buttons.forEach(function (b) { b.disabled = running; });
      if (wasRunning && !running) refreshJobs();
      wasRunning = running;
      return running;
    }
    var progress = L.poller(function () {
      return L.api('GET', '/api/admin/reindex/progress').then(function (res) { return res.ok ? res.body.data : null; });
    }, show, 1000);
    var poll = progress.poll;
    function start(payload) {
      errBox.hidden = true;
      buttons.forEach(function (b) { b.disabled = true; });
      L.api('POST', '/api/admin/reindex', payload).then(function (res) {
        if (!res.ok) {
          L.formError(panel, res.body.message);
          buttons.forEach(function (b) { b.disabled = false; });
          poll();
          return;
        }
        progress.update(res.body.data || { status: 'running' });
      });
    }
    var allBtn = panel.querySelector('[data-reindex-all]');
    if (allBtn) allBtn.addEventListener('click', function () { start({ all: true }); });
    var oneBtn = panel.querySelector('[data-reindex-one]');
    if (oneBtn) oneBtn.addEventListener('click', function () {
      start({ project: panel.querySelector('[data-reindex-project]').value });
    });
    document.addEventListener('click', function (ev) {
      var b = ev.target.closest('[data-reindex-slug]');
      if (b && !b.disabled) {
        start({ project: b.getAttribute('data-reindex-slug') });
        panel.scrollIntoView({ behavior: 'smooth', block: 'start' });
      }
    });

    function refreshJobs() {
      L.api('GET', '/api/admin/reindex/jobs').then(function (res) {
        var body = document.querySelector('[data-jobs-body]');
        if (!res.ok || !body) return;
        var jobs = (res.body.data || []).slice(0, 20);
        if (!jobs.length) { body.innerHTML = '<tr><td colspan="4" class="lm-empty">' + L.esc(L.t('no_jobs')) + '</td></tr>'; return; }
        var heads = Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) { return L.esc(th.textContent); });
        body.innerHTML = jobs.map(function (j) {
          var cls = j.status_raw === 'done' ? ' lm-badge--ok' : j.status_raw === 'error' ? ' lm-badge--danger' : ' lm-badge--info';
          return '<tr title="' + L.esc(j.message) + '">' +
            '<td data-label="' + heads[0] + '">' + L.esc(j.scope === 'all' ? L.t('all_projects') : j.project_slug) + '</td>' +
            '<td data-label="' + heads[1] + '"><span class="lm-badge' + cls + '">' + L.esc(j.status_label) + '</span></td>' +
            '<td data-label="' + heads[2] + '" class="lm-mono lm-nowrap">' + L.esc(j.stats_label) + '</td>' +
            '<td data-label="' + heads[3] + '" class="lm-nowrap">' + L.esc(j.finished_at_display) + '</td></tr>';
        }).join('');
        var last = document.querySelector('[data-last-reindex]');
        var done = jobs.filter(function (j) { return j.status_raw === 'done'; })[0];
        if (last && done) last.textContent = done.finished_at_display;
      });
    }
    poll();

    var sched = panel.querySelector('[data-schedule-form]');
    if (sched) sched.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var status = sched.querySelector('[data-schedule-status]');
      status.textContent = '';
      errBox.hidden = true;
      L.api('POST', '/api/admin/reindex/schedule', { enabled: sched.elements.enabled.checked, time: sched.elements.time.value }).then(function (res) {
        if (!res.ok) { L.formError(panel, res.body.message); return; }
        sched.elements.time.value = res.body.data.time;
        status.textContent = L.t('schedule_saved');
      });
    });
  }

  // ---- Update prompt and the maker's notices.
  function semver(v) {
    return String(v || '').trim().replace(/^[vV]/, '').split(/[-+]/)[0].split('.').map(function (x) { return parseInt(x, 10) || 0; });
  }
  function newer(a, b) {
    var x = semver(a), y = semver(b);
    for (var i = 0; i < Math.max(x.length, y.length); i++) {
      if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
    }
    return false;
  }
  var update = document.getElementById('lm-update');
  if (update) {
    var siteVersion = update.getAttribute('data-current');
    // quiet=1: a service that cannot be reached answers 200 with success false.
    L.api('GET', '/admin/version-check?quiet=1').then(function (res) {
      var d = res.ok && res.body && res.body.data;
      if (!d || d.suppress_prompt || typeof d.latest !== 'string' || !newer(d.latest, siteVersion)) return;
      update.querySelector('[data-update-text]').textContent = L.t('update_text').replace('{latest}', d.latest).replace('{current}', siteVersion);
      update.hidden = false;
      function dismiss(type) {
        L.postForm('/admin/version-dismiss?type=' + encodeURIComponent(type) + '&v=' + encodeURIComponent(d.latest)).then(function () { update.hidden = true; });
      }
      var skip = update.querySelector('[data-update-skip]');
      if (skip) skip.addEventListener('click', function () { dismiss('version'); });
      var later = update.querySelector('[data-update-later]');
      if (later) later.addEventListener('click', function () { dismiss('later'); });
    });
  }
  var noticesBox = document.getElementById('lm-notices');
  if (noticesBox) {
    var list = noticesBox.querySelector('[data-notices]');
    var empty = noticesBox.querySelector('[data-notices-empty]');
    L.api('GET', '/admin/notices-proxy?quiet=1').then(function (res) {
      if (!res.ok) {
        var d0 = res.body && res.body.data;
        empty.textContent = L.t(d0 && d0.reachable === false ? 'notices_unreachable' : 'notices_failed');
        return;
      }
      var d = res.body && res.body.data;
      var items = Array.isArray(d) ? d : (d && (d.items || d.list || d.notices)) || [];
      if (!Array.isArray(items) || !items.length) return;
      // Shown as text; a link only for an http or https address.
      items.slice(0, 20).forEach(function (n) {
        if (!n || typeof n !== 'object') return;
        var li = document.createElement('li');
        var title = document.createElement('div');
        title.className = 'lm-notices__title';
        var url = String(n.url || n.link || '');
        var head = String(n.title || '');
        if (/^https?:\/\//i.test(url)) {
          var a = document.createElement('a');
          a.href = url;
          a.target = '_blank';
          a.rel = 'noopener noreferrer';
          a.textContent = head || url;
          title.appendChild(a);
        } else {
          title.textContent = head;
        }
        li.appendChild(title);
        var body = String(n.content || n.summary || n.body || '');
        if (body) {
          var p = document.createElement('p');
          p.className = 'lm-notices__text';
          p.textContent = body;
          li.appendChild(p);
        }
        var when = n.published_at || n.date || '';
        if (when) {
          var small = document.createElement('div');
          small.className = 'lm-muted lm-field-hint';
          small.textContent = typeof when === 'number' ? L.fmtTime(when) : String(when);
          li.appendChild(small);
        }
        list.appendChild(li);
      });
      list.hidden = !list.children.length;
      empty.hidden = !!list.children.length;
    });
  }

  // ---- Active projects per month.
  var canvas = document.getElementById('lm-active-chart');
  if (canvas && window.Chart) {
    var series = { '6m': L.data('lm-chart-6m'), '1y': L.data('lm-chart-1y') };
    var accent = getComputedStyle(document.documentElement).getPropertyValue('--a-accent').trim() || '#2563eb';
    var current = series['6m'];
    var chart = new window.Chart(canvas, {
      type: 'bar',
      data: { labels: L.fmtChartDates(current.labels), datasets: [{ label: L.t('chart_projects'), data: current.counts, backgroundColor: accent, borderRadius: 6, maxBarThickness: 42 }] },
      options: {
        responsive: true, maintainAspectRatio: false,
        plugins: {
          legend: { display: false },
          tooltip: { callbacks: { afterBody: function (items) { return (current.names[items[0].dataIndex] || []).slice(0, 12); } } }
        },
        scales: { y: { beginAtZero: true, ticks: { precision: 0 } } }
      }
    });
    document.querySelectorAll('[data-chart-range]').forEach(function (b) {
      b.addEventListener('click', function () {
        document.querySelectorAll('[data-chart-range]').forEach(function (x) { x.classList.toggle('is-active', x === b); });
        current = series[b.getAttribute('data-chart-range')];
        chart.data.labels = L.fmtChartDates(current.labels);
        chart.data.datasets[0].data = current.counts;
        chart.update();
      });
    });
  }
});
