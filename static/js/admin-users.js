// Users page: the account list with search and paging, and the dialogs to
// create, edit, reset the password of and delete an account.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-users-config') || {};
  var body = document.querySelector('[data-user-rows]');
  var search = document.querySelector('[data-user-search]');
  var countEl = document.querySelector('[data-user-count]');
  var listCard = body.closest('.lm-card');
  var users = [];
  var pg = L.pager(document.querySelector('[data-user-pager]'), 10, render);
  var heads = Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) { return L.esc(th.textContent); });

  function load() {
    var q = search.value.trim();
    var url = '/api/admin/users' + (q ? '?limit=100&q=' + encodeURIComponent(q) : '');
    L.api('GET', url).then(function (res) {
      if (!res.ok) { L.formError(listCard, res.body.message); return; }
      users = (res.body.data && res.body.data.users) || [];
      render();
    });
  }

  function render() {
    countEl.textContent = L.tn('count', users.length);
    if (!users.length) {
      body.innerHTML = '<tr><td colspan="6" class="lm-empty">' + L.esc(search.value.trim() ? L.t('no_match') : L.t('empty')) + '</td></tr>';
      pg.render(0);
      return;
    }
    body.innerHTML = pg.slice(users).map(function (u) {
      var self = u.id === cfg.self_id;
      var roles = (u.roles || []).map(function (r) {
        // Built-in roles in the page's language.
        var b = r.is_system === 1 && (cfg.builtin_roles || {})[r.code];
        return '<span class="lm-badge' + (r.code === 'super_admin' ? ' lm-badge--info' : '') + '">' + L.esc((b && b.name) || r.name || r.code) + '</span>';
      }).join('');
      var actions = cfg.can_write ?
        '<button type="button" class="lm-btn lm-btn--ghost lm-btn--icon" data-edit="' + u.id + '" title="' + L.esc(L.t('edit')) + '" aria-label="' + L.esc(L.t('edit')) + '"><i class="bx bx-edit"></i></button>' +
        '<button type="button" class="lm-btn lm-btn--ghost lm-btn--icon" data-reset="' + u.id + '" title="' + L.esc(L.t('reset')) + '" aria-label="' + L.esc(L.t('reset')) + '"><i class="bx bx-key"></i></button>' +
        '<button type="button" class="lm-btn lm-btn--ghost lm-btn--icon" data-delete="' + u.id + '"' + (self ? ' disabled' : '') + ' title="' + L.esc(L.t('delete')) + '" aria-label="' + L.esc(L.t('delete')) + '"><i class="bx bx-trash"></i></button>' : '';
      return '<tr>' +
        '<td data-label="' + heads[0] + '"><strong>' + L.esc(u.username) + '</strong>' + (self ? ' <span class="lm-badge lm-badge--info">' + L.esc(L.t('you')) + '</span>' : '') +
        (u.display_name ? '<div class="lm-muted">' + L.esc(u.display_name) + '</div>' : '') + '</td>' +
        '<td data-label="' + heads[1] + '"><div class="lm-badges">' + (roles || '<span class="lm-muted">' + L.esc(L.t('none')) + '</span>') + '</div></td>' +
        '<td data-label="' + heads[2] + '">' + (u.is_super_admin ? L.esc(L.t('all_projects')) : u.project_member_count) + '</td>' +
        '<td data-label="' + heads[3] + '">' + (u.status === 1 ? '<span class="lm-badge lm-badge--ok">' + L.esc(L.t('enabled')) + '</span>' : '<span class="lm-badge lm-badge--danger">' + L.esc(L.t('disabled')) + '</span>') + '</td>' +
        '<td data-label="' + heads[4] + '" class="lm-nowrap">' + L.esc(L.fmtTime(u.last_login_at)) + '</td>' +
        '<td class="lm-actions-cell"><div class="lm-actions">' + actions + '</div></td></tr>';
    }).join('');
    pg.render(users.length);
  }

  var timer = null;
  search.addEventListener('input', function () {
    clearTimeout(timer);
    timer = setTimeout(function () { pg.reset(); load(); }, 250);
  });
  load();
  if (!cfg.can_write) return;

  function byId(id) { return users.filter(function (u) { return u.id === id; })[0]; }
  function checkedValues(form, name) {
    return Array.prototype.filter.call(form.querySelectorAll('[name="' + name + '"]'), function (c) { return c.checked; })
      .map(function (c) { return c.value; });
  }

  // ---- Create and edit.
  var dlg = document.getElementById('lm-user-dialog');
  var form = dlg.querySelector('[data-user-form]');
  var editing = 0;
  function openUser(user, slugs) {
    form.reset();
    editing = user ? user.id : 0;
    dlg.querySelector('[data-user-dialog-title]').textContent = user ? L.t('edit') + ': ' + user.username : L.t('new');
    form.elements.username.value = user ? user.username : '';
    form.elements.username.readOnly = !!user;
    form.elements.display_name.value = user ? user.display_name : '';
    form.elements.enabled.checked = user ? user.status === 1 : true;
    dlg.querySelector('[data-create-only]').hidden = !!user;
    var held = user ? (user.roles || []).map(function (r) { return String(r.id); }) : [];
    form.querySelectorAll('[name="role_ids"]').forEach(function (c) { c.checked = held.indexOf(c.value) >= 0; });
    form.querySelectorAll('[name="project_slugs"]').forEach(function (c) { c.checked = (slugs || []).indexOf(c.value) >= 0; });
    L.openDialog(dlg);
  }
  document.querySelector('[data-user-new]').addEventListener('click', function () { openUser(null, []); });

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(form);
    var roleIds = checkedValues(form, 'role_ids').map(Number);
    var bad = false;
    if (!editing && !form.elements.username.value.trim()) { L.fieldError(form, 'username', true); bad = true; }
    if (!editing && form.elements.password.value.length < 6) { L.fieldError(form, 'password', true); bad = true; }
    if (!roleIds.length) { L.fieldError(form, 'role_ids', true); bad = true; }
    if (bad) return;
    var payload = {
      display_name: form.elements.display_name.value.trim(),
      role_ids: roleIds,
      status: form.elements.enabled.checked ? 1 : 0,
      project_slugs: checkedValues(form, 'project_slugs')
    };
    var req;
    if (editing) {
      req = L.api('PUT', '/api/admin/users/' + editing, payload);
    } else {
      payload.username = form.elements.username.value.trim();
      payload.password = form.elements.password.value;
      req = L.api('POST', '/api/admin/users', payload);
    }
    req.then(function (res) {
      if (!res.ok) { L.formError(form, res.body.message); return; }
      L.closeDialog(dlg);
      load();
    });
  });

  // ---- Password reset.
  var resetDlg = document.getElementById('lm-reset-dialog');
  var resetForm = resetDlg.querySelector('[data-reset-form]');
  var resetting = 0;
  resetForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(resetForm);
    if (resetForm.elements.password.value !== resetForm.elements.confirm.value) { L.fieldError(resetForm, 'confirm', true); return; }
    L.api('POST', '/api/admin/users/' + resetting + '/password', { password: resetForm.elements.password.value }).then(function (res) {
      if (!res.ok) { L.formError(resetForm, res.body.message); return; }
      L.closeDialog(resetDlg);
    });
  });

  // ---- Delete.
  var del = L.deleteDialog(document.getElementById('lm-delete-dialog'), '/api/admin/users/', load);

  body.addEventListener('click', function (ev) {
    var b = ev.target.closest('button');
    if (!b || b.disabled) return;
    var user;
    if (b.hasAttribute('data-edit')) {
      user = byId(Number(b.getAttribute('data-edit')));
      L.api('GET', '/api/admin/users/' + user.id).then(function (res) {
        if (!res.ok) { L.formError(listCard, res.body.message); return; }
        openUser(res.body.data, res.body.data.project_slugs || []);
      });
    } else if (b.hasAttribute('data-reset')) {
      user = byId(Number(b.getAttribute('data-reset')));
      resetting = user.id;
      resetForm.reset();
      resetDlg.querySelector('[data-reset-who]').textContent = L.t('reset_for').replace('{name}', user.username);
      L.openDialog(resetDlg);
    } else if (b.hasAttribute('data-delete')) {
      user = byId(Number(b.getAttribute('data-delete')));
      del.open(user.id, user.username);
    }
  });
});
