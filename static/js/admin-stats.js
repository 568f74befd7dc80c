// Statistics page: traffic of the site or of one project, updates per day
// or month, engagement totals, and the tabs of the top lists.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var data = L.data('lm-stats-data') || {};
  L.tabs(document.querySelector('[data-top-tabs]'));
  if (!window.Chart) return;

  var css = getComputedStyle(document.documentElement);
  var accent = css.getPropertyValue('--a-accent').trim() || '#2563eb';
  var muted = css.getPropertyValue('--a-muted').trim() || '#64748b';
  window.Chart.defaults.color = muted;
  function base(extra) {
    return Object.assign({ responsive: true, maintainAspectRatio: false, interaction: { mode: 'index', intersect: false },
      scales: { y: { beginAtZero: true, ticks: { precision: 0 } }, x: { ticks: { maxRotation: 0, autoSkip: true } } } }, extra || {});
  }

  // ---- Traffic.
  var t = data.traffic || {};
  var traffic = new window.Chart(document.getElementById('lm-traffic-chart'), {
    type: 'line',
    data: { labels: L.fmtChartDates(t.labels), datasets: [
      { label: L.t('pv'), data: t.pv || [], borderColor: accent, backgroundColor: accent + '22', fill: true, tension: 0.3, pointRadius: 2 },
      { label: L.t('uv'), data: t.uv || [], borderColor: '#16a34a', tension: 0.3, pointRadius: 2 },
      { label: L.t('ip'), data: t.ip || [], borderColor: '#d97706', tension: 0.3, pointRadius: 2 }
    ] },
    options: base()
  });
  var select = document.querySelector('[data-traffic-project]');
  select.addEventListener('change', function () {
    L.api('GET', '/api/admin/stats?project_id=' + encodeURIComponent(select.value)).then(function (res) {
      if (!res.ok) { L.toast(res.body.message, 'error'); return; }
      var n = res.body.data.traffic;
      traffic.data.labels = L.fmtChartDates(n.labels);
      traffic.data.datasets[0].data = n.pv;
      traffic.data.datasets[1].data = n.uv;
      traffic.data.datasets[2].data = n.ip;
      traffic.update();
    });
  });

  // ---- Updates per day or month.
  var c = data.chart || {};
  var trend = new window.Chart(document.getElementById('lm-trend-chart'), {
    type: 'bar',
    data: { labels: L.fmtChartDates(c.trend_labels), datasets: [{ label: L.t('updates'), data: c.trend_counts || [], backgroundColor: accent, borderRadius: 4, maxBarThickness: 28 }] },
    options: base({ plugins: { legend: { display: false } } })
  });
  document.querySelectorAll('[data-trend]').forEach(function (b) {
    b.addEventListener('click', function () {
      document.querySelectorAll('[data-trend]').forEach(function (x) { x.classList.toggle('is-active', x === b); });
      var months = b.getAttribute('data-trend') === 'months';
      trend.data.labels = L.fmtChartDates(months ? c.month_labels : c.trend_labels);
      trend.data.datasets[0].data = months ? c.month_counts : c.trend_counts;
      trend.update();
    });
  });

  // ---- Engagement totals.
  new window.Chart(document.getElementById('lm-engage-chart'), {
    type: 'bar',
    data: {
      labels: (c.engage_labels || []).map(function (k) { return L.t(k); }),
      datasets: [{ data: c.engage_values || [], backgroundColor: [accent, '#16a34a', '#d97706', '#7c3aed'], borderRadius: 6, maxBarThickness: 48 }]
    },
    options: base({ indexAxis: 'y', plugins: { legend: { display: false } }, scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } })
  });
});
