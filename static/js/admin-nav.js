// Navigation page: an ordered list of top navigation links (text, address,
// icon, shown or hidden, new tab), reordered with the arrow buttons and
// saved whole; a preview of the bar as visitors see it.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var L = window.LMAdmin;
  var cfg = L.data('lm-nav-config') || {};
  var form = document.querySelector('[data-nav-form]');
  var list = document.querySelector('[data-nav-list]');
  var tpl = document.getElementById('lm-nav-row');
  var preview = document.querySelector('[data-nav-preview]');

  function rows() { return Array.prototype.slice.call(list.querySelectorAll('.lm-nav-row')); }

  function addRow(link) {
    var li = tpl.content.firstElementChild.cloneNode(true);
    li.querySelector('[name=text]').value = link.text || '';
    li.querySelector('[name=url]').value = link.url || '';
    li.querySelector('[name=icon]').value = link.icon || '';
    li.querySelector('[name=visible]').checked = link.visible !== false;
    li.querySelector('[name=blank]').checked = link.target === '_blank';
    if (!cfg.can_write) li.querySelectorAll('input, button').forEach(function (x) { x.disabled = true; });
    list.appendChild(li);
    return li;
  }

  function collect() {
    return rows().map(function (li, i) {
      return {
        text: li.querySelector('[name=text]').value.trim(),
        url: li.querySelector('[name=url]').value.trim(),
        icon: li.querySelector('[name=icon]').value.trim(),
        order: (i + 1) * 10,
        visible: li.querySelector('[name=visible]').checked,
        target: li.querySelector('[name=blank]').checked ? '_blank' : '_self'
      };
    });
  }

  function refresh() {
    var empty = list.querySelector('.lm-empty');
    if (rows().length === 0 && !empty) list.innerHTML = '<li class="lm-empty">' + L.esc(L.t('empty')) + '</li>';
    if (rows().length > 0 && empty) empty.remove();
    rows().forEach(function (li, i, all) {
      li.querySelector('[data-move="-1"]').disabled = !cfg.can_write || i === 0;
      li.querySelector('[data-move="1"]').disabled = !cfg.can_write || i === all.length - 1;
    });
    preview.innerHTML = '<span class="lm-nav-preview__link"><i class="bx bx-home-alt"></i>' + L.esc(L.t('home')) + '</span>' +
      // Rows the server left out are not in the bar.
      collect().filter(function (l, i) { return l.text && l.url && !rows()[i].classList.contains('is-refused'); }).map(function (l) {
        var icon = l.icon ? l.icon.split(/\s+/).pop() : '';
        return '<span class="lm-nav-preview__link' + (l.visible ? '' : ' is-hidden') + '" title="' + L.esc(l.url + (l.visible ? '' : ' · ' + L.t('hidden'))) + '">' +
          (icon ? '<i class="bx ' + L.esc(icon) + '"></i>' : '') + L.esc(l.text) + (l.target === '_blank' ? ' <i class="bx bx-link-external"></i>' : '') + '</span>';
      }).join('');
  }

  function load() {
    return L.api('GET', '/api/admin/nav').then(function (res) {
      if (!res.ok) { L.formError(form, res.body.message); return []; }
      var links = (res.body.data && res.body.data.top_nav && res.body.data.top_nav.links) || [];
      list.innerHTML = '';
      links.forEach(addRow);
      refresh();
      return links;
    });
  }

  list.addEventListener('click', function (ev) {
    var li = ev.target.closest('.lm-nav-row');
    if (!li) return;
    var mv = ev.target.closest('[data-move]');
    if (mv) {
      var dir = Number(mv.getAttribute('data-move'));
      if (dir < 0 && li.previousElementSibling) list.insertBefore(li, li.previousElementSibling);
      if (dir > 0 && li.nextElementSibling) list.insertBefore(li.nextElementSibling, li);
      mv.focus();
      refresh();
    } else if (ev.target.closest('[data-remove]')) {
      li.remove();
      refresh();
    }
  });
  // A row that was left out keeps its mark until it is edited.
  function mark(li, reason) {
    var box = li.querySelector('[data-row-error]');
    li.classList.toggle('is-refused', !!reason);
    box.hidden = !reason;
    box.textContent = reason ? L.t('reason_' + reason) : '';
    var field = reason === 'no_text' ? 'text' : reason ? 'url' : '';
    ['text', 'url'].forEach(function (n) {
      var input = li.querySelector('[name=' + n + ']');
      input.classList.toggle('is-invalid', n === field);
      if (n === field) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
    });
  }
  list.addEventListener('input', function (ev) {
    var li = ev.target.closest('.lm-nav-row');
    if (li && li.classList.contains('is-refused')) mark(li, '');
    refresh();
  });
  list.addEventListener('change', refresh);

  var add = document.querySelector('[data-nav-add]');
  if (add) add.addEventListener('click', function () {
    var li = addRow({ visible: true });
    refresh();
    li.querySelector('[name=text]').focus();
  });

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    L.clearErrors(form);
    // Rows left wholly empty go; every other row is sent, and the server
    // names the ones it did not store.
    var links = collect();
    var sentRows = [];
    var sent = [];
    rows().forEach(function (li, i) {
      var l = links[i];
      if (!l.text && !l.url && !l.icon) { li.remove(); return; }
      sentRows.push(li);
      sent.push(l);
    });
    refresh();
    L.api('POST', '/api/admin/nav', { top_nav: { links: sent } }).then(function (res) {
      if (!res.ok) { L.formError(form, res.body.message); L.toast(res.body.message, 'error'); return; }
      var out = (res.body.data && res.body.data.left_out) || [];
      sentRows.forEach(function (li) { mark(li, ''); });
      out.forEach(function (o) { if (sentRows[o.index]) mark(sentRows[o.index], o.reason); });
      refresh();
      if (!out.length) { L.toast(L.t('saved')); return; }
      L.toast(L.tn('left_out', out.length), 'error');
      var first = sentRows[out[0].index];
      if (first) first.querySelector(out[0].reason === 'no_text' ? '[name=text]' : '[name=url]').focus();
    });
  });

  load();
});
