// Roles page: the role list with search and paging, and the dialogs to
// create, edit and delete a role with its permissions.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-roles-config') || {};
  var body = document.querySelector('[data-role-rows]');
  var search = document.querySelector('[data-role-search]');
  var listCard = body.closest('.lm-card');
  var roles = [];
  var pg = L.pager(document.querySelector('[data-role-pager]'), 10, render);
  var heads = Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) { return L.esc(th.textContent); });

  function load() {
    L.api('GET', '/api/admin/roles').then(function (res) {
      if (!res.ok) { L.formError(listCard, res.body.message); return; }
      roles = (res.body.data && res.body.data.roles) || [];
      // Built-in roles are shown in the page's language.
      roles.forEach(function (r) {
        var b = r.is_system === 1 && (cfg.builtin_roles || {})[r.code];
        if (b) { r.name = b.name; r.description = b.description; }
      });
      render();
    });
  }
  function filtered() {
    var q = search.value.trim().toLowerCase();
    return roles.filter(function (r) { return (r.code + ' ' + r.name + ' ' + r.description).toLowerCase().indexOf(q) >= 0; });
  }
  function render() {
    var list = filtered();
    if (!list.length) {
      body.innerHTML = '<tr><td colspan="5" class="lm-empty">' + L.esc(roles.length ? L.t('no_match') : L.t('empty')) + '</td></tr>';
      pg.render(0);
      return;
    }
    body.innerHTML = pg.slice(list).map(function (r) {
      var sup = r.code === 'super_admin';
      var locked = r.is_system === 1 || r.user_count > 0;
      var actions = '<button type="button" class="lm-btn lm-btn--ghost lm-btn--icon" data-edit="' + r.id + '" title="' + L.esc(cfg.can_write ? L.t('edit') : L.t('view')) + '" aria-label="' + L.esc(cfg.can_write ? L.t('edit') : L.t('view')) + '"><i class="bx ' + (cfg.can_write ? 'bx-edit' : 'bx-show') + '"></i></button>';
      if (cfg.can_write) actions += '<button type="button" class="lm-btn lm-btn--ghost lm-btn--icon" data-delete="' + r.id + '"' + (locked ? ' disabled' : '') +
        ' title="' + L.esc(r.is_system === 1 ? L.t('system_locked') : r.user_count > 0 ? L.t('in_use') : L.t('delete')) + '" aria-label="' + L.esc(L.t('delete')) + '"><i class="bx bx-trash"></i></button>';
      return '<tr>' +
        '<td data-label="' + heads[0] + '"><strong>' + L.esc(r.name) + '</strong> ' + (r.is_system === 1 ? '<span class="lm-badge lm-badge--info">' + L.esc(L.t('system')) + '</span>' : '') +
        '<div class="lm-muted lm-mono">' + L.esc(r.code) + '</div></td>' +
        '<td data-label="' + heads[1] + '">' + L.esc(r.description) + '</td>' +
        '<td data-label="' + heads[2] + '"><span class="lm-badge">' + (sup ? L.esc(L.t('all_perms')) : (r.permissions || []).length) + '</span></td>' +
        '<td data-label="' + heads[3] + '">' + r.user_count + '</td>' +
        '<td class="lm-actions-cell"><div class="lm-actions">' + actions + '</div></td></tr>';
    }).join('');
    pg.render(list.length);
  }
  search.addEventListener('input', function () { pg.reset(); render(); });
  load();

  function byId(id) { return roles.filter(function (r) { return r.id === id; })[0]; }

  var dlg = document.getElementById('lm-role-dialog');
  var form = dlg.querySelector('[data-role-form]');
  var boxes = Array.prototype.slice.call(form.querySelectorAll('[name="permissions"]'));
  var editing = null;
  function openRole(role) {
    form.reset();
    editing = role;
    var sup = role && role.code === 'super_admin';
    dlg.querySelector('[data-role-dialog-title]').textContent = role ? (cfg.can_write ? L.t('edit') : L.t('view')) + ': ' + role.name : L.t('new');
    form.elements.code.value = role ? role.code : '';
    form.elements.code.readOnly = !!role;
    form.elements.name.value = role ? role.name : '';
    form.elements.description.value = role ? role.description : '';
    dlg.querySelector('[data-super-note]').hidden = !sup;
    var held = role ? role.permissions || [] : [];
    boxes.forEach(function (c) {
      c.checked = sup || held.indexOf(c.value) >= 0;
      c.disabled = !cfg.can_write || sup || c.hasAttribute('data-locked');
    });
    form.querySelectorAll('[data-group-toggle]').forEach(function (b) { b.hidden = !cfg.can_write || sup; });
    L.openDialog(dlg);
  }
  form.addEventListener('click', function (ev) {
    var b = ev.target.closest('[data-group-toggle]');
    if (!b) return;
    var group = Array.prototype.filter.call(b.closest('fieldset').querySelectorAll('[name="permissions"]'), function (c) { return !c.disabled; });
    var all = group.every(function (c) { return c.checked; });
    group.forEach(function (c) { c.checked = !all; });
  });
  var newBtn = document.querySelector('[data-role-new]');
  if (newBtn) newBtn.addEventListener('click', function () { openRole(null); });

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    if (!cfg.can_write) return;
    L.clearErrors(form);
    var bad = false;
    if (!editing && !form.elements.code.value.trim()) { L.fieldError(form, 'code', true); bad = true; }
    if (!form.elements.name.value.trim()) { L.fieldError(form, 'name', true); bad = true; }
    if (bad) return;
    var payload = {
      name: form.elements.name.value.trim(),
      description: form.elements.description.value.trim(),
      permissions: boxes.filter(function (c) { return c.checked; }).map(function (c) { return c.value; })
    };
    var req;
    if (editing) {
      if (editing.code === 'super_admin') delete payload.permissions;
      req = L.api('PUT', '/api/admin/roles/' + editing.id, payload);
    } else {
      payload.code = form.elements.code.value.trim();
      req = L.api('POST', '/api/admin/roles', payload);
    }
    req.then(function (res) {
      if (!res.ok) { L.formError(form, res.body.message); return; }
      L.closeDialog(dlg);
      load();
    });
  });

  var del = L.deleteDialog(document.getElementById('lm-role-delete-dialog'), '/api/admin/roles/', load);

  body.addEventListener('click', function (ev) {
    var b = ev.target.closest('button');
    if (!b || b.disabled) return;
    if (b.hasAttribute('data-edit')) openRole(byId(Number(b.getAttribute('data-edit'))));
    if (b.hasAttribute('data-delete')) {
      var role = byId(Number(b.getAttribute('data-delete')));
      del.open(role.id, role.name);
    }
  });
});
