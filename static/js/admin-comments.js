// Comments page: the moderation list by status with paging, approve and
// delete, and the comment settings.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-comments-config') || {};

  var settings = document.querySelector('[data-comment-settings]');
  if (settings) settings.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.api('POST', '/api/admin/comments/settings', {
      comments_enabled: settings.elements.comments_enabled.checked,
      comment_audit: settings.elements.comment_audit.checked
    }).then(function (res) { L.toast(res.body.message, res.ok ? 'ok' : 'error'); });
  });

  var body = document.querySelector('[data-comment-rows]');
  if (!body || !cfg.can_view) return;
  var card = body.closest('.lm-card');
  var heads = Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) { return L.esc(th.textContent); });
  var comments = [];
  var status = 'pending';
  var pg = L.pager(document.querySelector('[data-comment-pager]'), 20, render);

  function load() {
    L.api('GET', '/api/admin/comments' + (status ? '?status=' + encodeURIComponent(status) : '')).then(function (res) {
      if (!res.ok) { L.formError(card, res.body.message); return; }
      comments = (res.body.data && res.body.data.comments) || [];
      render();
    });
  }

  function render() {
    if (!comments.length) {
      body.innerHTML = '<tr><td colspan="5" class="lm-empty">' + L.esc(L.t('empty')) + '</td></tr>';
      pg.render(0);
      return;
    }
    body.innerHTML = pg.slice(comments).map(function (c) {
      var approved = c.status === 'approved';
      var entry = c.url_path ? '<a href="/' + L.esc(c.url_path) + '" target="_blank" rel="noopener">' + L.esc(c.entry_title || c.url_path) + '</a>' +
        (c.project_slug ? '<div class="lm-muted lm-mono">' + L.esc(c.project_slug) + '</div>' : '') : '<span class="lm-muted">' + L.esc(L.t('entry_gone')) + '</span>';
      var actions = cfg.can_moderate ?
        (approved ? '' : '<button type="button" class="lm-btn lm-btn--ghost lm-btn--sm" data-approve="' + c.id + '"><i class="bx bx-check"></i><span>' + L.esc(L.t('approve')) + '</span></button>') +
        '<button type="button" class="lm-btn lm-btn--ghost lm-btn--icon" data-delete="' + c.id + '" title="' + L.esc(L.t('delete')) + '" aria-label="' + L.esc(L.t('delete')) + '"><i class="bx bx-trash"></i></button>' : '';
      return '<tr data-comment="' + c.id + '">' +
        '<td data-label="' + heads[0] + '"><strong>' + L.esc(c.nickname) + '</strong><div class="lm-comment-text">' + L.esc(c.content) + '</div></td>' +
        '<td data-label="' + heads[1] + '" class="lm-break">' + entry + '</td>' +
        '<td data-label="' + heads[2] + '"><span class="lm-badge ' + (approved ? 'lm-badge--ok' : 'lm-badge--warn') + '">' + L.esc(L.t(approved ? 'approved' : 'pending')) + '</span></td>' +
        '<td data-label="' + heads[3] + '" class="lm-nowrap">' + L.esc(L.fmtTime(c.created_at)) + '</td>' +
        '<td class="lm-actions-cell"><div class="lm-actions">' + actions + '</div></td></tr>';
    }).join('');
    pg.render(comments.length);
  }

  function pendingDelta(n) {
    var el = document.querySelector('[data-pending-count]');
    el.textContent = Math.max(0, (Number(el.textContent) || 0) + n);
  }

  function moderate(id, action) {
    return L.api('POST', '/api/admin/comments', { id: id, action: action });
  }

  body.addEventListener('click', function (ev) {
    var a = ev.target.closest('[data-approve]');
    var d = ev.target.closest('[data-delete]');
    if (a) {
      a.disabled = true;
      moderate(Number(a.getAttribute('data-approve')), 'approve').then(function (res) {
        if (!res.ok) { a.disabled = false; L.toast(res.body.message, 'error'); return; }
        pendingDelta(-1);
        L.toast(L.t('approved_ok'));
        load();
      });
    } else if (d) {
      var id = Number(d.getAttribute('data-delete'));
      var c = comments.filter(function (x) { return x.id === id; })[0];
      if (!c) return;
      L.confirm(L.t('delete_confirm').replace('{name}', c.nickname), { danger: true }).then(function (yes) {
        if (!yes) return;
        moderate(id, 'delete').then(function (res) {
          if (!res.ok) { L.toast(res.body.message, 'error'); return; }
          if (c.status !== 'approved') pendingDelta(-1);
          L.toast(L.t('deleted_ok'));
          load();
        });
      });
    }
  });

  L.tabs(document.querySelector('[data-comment-tabs]'), function (name) {
    status = name;
    pg.reset();
    load();
  });
});
