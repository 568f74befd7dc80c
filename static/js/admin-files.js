// File manager of one project (the "Files" view of the projects page):
// folder tree, folder listing, open and edit text files, new update file,
// new folder, uploads with progress, deletes one by one or in a batch.
// window.LMFiles.open(slug, alias) shows it; onClose(fn) is told when the
// view is left.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var view = document.querySelector('[data-files-view]');
  if (!view) return;
  var cfg = L.data('lm-projects-config') || {};
  var limits = cfg.limits || {};
  var TEXT = ['.md', '.txt', '.json', '.yaml', '.yml'];
  var IMAGE = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg'];
  var confirmDlg = document.getElementById('lm-confirm-dialog');

  var rowsEl = view.querySelector('[data-files-rows]');
  var treeEl = view.querySelector('[data-files-tree]');
  var crumbsEl = view.querySelector('[data-files-crumbs]');
  var errorEl = view.querySelector('[data-files-error]');
  var progress = view.querySelector('[data-files-progress]');
  var editor = view.querySelector('[data-files-editor]');
  var listWrap = view.querySelector('[data-files-list-wrap]');
  var textEl = editor.querySelector('[data-editor-text]');
  // The picture of an image file, made when one is shown.
  var imgBox = editor.querySelector('[data-editor-img]');
  function showImage(src) {
    var img = imgBox.querySelector('img');
    if (!img) {
      img = document.createElement('img');
      img.className = 'lm-fileedit__img';
      img.alt = '';
      imgBox.appendChild(img);
    }
    img.src = src;
    imgBox.hidden = false;
  }
  function hideImage() { imgBox.hidden = true; }
  var metaEl = editor.querySelector('[data-editor-meta]');
  var dirtyEl = editor.querySelector('[data-editor-dirty]');
  var saveBtn = editor.querySelector('[data-editor-save]');
  var checkAll = view.querySelector('[data-files-check-all]');
  var delSelected = view.querySelector('[data-files-delete-selected]');

  var state = { project: '', alias: '', dir: '', entries: [], folders: {}, open: {}, selected: {} };
  var doc = null; // the open file: {path, text, mtime, size, isNew}
  var closeHandlers = [];

  function enc(s) { return encodeURIComponent(s); }
  function ext(name) { var i = name.lastIndexOf('.'); return i < 0 || name.indexOf('/', i) >= 0 ? '' : name.slice(i).toLowerCase(); }
  function join(dir, name) { return dir ? dir + '/' + name : name; }
  function parent(p) { var i = p.lastIndexOf('/'); return i < 0 ? '' : p.slice(0, i); }
  function rawURL(p) { return '/api/admin/docbase/file?project=' + enc(state.project) + '&path=' + enc(p); }
  function fmtSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }
  function showError(msg) { errorEl.textContent = msg || L.t('error_generic'); errorEl.hidden = false; }
  function clearError() { errorEl.hidden = true; }
  function today() {
    var d = new Date();
    function p(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
  }

  // ---- Listing and tree.
  function load(dir) {
    clearError();
    return L.api('GET', '/api/admin/docbase/tree?project=' + enc(state.project) + '&path=' + enc(dir)).then(function (res) {
      if (!res.ok) { showError(res.body.message); return; }
      var list = (res.body.data && res.body.data.entries) || [];
      list.sort(function (a, b) {
        if (a.type !== b.type) return a.type === 'dir' ? -1 : 1;
        return a.name.localeCompare(b.name);
      });
      state.dir = dir;
      state.entries = list;
      state.folders[dir] = list.filter(function (e) { return e.type === 'dir'; });
      state.open[dir] = true;
      for (var p = dir; p; p = parent(p)) state.open[parent(p)] = true;
      state.selected = {};
      render();
    });
  }

  function render() {
    renderCrumbs();
    renderTree();
    if (!state.entries.length) {
      rowsEl.innerHTML = '<tr><td colspan="5" class="lm-empty">' + L.esc(L.t('empty_dir')) + '</td></tr>';
    } else {
      rowsEl.innerHTML = state.entries.map(function (e) {
        var dir = e.type === 'dir';
        var icon = dir ? 'bx-folder' : (IMAGE.indexOf(ext(e.name)) >= 0 ? 'bx-image' : (TEXT.indexOf(ext(e.name)) >= 0 ? 'bx-file' : 'bx-file-blank'));
        var check = cfg.files_delete ? '<td class="lm-files__check"><input type="checkbox" data-select="' + L.esc(e.rel_path) + '" aria-label="' + L.esc(e.name) + '"></td>' : '';
        var actions = (dir ? '' : '<a class="lm-btn lm-btn--ghost lm-btn--icon" href="' + L.esc(rawURL(e.rel_path)) + '" download title="' + L.esc(L.t('download')) + '" aria-label="' + L.esc(L.t('download')) + '"><i class="bx bx-download"></i></a>') +
          (cfg.files_delete ? '<button type="button" class="lm-btn lm-btn--ghost lm-btn--icon" data-delete="' + L.esc(e.rel_path) + '" data-dir="' + (dir ? 1 : 0) + '" title="' + L.esc(L.t('delete')) + '" aria-label="' + L.esc(L.t('delete')) + '"><i class="bx bx-trash"></i></button>' : '');
        return '<tr>' + check +
          '<td><button type="button" class="lm-files__name" data-open="' + L.esc(e.rel_path) + '" data-dir="' + (dir ? 1 : 0) + '"><i class="bx ' + icon + '" aria-hidden="true"></i><span class="lm-break">' + L.esc(e.name) + '</span></button></td>' +
          '<td class="lm-hide-sm lm-nowrap lm-muted">' + (dir ? '—' : fmtSize(e.size)) + '</td>' +
          '<td class="lm-hide-sm lm-nowrap lm-muted">' + L.esc(L.fmtTime(e.mtime)) + '</td>' +
          '<td class="lm-actions-cell"><div class="lm-actions">' + actions + '</div></td></tr>';
      }).join('');
    }
    if (checkAll) checkAll.checked = false;
    updateSelection();
  }

  function renderCrumbs() {
    var parts = state.dir ? state.dir.split('/') : [];
    var html = '<button type="button" data-crumb=""><i class="bx bx-home-alt" aria-hidden="true"></i><span>' + L.esc(state.alias || state.project) + '</span></button>';
    var acc = '';
    parts.forEach(function (p) {
      acc = join(acc, p);
      html += '<span aria-hidden="true">/</span><button type="button" data-crumb="' + L.esc(acc) + '">' + L.esc(p) + '</button>';
    });
    crumbsEl.innerHTML = html;
  }

  function renderTree() {
    function branch(dir, depth) {
      var kids = state.folders[dir] || [];
      return kids.map(function (f) {
        var open = !!state.open[f.rel_path];
        var here = f.rel_path === state.dir;
        return '<li><button type="button" class="lm-tree__item' + (here ? ' is-active' : '') + '" data-crumb="' + L.esc(f.rel_path) + '" style="--depth:' + depth + '"' + (here ? ' aria-current="true"' : '') + '>' +
          '<i class="bx ' + (open ? 'bx-folder-open' : 'bx-folder') + '" aria-hidden="true"></i><span>' + L.esc(f.name) + '</span></button>' +
          (open && state.folders[f.rel_path] && state.folders[f.rel_path].length ? '<ul>' + branch(f.rel_path, depth + 1) + '</ul>' : '') + '</li>';
      }).join('');
    }
    treeEl.innerHTML = '<ul><li><button type="button" class="lm-tree__item' + (state.dir === '' ? ' is-active' : '') + '" data-crumb="" style="--depth:0"><i class="bx bx-folder-open" aria-hidden="true"></i><span>' + L.esc(L.t('files_root')) + '</span></button>' +
      '<ul>' + branch('', 1) + '</ul></li></ul>';
  }

  function updateSelection() {
    var n = Object.keys(state.selected).length;
    if (delSelected) {
      delSelected.disabled = n === 0;
      view.querySelector('[data-files-delete-label]').textContent = n ? L.t('delete_selected') + ' (' + n + ')' : L.t('delete_selected');
    }
  }

  // ---- Editor.
  function setDirty(on) {
    if (!doc) return;
    doc.dirty = on;
    dirtyEl.hidden = !on;
  }
  function showEditor(on) {
    editor.hidden = !on;
    listWrap.hidden = on;
  }
  // Runs next() once the open document may be left.
  function leaveDoc(next) {
    if (!doc || !doc.dirty) { next(); return; }
    L.ask(confirmDlg, { title: doc.path, text: L.t('leave_unsaved'), ok: L.t('discard'), danger: true }).then(function (res) {
      if (res) { doc.dirty = false; next(); }
    });
  }
  function closeEditor() {
    doc = null;
    textEl.value = '';
    imgBox.textContent = '';
    hideImage();
    showEditor(false);
  }

  function openFile(p) {
    clearError();
    var e = ext(p);
    var entry = state.entries.filter(function (x) { return x.rel_path === p; })[0] || {};
    if (TEXT.indexOf(e) < 0) {
      doc = { path: p, readonly: true };
      editor.querySelector('[data-editor-path]').textContent = p;
      textEl.hidden = true;
      if (saveBtn) saveBtn.hidden = true;
      dirtyEl.hidden = true;
      if (IMAGE.indexOf(e) >= 0) {
        showImage(rawURL(p) + '&v=' + (entry.mtime || 0));
        metaEl.textContent = fmtSize(entry.size || 0);
      } else {
        hideImage();
        metaEl.innerHTML = L.esc(L.t('binary')) + ' <a href="' + L.esc(rawURL(p)) + '" download>' + L.esc(L.t('download')) + '</a>';
      }
      showEditor(true);
      return;
    }
    L.api('GET', rawURL(p) + '&format=json').then(function (res) {
      if (!res.ok) {
        if (res.status === 413) { showError(L.t('too_large')); return; }
        showError(res.body.message);
        return;
      }
      var d = res.body.data;
      if (d.encoding !== 'utf-8') {
        doc = { path: p, readonly: true };
        textEl.hidden = true;
        hideImage();
        if (saveBtn) saveBtn.hidden = true;
        editor.querySelector('[data-editor-path]').textContent = p;
        metaEl.innerHTML = L.esc(L.t('binary')) + ' <a href="' + L.esc(rawURL(p)) + '" download>' + L.esc(L.t('download')) + '</a>';
        showEditor(true);
        return;
      }
      startEdit({ path: p, text: d.content, mtime: d.mtime, size: d.size, isNew: false });
    });
  }

  function startEdit(d) {
    doc = d;
    editor.querySelector('[data-editor-path]').textContent = d.path;
    textEl.hidden = false;
    hideImage();
    if (saveBtn) saveBtn.hidden = false;
    textEl.value = d.text;
    metaEl.textContent = d.isNew ? '' : fmtSize(d.size) + ' · ' + L.fmtTime(d.mtime);
    setDirty(!!d.isNew);
    showEditor(true);
    textEl.focus();
  }

  function writeDoc(overwrite) {
    return L.api('POST', '/api/admin/docbase/file', { project: state.project, path: doc.path, content: textEl.value, overwrite: overwrite });
  }
  function afterSave(res) {
    var s = res.body.data || {};
    doc.isNew = false;
    doc.mtime = s.mtime;
    doc.size = s.size;
    setDirty(false);
    metaEl.textContent = fmtSize(s.size || 0) + ' · ' + L.fmtTime(s.mtime);
    L.toast(L.t('saved'));
    load(state.dir);
  }
  function save() {
    if (!doc || doc.readonly) return;
    clearError();
    var replaceAsk = function (text) {
      return L.ask(confirmDlg, { title: doc.path, text: text, ok: L.t('replace'), danger: true, run: function () { return writeDoc(true); } });
    };
    if (doc.isNew) {
      writeDoc(false).then(function (res) {
        if (res.ok) return afterSave(res);
        if (res.status === 409 && /exists/.test(res.body.reply_message || '')) {
          replaceAsk(L.t('overwrite')).then(function (r2) { if (r2) afterSave(r2); });
          return;
        }
        showError(res.body.message);
      });
      return;
    }
    // Someone may have changed the file since it was opened.
    L.api('GET', '/api/admin/docbase/stat?project=' + enc(state.project) + '&path=' + enc(doc.path)).then(function (st) {
      var s = st.ok ? st.body.data : null;
      if (s && s.exists && (s.mtime !== doc.mtime || s.size !== doc.size)) {
        replaceAsk(L.t('changed_on_disk')).then(function (r2) { if (r2) afterSave(r2); });
        return;
      }
      writeDoc(true).then(function (res) { if (res.ok) afterSave(res); else showError(res.body.message); });
    });
  }

  // ---- Changes.
  function removePaths(paths) {
    var failed = [];
    var chain = Promise.resolve();
    paths.forEach(function (p) {
      chain = chain.then(function () {
        var isDir = (state.entries.filter(function (e) { return e.rel_path === p; })[0] || {}).type === 'dir';
        var url = '/api/admin/docbase/file?project=' + enc(state.project) + '&path=' + enc(p) + '&confirm=1' + (isDir ? '&recursive=1' : '');
        return L.api('DELETE', url).then(function (res) { if (!res.ok) failed.push(p + ': ' + (res.body.message || res.status)); });
      });
    });
    return chain.then(function () {
      if (doc && paths.some(function (p) { return doc.path === p || doc.path.indexOf(p + '/') === 0; })) closeEditor();
      paths.forEach(function (p) { delete state.folders[p]; });
      return load(state.dir).then(function () {
        if (failed.length) showError(failed.join('; '));
        else L.toast(L.t('deleted'));
      });
    });
  }

  function askDelete(paths, isDir) {
    var text = paths.length > 1 ? L.t('delete_many').replace('{n}', paths.length) : (isDir ? L.t('delete_dir') : L.t('delete_one')).replace('{name}', paths[0]);
    L.ask(confirmDlg, { title: L.t('delete_title'), text: text, ok: L.t('delete'), danger: true }).then(function (res) {
      if (res) removePaths(paths);
    });
  }

  function uploadFiles(files) {
    clearError();
    var list = Array.prototype.slice.call(files);
    var ok = list.filter(function (f) {
      var limit = IMAGE.indexOf(ext(f.name)) >= 0 ? limits.image : limits.file;
      if (limit && f.size > limit) { showError(f.name + ': ' + L.t('too_large')); return false; }
      return true;
    });
    if (!ok.length) return;
    var paths = ok.map(function (f) { return join(state.dir, f.name); });
    // Which targets exist already decides whether to ask before replacing.
    L.api('POST', '/api/admin/docbase/batch', { project: state.project, paths: paths }).then(function (res) {
      var items = (res.ok && res.body.data.items) || [];
      var existing = items.filter(function (it) { return it.exists; }).map(function (it) { return it.path; });
      var go = function (overwrite) { send(ok, paths, overwrite); };
      if (!existing.length) { go(false); return; }
      L.ask(confirmDlg, { title: L.t('overwrite_title'), text: L.t('overwrite') + ' ' + existing.join(', '), ok: L.t('replace'), danger: true }).then(function (r) {
        if (r) go(true);
      });
    });
  }
  function send(files, paths, overwrite) {
    var bar = progress.querySelector('.lm-progress__bar');
    progress.hidden = false;
    var done = 0;
    var failed = [];
    var chain = Promise.resolve();
    files.forEach(function (f, i) {
      chain = chain.then(function () {
        var fd = new FormData();
        fd.append('project', state.project);
        fd.append('path', paths[i]);
        fd.append('overwrite', overwrite ? '1' : '0');
        fd.append('file', f, f.name);
        return L.upload('/api/admin/docbase/file', fd, function (frac) {
          bar.style.width = Math.round(((done + frac) / files.length) * 100) + '%';
        }).then(function (res) {
          done++;
          if (!res.ok) failed.push(f.name + ': ' + (res.body.message || res.status));
        });
      });
    });
    chain.then(function () {
      progress.hidden = true;
      bar.style.width = '0';
      load(state.dir).then(function () {
        if (failed.length) showError(failed.join('; '));
        else L.toast(L.t('uploaded'));
      });
    });
  }

  // Reindexes the project and waits for the job, so new files show on the
  // site once this reports done.
  function reindex(btn) {
    clearError();
    btn.disabled = true;
    L.api('POST', '/api/admin/reindex', { project: state.project }).then(function (res) {
      if (!res.ok) { btn.disabled = false; showError(res.body.message); return; }
      L.toast(L.t('reindex_started'));
      (function poll() {
        L.api('GET', '/api/admin/reindex/progress').then(function (p) {
          var d = (p.body && p.body.data) || {};
          if (p.ok && d.status === 'running') { setTimeout(poll, 700); return; }
          btn.disabled = false;
          if (d.status === 'error') showError(L.t('reindex_failed') + (d.message ? ': ' + d.message : ''));
          else L.toast(L.t('reindex_done'));
        });
      })();
    });
  }

  // ---- Events.
  view.addEventListener('click', function (ev) {
    var b = ev.target.closest('button, input[type=checkbox]');
    if (!b) return;
    if (b.hasAttribute('data-crumb')) {
      var to = b.getAttribute('data-crumb');
      leaveDoc(function () { closeEditor(); load(to); });
    } else if (b.hasAttribute('data-open')) {
      var p = b.getAttribute('data-open');
      if (b.getAttribute('data-dir') === '1') leaveDoc(function () { closeEditor(); load(p); });
      else leaveDoc(function () { openFile(p); });
    } else if (b.hasAttribute('data-delete')) {
      askDelete([b.getAttribute('data-delete')], b.getAttribute('data-dir') === '1');
    } else if (b.hasAttribute('data-select')) {
      if (b.checked) state.selected[b.getAttribute('data-select')] = true; else delete state.selected[b.getAttribute('data-select')];
      updateSelection();
    } else if (b === checkAll) {
      rowsEl.querySelectorAll('[data-select]').forEach(function (c) {
        c.checked = checkAll.checked;
        if (checkAll.checked) state.selected[c.getAttribute('data-select')] = true; else delete state.selected[c.getAttribute('data-select')];
      });
      updateSelection();
    } else if (b === delSelected) {
      askDelete(Object.keys(state.selected), false);
    } else if (b.hasAttribute('data-editor-close')) {
      leaveDoc(closeEditor);
    } else if (b === saveBtn) {
      save();
    } else if (b.hasAttribute('data-files-back')) {
      leaveDoc(close);
    } else if (b.hasAttribute('data-files-reindex')) {
      reindex(b);
    } else if (b.hasAttribute('data-files-mkdir')) {
      L.ask(confirmDlg, {
        title: L.t('mkdir_title'), ok: L.t('create'), input: { label: L.t('mkdir_label'), value: '' },
        run: function (name) { return L.api('POST', '/api/admin/docbase/mkdir', { project: state.project, path: join(state.dir, name) }); }
      }).then(function (res) {
        if (res) { state.folders[state.dir] = null; load(state.dir); }
      });
    } else if (b.hasAttribute('data-files-new-update')) {
      L.ask(confirmDlg, { title: L.t('new_update_title'), ok: L.t('create'), input: { label: L.t('file_name'), value: today() + '-update.md' } }).then(function (res) {
        var name = res || '';
        if (!name) return;
        if (!ext(name)) name += '.md';
        var body = L.t('update_template').replace('{date}', today());
        leaveDoc(function () { startEdit({ path: join(state.dir, name), text: body, isNew: true }); });
      });
    }
  });
  textEl.addEventListener('input', function () { if (doc && !doc.dirty) setDirty(true); });
  textEl.addEventListener('keydown', function (ev) {
    if ((ev.ctrlKey || ev.metaKey) && ev.key === 's') { ev.preventDefault(); save(); }
  });
  var uploadInput = view.querySelector('[data-files-upload]');
  if (uploadInput) uploadInput.addEventListener('change', function () {
    if (uploadInput.files.length) uploadFiles(uploadInput.files);
    uploadInput.value = '';
  });
  window.addEventListener('beforeunload', function (ev) {
    if (doc && doc.dirty) { ev.preventDefault(); ev.returnValue = ''; }
  });

  function open(slug, alias) {
    state = { project: slug, alias: alias || slug, dir: '', entries: [], folders: {}, open: {}, selected: {} };
    closeEditor();
    view.querySelector('[data-files-title]').textContent = alias || slug;
    view.querySelector('[data-files-slug]').textContent = slug;
    view.hidden = false;
    if (location.hash !== '#files=' + enc(slug)) history.replaceState(null, '', '#files=' + enc(slug));
    return load('');
  }
  function close() {
    closeEditor();
    view.hidden = true;
    history.replaceState(null, '', location.pathname + location.search);
    closeHandlers.forEach(function (fn) { fn(); });
  }

  window.LMFiles = { open: open, close: close, onClose: function (fn) { closeHandlers.push(fn); } };
});
