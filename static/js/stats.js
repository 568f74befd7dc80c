// Statistics page: draws the update series with Chart.js and turns the
// 7-day / 30-day lists into a switch. Without script the page shows both
// lists and the monthly table.
(function () {
  'use strict';
  var css = getComputedStyle(document.documentElement);
  function v(name, fallback) { return (css.getPropertyValue(name) || '').trim() || fallback; }
  function parse(el, attr) {
    try { return JSON.parse(el.getAttribute(attr) || '[]') || []; } catch (e) { return []; }
  }

  // YYYY-MM-DD as a short day, YYYY-MM as a month; anything else as it is.
  function dateTick(label) {
    var m = /^(\d{4})-(\d{2})(?:-(\d{2}))?$/.exec(label);
    if (!m) return label;
    var opts = m[3] ? { month: 'short', day: 'numeric' } : { year: 'numeric', month: 'short' };
    try {
      return new Intl.DateTimeFormat(document.documentElement.lang || undefined, opts).format(new Date(+m[1], +m[2] - 1, m[3] ? +m[3] : 1));
    } catch (e) { return label; }
  }

  if (window.Chart) {
    var accent = v('--lm-accent', '#3b82f6');
    var rgb = v('--lm-primary-rgb', '59, 130, 246');
    var grid = v('--lm-border', '#e3e8ef');
    var muted = v('--lm-muted', '#64748b');
    Chart.defaults.font.family = v('--lm-font', 'system-ui, sans-serif');
    Chart.defaults.color = muted;
    document.querySelectorAll('canvas[data-lm-chart]').forEach(function (canvas) {
      var labels = parse(canvas, 'data-labels');
      var counts = parse(canvas, 'data-counts');
      var line = canvas.getAttribute('data-lm-chart') === 'line';
      new Chart(canvas, {
        type: line ? 'line' : 'bar',
        data: {
          labels: labels,
          datasets: [{
            label: canvas.getAttribute('data-label') || '',
            data: counts,
            backgroundColor: line ? 'rgba(' + rgb + ', 0.14)' : accent,
            borderColor: accent,
            borderWidth: line ? 2 : 0,
            borderRadius: line ? 0 : 4,
            pointRadius: line ? 3 : 0,
            pointBackgroundColor: accent,
            fill: line,
            tension: 0.3,
            cubicInterpolationMode: 'monotone',
            maxBarThickness: 22
          }]
        },
        options: {
          responsive: true,
          maintainAspectRatio: false,
          animation: false,
          plugins: { legend: { display: false } },
          scales: {
            x: {
              grid: { display: false },
              ticks: {
                autoSkip: true, maxRotation: 0,
                // Days and months as the page's language writes them; the
                // tooltip keeps the full date.
                callback: function (value) { return dateTick(String(this.getLabelForValue(value))); }
              }
            },
            y: { beginAtZero: true, grid: { color: grid }, ticks: { precision: 0 } }
          }
        }
      });
    });
    document.querySelectorAll('[data-lm-chart-fallback]').forEach(function (t) { t.hidden = true; });
  }

  // The period switch of each list card.
  document.querySelectorAll('.lm-top-card').forEach(function (card) {
    var buttons = card.querySelectorAll('[data-lm-seg]');
    if (!buttons.length) return;
    card.classList.add('has-seg');
    function show(id) {
      buttons.forEach(function (b) {
        var on = b.getAttribute('data-lm-seg') === id;
        b.classList.toggle('is-active', on);
        b.setAttribute('aria-pressed', on ? 'true' : 'false');
        var panel = document.getElementById(b.getAttribute('data-lm-seg'));
        if (panel) panel.hidden = !on;
      });
    }
    buttons.forEach(function (b) {
      b.setAttribute('role', 'button');
      b.addEventListener('click', function (ev) {
        ev.preventDefault();
        show(b.getAttribute('data-lm-seg'));
      });
    });
    show(buttons[0].getAttribute('data-lm-seg'));
  });
})();
