// Entries page: the published entries with the project filter, a search
// and paging, and the badge dialog of one entry.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-entries-config') || {};
  var entries = L.data('lm-entries-data') || [];
  var body = document.querySelector('[data-entries-rows]');
  var search = document.querySelector('[data-entries-search]');
  var countEl = document.querySelector('[data-entries-count]');
  var projectSel = document.querySelector('[data-entries-project]');
  var heads = Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) { return L.esc(th.textContent); });
  var pg = L.pager(document.querySelector('[data-entries-pager]'), 25, render);

  function chip(e) {
    if (!e.badge) return '<span class="lm-muted">' + L.esc(L.t('none')) + '</span>';
    return '<span class="lm-badge-chip" style="--lm-badge:' + L.esc(e.badge_color_resolved) + '">' + L.esc(e.badge) + '</span>';
  }

  function matches() {
    var q = search.value.trim().toLowerCase();
    if (!q) return entries;
    return entries.filter(function (e) {
      return (e.title + ' ' + e.rel_path + ' ' + e.project_slug + ' ' + (e.project_alias || '') + ' ' + (e.badge || '')).toLowerCase().indexOf(q) >= 0;
    });
  }

  function render() {
    var list = matches();
    countEl.textContent = L.tn('count', list.length);
    if (!list.length) {
      body.innerHTML = '<tr><td colspan="7" class="lm-empty">' + L.esc(search.value.trim() ? L.t('no_match') : L.t('empty')) + '</td></tr>';
      pg.render(0);
      return;
    }
    body.innerHTML = pg.slice(list).map(function (e) {
      var engage = '<span title="' + L.esc(L.t('likes')) + '"><i class="bx bx-like" aria-hidden="true"></i> ' + (e.like_count || 0) + '</span> ' +
        '<span title="' + L.esc(L.t('useful')) + '"><i class="bx bx-bulb" aria-hidden="true"></i> ' + (e.useful_count || 0) + '</span> ' +
        '<span title="' + L.esc(L.t('comments')) + '"><i class="bx bx-comment" aria-hidden="true"></i> ' + (e.comment_count || 0) + '</span>';
      return '<tr>' +
        '<td data-label="' + heads[0] + '" class="lm-nowrap">' + L.esc(e.entry_date_display || L.t('undated')) + '</td>' +
        '<td data-label="' + heads[1] + '"><a class="lm-break" href="' + L.esc(e.url) + '" target="_blank" rel="noopener">' + L.esc(e.title || e.rel_path) + '</a><div class="lm-muted lm-mono lm-break">' + L.esc(e.rel_path) + '</div></td>' +
        '<td data-label="' + heads[2] + '">' + L.esc(e.project_alias || e.project_slug) + '</td>' +
        '<td data-label="' + heads[3] + '"><span class="lm-badge">' + L.esc(e.entry_type_label || e.entry_type) + '</span></td>' +
        '<td data-label="' + heads[4] + '">' + chip(e) + '</td>' +
        '<td data-label="' + heads[5] + '" class="lm-nowrap lm-muted lm-engage">' + engage + '</td>' +
        (cfg.can_edit ? '<td class="lm-actions-cell"><div class="lm-actions"><button type="button" class="lm-btn lm-btn--ghost lm-btn--sm" data-badge-edit="' + e.id + '"><i class="bx bx-purchase-tag" aria-hidden="true"></i><span>' + L.esc(L.t('edit_badge')) + '</span></button></div></td>' : '') +
        '</tr>';
    }).join('');
    pg.render(list.length);
  }

  search.addEventListener('input', function () { pg.reset(); render(); });
  projectSel.addEventListener('change', function () {
    var v = projectSel.value;
    window.location.href = '/admin/entries' + (v ? '?project=' + encodeURIComponent(v) : '');
  });
  render();
  if (!cfg.can_edit) return;

  var dlg = document.getElementById('lm-badge-dialog');
  var form = dlg.querySelector('[data-badge-form]');
  var picker = L.badgePicker(form, cfg.badge_colors || {});
  var editing = null;

  function openBadge(e) {
    editing = e;
    form.reset();
    dlg.querySelector('[data-badge-entry]').textContent = (e.project_alias || e.project_slug) + ' · ' + (e.title || e.rel_path);
    form.elements.badge.value = e.badge || '';
    form.elements.badge_color.value = e.badge_color || '';
    picker.refresh();
    L.openDialog(dlg);
  }

  function save(badge, color) {
    L.clearErrors(form);
    L.api('POST', '/api/admin/entries', { id: editing.id, badge: badge, badge_color: color }).then(function (res) {
      if (!res.ok) { L.formError(form, res.body.message); return; }
      var d = res.body.data;
      editing.badge = d.badge;
      editing.badge_color = d.badge_color;
      editing.badge_color_resolved = d.badge_color_resolved;
      L.closeDialog(dlg);
      L.toast(res.body.message);
      render();
    });
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    save(form.elements.badge.value.trim(), form.elements.badge_color.value.trim());
  });
  dlg.querySelector('[data-badge-clear]').addEventListener('click', function () { save('', ''); });
  body.addEventListener('click', function (ev) {
    var b = ev.target.closest('[data-badge-edit]');
    if (!b) return;
    var id = Number(b.getAttribute('data-badge-edit'));
    var e = entries.filter(function (x) { return x.id === id; })[0];
    if (e) openBadge(e);
  });
});
