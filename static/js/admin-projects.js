// Projects page: project cards in the tabs all / normal / missing with a
// search, the edit dialog (with the cover upload), the create dialog, the
// purge of missing projects and the way into each project's files.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-projects-config') || {};
  var listView = document.querySelector('[data-projects-view]');
  var cards = document.querySelector('[data-project-cards]');
  var search = document.querySelector('[data-project-search]');
  var listError = document.querySelector('[data-list-error]');
  var confirmDlg = document.getElementById('lm-confirm-dialog');
  var rows = L.data('lm-projects-data') || [];
  var tab = cfg.tab || 'all';
  var first = true;
  var all = null; // every reachable project once fetched from the API

  function enc(s) { return encodeURIComponent(s); }
  function missing(p) { return typeof p.is_missing === 'boolean' ? p.is_missing : String(p.index_status || '').toLowerCase() === 'missing'; }
  function bySlug(slug) { return (all || rows).filter(function (p) { return p.slug === slug; })[0]; }

  function render() {
    var q = search.value.trim().toLowerCase();
    var shown = rows.filter(function (p) { return !q || (p.slug + ' ' + (p.alias || '')).toLowerCase().indexOf(q) >= 0; });
    if (!shown.length) {
      cards.innerHTML = '<p class="lm-empty">' + L.esc(q ? L.t('no_match') : cfg['empty_' + tab]) + '</p>';
      return;
    }
    cards.innerHTML = shown.map(function (p) {
      var gone = missing(p);
      var cover = p.has_cover ? '<img src="' + L.esc(p.cover_url) + '" alt="" loading="lazy">' : '<i class="' + L.esc(p.icon) + '" aria-hidden="true"></i>';
      var badge = p.badge ? '<span class="lm-badge-chip lm-proj__badge lm-proj__badge--' + L.esc(p.badge_position) + '" style="--lm-badge:' + L.esc(p.badge_color_resolved) + '">' + L.esc(p.badge) + '</span>' : '';
      var tags = '<span class="lm-badge ' + (gone ? 'lm-badge--danger' : 'lm-badge--ok') + '">' + L.esc(gone ? L.t('missing') : L.t('normal')) + '</span>' +
        (!gone && !p.visible ? '<span class="lm-badge lm-badge--warn">' + L.esc(L.t('hidden')) + '</span>' : '') +
        '<span class="lm-badge">' + L.esc(L.t('entries').replace('{n}', p.entry_count || 0)) + '</span>';
      var actions = '';
      if (cfg.can_edit) actions += '<button type="button" class="lm-btn lm-btn--ghost lm-btn--sm" data-edit="' + L.esc(p.slug) + '"><i class="bx bx-edit" aria-hidden="true"></i><span>' + L.esc(L.t('edit')) + '</span></button>';
      if (cfg.files_read && !gone) actions += '<button type="button" class="lm-btn lm-btn--ghost lm-btn--sm" data-files="' + L.esc(p.slug) + '"><i class="bx bx-folder-open" aria-hidden="true"></i><span>' + L.esc(L.t('files')) + '</span></button>';
      if (!gone) actions += '<a class="lm-btn lm-btn--ghost lm-btn--sm" href="' + L.esc(p.url) + '" target="_blank" rel="noopener"><i class="bx bx-link-external" aria-hidden="true"></i><span>' + L.esc(L.t('view')) + '</span></a>';
      if (gone && cfg.can_purge) actions += '<button type="button" class="lm-btn lm-btn--danger lm-btn--sm" data-purge="' + L.esc(p.slug) + '"><i class="bx bx-trash" aria-hidden="true"></i><span>' + L.esc(L.t('purge')) + '</span></button>';
      return '<article class="lm-proj' + (gone ? ' is-missing' : '') + '" data-slug="' + L.esc(p.slug) + '">' +
        '<div class="lm-proj__cover">' + cover + badge + '</div>' +
        '<div class="lm-proj__body"><h2 class="lm-proj__title lm-break">' + L.esc(p.alias || p.slug) + '</h2>' +
        '<div class="lm-muted lm-mono lm-break">' + L.esc(p.slug) + '</div>' +
        (p.summary ? '<p class="lm-proj__summary">' + L.esc(p.summary) + '</p>' : '') +
        '<div class="lm-badges">' + tags + '</div>' +
        '<div class="lm-muted lm-proj__meta">' + L.esc(L.t('indexed').replace('{time}', p.last_indexed_display || '—')) + '</div></div>' +
        '<div class="lm-proj__actions">' + actions + '</div></article>';
    }).join('');
  }

  function setCounts(list) {
    var n = { all: list.length, normal: 0, missing: 0 };
    list.forEach(function (p) { n[missing(p) ? 'missing' : 'normal']++; });
    Object.keys(n).forEach(function (k) {
      var el = document.querySelector('[data-count="' + k + '"]');
      if (el) el.textContent = n[k];
    });
    var m = document.querySelector('[data-count="missing"]');
    if (m) m.classList.toggle('lm-badge--danger', n.missing > 0);
  }
  function applyTab() {
    rows = (all || rows).filter(function (p) { return tab === 'all' || missing(p) === (tab === 'missing'); });
    render();
  }
  // Fetches every reachable project again (after a change or a tab switch).
  function reload() {
    listError.hidden = true;
    return L.api('GET', '/api/admin/projects').then(function (res) {
      if (!res.ok) { listError.textContent = res.body.message || L.t('error_generic'); listError.hidden = false; return; }
      all = res.body.data.projects || [];
      setCounts(all);
      applyTab();
    });
  }

  L.tabs(document.querySelector('[data-project-tabs]'), function (name) {
    tab = name;
    var url = name === 'all' ? location.pathname : location.pathname + '?tab=' + name;
    history.replaceState(null, '', url + location.hash);
    if (first) { first = false; render(); return; }
    if (all) applyTab(); else reload();
  });
  search.addEventListener('input', render);

  // ---- Edit.
  var dlg = document.getElementById('lm-project-dialog');
  var form = dlg.querySelector('[data-project-form]');
  var editTabs = L.tabs(dlg.querySelector('[data-edit-tabs]'));
  var picker = L.badgePicker(form, cfg.badge_colors || {});
  var coverPreview = dlg.querySelector('[data-cover-preview]');
  var coverFile = dlg.querySelector('[data-cover-file]');
  var coverBar = dlg.querySelector('[data-cover-progress]');
  var iconPreview = dlg.querySelector('[data-icon-preview]');
  var coverStatus = dlg.querySelector('[data-cover-status]');
  var editing = null;

  function coverDisplay(v) {
    v = String(v || '').trim().replace(/\\/g, '/');
    if (!v) return '';
    if (/^https?:\/\//i.test(v) || v.charAt(0) === '/') return v;
    return '/' + v.replace(/^\.\//, '');
  }
  function showCover() {
    var url = coverDisplay(form.elements.cover.value);
    coverPreview.innerHTML = url ? '<img src="' + L.esc(url) + '" alt="">' : '<i class="bx bx-image" aria-hidden="true"></i>';
  }
  function showIcon() { iconPreview.className = (form.elements.icon.value.trim() || 'bx bx-code-alt'); }

  // The save body of a project as stored, with changes laid over it.
  function payload(p, over) {
    var body = {
      slug: p.slug, alias: p.alias, summary: p.summary || '', icon: p.icon || '', cover: p.cover || '',
      website: p.website || '', demo: (p.demos || []).map(function (d) { return d.url; }).join('\n'), demos: [],
      badge: p.badge || '', badge_color: p.badge_color || '', badge_position: p.badge_position || 'top-left',
      announcement: p.announcement || '', announcement_enabled: !!p.announcement_enabled,
      order: Number(p.sort_order) || 0, visible: !!p.visible
    };
    Object.keys(over || {}).forEach(function (k) { body[k] = over[k]; });
    return body;
  }

  function openEdit(p) {
    editing = p;
    form.reset();
    dlg.querySelector('[data-project-dialog-title]').textContent = L.t('edit_title').replace('{name}', p.alias || p.slug);
    var f = form.elements;
    f.slug.value = p.slug;
    f.alias.value = p.alias || '';
    f.summary.value = p.summary || '';
    f.icon.value = p.icon || '';
    f.order.value = p.sort_order || '';
    f.visible.checked = !!p.visible;
    f.website.value = p.website || '';
    f.demos.value = (p.demos || []).map(function (d) { return d.url; }).join('\n');
    f.badge.value = p.badge || '';
    f.badge_color.value = p.badge_color || '';
    f.badge_position.value = p.badge_position || 'top-left';
    f.cover.value = p.cover || '';
    f.announcement.value = p.announcement || '';
    f.announcement_enabled.checked = !!p.announcement_enabled;
    editTabs.select('general');
    picker.refresh();
    showCover();
    showIcon();
    coverBar.hidden = true;
    coverStatus.hidden = true;
    L.openDialog(dlg);
  }

  form.elements.icon.addEventListener('input', showIcon);
  form.elements.cover.addEventListener('input', showCover);
  dlg.querySelector('[data-cover-clear]').addEventListener('click', function () { form.elements.cover.value = ''; showCover(); });

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(form);
    var f = form.elements;
    var body = payload(editing, {
      alias: f.alias.value.trim(), summary: f.summary.value.trim(), icon: f.icon.value.trim(), cover: f.cover.value.trim(),
      website: f.website.value.trim(), demo: f.demos.value.trim(), badge: f.badge.value.trim(),
      badge_color: f.badge_color.value.trim(), badge_position: f.badge_position.value,
      announcement: f.announcement.value.trim(), announcement_enabled: f.announcement_enabled.checked,
      order: parseInt(f.order.value, 10) || 0, visible: f.visible.checked
    });
    L.api('POST', '/api/admin/projects', body).then(function (res) {
      if (!res.ok) {
        L.formError(form, res.body.message);
        var msg = res.body.message || '';
        if (msg === form.querySelector('[data-error-for="website"]').textContent) { L.fieldError(form, 'website', true); editTabs.select('links'); }
        if (msg === form.querySelector('[data-error-for="demos"]').textContent) { L.fieldError(form, 'demos', true); editTabs.select('links'); }
        return;
      }
      L.closeDialog(dlg);
      L.toast(res.body.message);
      reload();
    });
  });

  // The upload stores the file at once and drops the project's older
  // cover files, so the new address is saved straight away as well; the
  // dialog's other fields stay as they are until Save.
  coverFile.addEventListener('change', function () {
    var file = coverFile.files[0];
    coverFile.value = '';
    if (!file || !editing) return;
    L.clearErrors(form);
    coverStatus.hidden = true;
    if (cfg.limits && file.size > cfg.limits.cover) { L.formError(form, L.t('cover_too_large')); return; }
    var fd = new FormData();
    fd.append('slug', editing.slug);
    fd.append('old_cover', editing.cover || '');
    fd.append('cover', file, file.name);
    var bar = coverBar.querySelector('.lm-progress__bar');
    coverBar.hidden = false;
    bar.style.width = '0';
    L.upload('/api/admin/project-cover-upload', fd, function (frac) { bar.style.width = Math.round(frac * 100) + '%'; }).then(function (res) {
      coverBar.hidden = true;
      if (!res.ok) { L.formError(form, res.body.message); return; }
      var url = res.body.data.cover;
      L.api('POST', '/api/admin/projects', payload(editing, { cover: url })).then(function (saved) {
        if (!saved.ok) { L.formError(form, saved.body.message); return; }
        editing.cover = url;
        form.elements.cover.value = url;
        // The same address may now hold a new picture.
        coverPreview.innerHTML = '<img src="' + L.esc(url) + '?v=' + Date.now() + '" alt="">';
        coverStatus.textContent = L.t('cover_uploaded');
        coverStatus.hidden = false;
        reload();
      });
    });
  });

  // ---- Create.
  var createDlg = document.getElementById('lm-create-dialog');
  var newBtn = document.querySelector('[data-project-new]');
  if (createDlg && newBtn) {
    var cform = createDlg.querySelector('[data-create-form]');
    newBtn.addEventListener('click', function () { cform.reset(); L.openDialog(createDlg); });
    cform.addEventListener('submit', function (ev) {
      ev.preventDefault();
      L.clearErrors(cform);
      var slug = cform.elements.slug.value.trim();
      if (!/^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/.test(slug)) { L.fieldError(cform, 'slug', true); return; }
      L.api('POST', '/api/admin/projects/create', {
        slug: slug, alias: cform.elements.alias.value.trim(), init_project_md: cform.elements.init_project_md.checked
      }).then(function (res) {
        if (!res.ok) { L.formError(cform, res.body.message); return; }
        L.closeDialog(createDlg);
        L.toast(L.t('created').replace('{name}', res.body.data.alias));
        reload().then(function () {
          if (cfg.files_read && window.LMFiles) showFiles(res.body.data.slug, res.body.data.alias);
        });
      });
    });
  }

  // ---- Purge.
  function purge(p) {
    L.ask(confirmDlg, {
      title: L.t('purge_title').replace('{name}', p.alias || p.slug),
      text: L.t('purge_text'), ok: L.t('purge'), danger: true,
      input: { label: L.t('purge_type').replace('{slug}', p.slug), value: '' },
      run: function (typed) {
        if (typed !== p.slug) return Promise.resolve({ ok: false, body: { message: L.t('purge_type').replace('{slug}', p.slug) } });
        return L.api('DELETE', '/api/admin/projects?slug=' + enc(p.slug));
      }
    }).then(function (res) {
      if (!res) return;
      L.toast(res.body.message || L.t('purged'));
      reload();
    });
  }

  // ---- Files.
  function showFiles(slug, alias) {
    listView.hidden = true;
    window.LMFiles.open(slug, alias).then(function () { window.scrollTo(0, 0); });
  }
  if (window.LMFiles) {
    window.LMFiles.onClose(function () { listView.hidden = false; reload(); });
    var m = /^#files=(.+)$/.exec(location.hash);
    if (m) {
      var slug = decodeURIComponent(m[1]);
      var p = bySlug(slug);
      showFiles(slug, p ? p.alias : slug);
    }
  }

  cards.addEventListener('click', function (ev) {
    var b = ev.target.closest('button');
    if (!b) return;
    var p;
    if (b.hasAttribute('data-edit')) { p = bySlug(b.getAttribute('data-edit')); if (p) openEdit(p); }
    else if (b.hasAttribute('data-files')) { p = bySlug(b.getAttribute('data-files')); showFiles(b.getAttribute('data-files'), p && p.alias); }
    else if (b.hasAttribute('data-purge')) { p = bySlug(b.getAttribute('data-purge')); if (p) purge(p); }
  });
});
