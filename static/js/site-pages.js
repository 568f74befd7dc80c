// Portal, project and entry pages: list filters, share bar, table of contents.
// Everything here only adds to pages that already work without script.
(function () {
  'use strict';

  // ---- Images with a fallback: a thumbnail that fails shows its source ----
  function useFallback(img) {
    var src = img.getAttribute('data-fallback-src');
    if (!src || img.getAttribute('src') === src) return;
    img.src = src;
  }
  document.addEventListener('error', function (ev) {
    if (ev.target && ev.target.tagName === 'IMG') useFallback(ev.target);
  }, true);
  document.querySelectorAll('img[data-fallback-src]').forEach(function (img) {
    if (img.complete && img.naturalWidth === 0) useFallback(img);
  });

  // ---- Filters over lists of cards ([data-lm-filter] points at the list) ----
  document.querySelectorAll('[data-lm-filter]').forEach(function (box) {
    var list = document.querySelector(box.getAttribute('data-lm-filter'));
    var input = box.querySelector('input');
    if (!list || !input) return;
    var items = Array.prototype.slice.call(list.children);
    var empty = list.parentNode.querySelector('[data-lm-filter-empty]');
    box.hidden = false;
    input.addEventListener('input', function () {
      var terms = input.value.toLowerCase().split(/\s+/).filter(Boolean);
      var shown = 0;
      items.forEach(function (el) {
        var text = (el.getAttribute('data-filter-text') || el.textContent).toLowerCase();
        var ok = terms.every(function (t) { return text.indexOf(t) !== -1; });
        el.hidden = !ok;
        if (ok) shown++;
      });
      if (empty) empty.hidden = shown !== 0;
    });
  });

  // ---- Share bar ----
  document.querySelectorAll('.lm-share').forEach(function (bar) {
    var url = bar.getAttribute('data-share-url') || location.href;
    var title = bar.getAttribute('data-share-title') || document.title;
    var toast = bar.querySelector('[data-share-toast]');
    var qrBox = bar.querySelector('.lm-share__qr');
    var qrTarget = bar.querySelector('[data-qr-target]');

    bar.querySelectorAll('[data-share]').forEach(function (btn) {
      var kind = btn.getAttribute('data-share');
      if (kind === 'native' && !navigator.share) return;
      if (kind === 'link' && !(navigator.clipboard || document.execCommand)) return;
      btn.hidden = false;
    });

    function flash() {
      if (!toast) return;
      toast.hidden = false;
      clearTimeout(flash.t);
      flash.t = setTimeout(function () { toast.hidden = true; }, 1800);
    }

    function copy() {
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(url).then(flash, fallback);
      } else {
        fallback();
      }
    }
    function fallback() {
      var ta = document.createElement('textarea');
      ta.value = url;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      try { document.execCommand('copy'); flash(); } catch (e) { /* nothing to do */ }
      document.body.removeChild(ta);
    }

    function drawQR() {
      if (qrTarget.firstChild) return;
      var qr = window.qrcode(0, 'M');
      qr.addData(url);
      qr.make();
      qrTarget.innerHTML = qr.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
    }
    function toggleQR(btn) {
      if (!qrBox || !qrTarget) return;
      var open = qrBox.hidden;
      qrBox.hidden = !open;
      btn.setAttribute('aria-expanded', open ? 'true' : 'false');
      if (!open) return;
      if (window.qrcode) { drawQR(); return; }
      var s = document.createElement('script');
      s.src = bar.getAttribute('data-qr-src');
      s.onload = drawQR;
      document.head.appendChild(s);
    }

    bar.addEventListener('click', function (ev) {
      var btn = ev.target.closest('[data-share]');
      if (!btn) return;
      var kind = btn.getAttribute('data-share');
      if (kind === 'link') copy();
      else if (kind === 'qrcode') toggleQR(btn);
      else if (kind === 'native') navigator.share({ title: title, url: url }).catch(function () {});
    });
    document.addEventListener('click', function (ev) {
      if (qrBox && !qrBox.hidden && !bar.contains(ev.target)) qrBox.hidden = true;
    });
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && qrBox) qrBox.hidden = true;
    });
  });

  // ---- Table of contents of an entry ----
  var body = document.getElementById('lm-entry-body');
  var toc = document.getElementById('lm-toc');
  if (body && toc) {
    var heads = body.querySelectorAll('h2, h3');
    if (heads.length >= 2) {
      var ol = toc.querySelector('ol');
      var used = {};
      var links = [];
      heads.forEach(function (h, i) {
        if (!h.id) {
          var base = h.textContent.trim().toLowerCase().replace(/[^\w\u4e00-\u9fff]+/g, '-').replace(/^-+|-+$/g, '') || 'section';
          var id = base, n = 2;
          while (used[id] || document.getElementById(id)) id = base + '-' + n++;
          h.id = id;
        }
        used[h.id] = true;
        var li = document.createElement('li');
        if (h.tagName === 'H3') li.className = 'lm-toc__sub';
        var a = document.createElement('a');
        a.href = '#' + h.id;
        a.textContent = h.textContent;
        li.appendChild(a);
        ol.appendChild(li);
        links.push(a);
      });
      toc.hidden = false;
      if ('IntersectionObserver' in window) {
        var io = new IntersectionObserver(function (entries) {
          entries.forEach(function (en) {
            if (!en.isIntersecting) return;
            links.forEach(function (a) { a.classList.toggle('is-active', a.getAttribute('href') === '#' + en.target.id); });
          });
        }, { rootMargin: '-80px 0px -70% 0px' });
        heads.forEach(function (h) { io.observe(h); });
      }
    }
  }
})();
