// Action log viewer: search, the suspicious-only switch and paging over
// the rendered records.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var table = document.querySelector('[data-log-table]');
  var rows = Array.prototype.slice.call(table.querySelectorAll('tbody tr[data-search]'));
  var noMatch = table.querySelector('[data-no-match]');
  var search = document.querySelector('[data-log-search]');
  var flagged = document.querySelector('[data-log-suspicious]');
  var pagerEl = document.querySelector('[data-log-pager]');
  var pg = L.pager(pagerEl, 25, draw);
  function draw() {
    var q = search.value.trim().toLowerCase();
    var shown = rows.filter(function (tr) {
      if (flagged.checked && !tr.hasAttribute('data-flagged')) return false;
      return tr.getAttribute('data-search').toLowerCase().indexOf(q) >= 0;
    });
    var visible = pg.slice(shown);
    rows.forEach(function (tr) { tr.hidden = visible.indexOf(tr) < 0; });
    noMatch.hidden = !(rows.length && !shown.length);
    if (rows.length) pg.render(shown.length); else pagerEl.innerHTML = '';
  }
  search.addEventListener('input', function () { pg.reset(); draw(); });
  flagged.addEventListener('change', function () { pg.reset(); draw(); });
  var file = document.querySelector('[data-log-file]');
  if (file) file.addEventListener('change', function () { file.form.submit(); });
  draw();
});
