// Lumeret default theme: menu, colour scheme, language menu and cookie notice.
(function () {
  'use strict';
  var root = document.documentElement;

  function store(key, value) {
    try {
      if (value === null) localStorage.removeItem(key); else localStorage.setItem(key, value);
    } catch (e) { /* storage may be off */ }
  }
  function read(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }

  // Mobile navigation.
  var menuBtn = document.querySelector('[data-lm-menu]');
  var nav = document.getElementById('lm-nav');
  if (menuBtn && nav) {
    menuBtn.addEventListener('click', function () {
      var open = nav.classList.toggle('is-open');
      menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
  }

  // Light / dark: the visitor's choice wins over the system preference.
  var schemeBtn = document.querySelector('[data-lm-scheme]');
  if (schemeBtn) {
    schemeBtn.addEventListener('click', function () {
      var current = root.getAttribute('data-scheme');
      if (!current) {
        current = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
      }
      var next = current === 'dark' ? 'light' : 'dark';
      root.setAttribute('data-scheme', next);
      store('lm-scheme', next);
    });
  }

  // Close open disclosures (language menu) on an outside click or Escape.
  document.addEventListener('click', function (ev) {
    document.querySelectorAll('details.lm-lang[open]').forEach(function (d) {
      if (!d.contains(ev.target)) d.removeAttribute('open');
    });
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    document.querySelectorAll('details.lm-lang[open]').forEach(function (d) { d.removeAttribute('open'); });
    if (nav && nav.classList.contains('is-open')) {
      nav.classList.remove('is-open');
      if (menuBtn) menuBtn.setAttribute('aria-expanded', 'false');
    }
  });

  // Cookie notice: shown until the visitor answers once.
  var consent = document.getElementById('lm-consent');
  if (consent && !read('lm-consent')) {
    consent.hidden = false;
    consent.addEventListener('click', function (ev) {
      var btn = ev.target.closest('[data-consent]');
      if (!btn) return;
      store('lm-consent', btn.getAttribute('data-consent'));
      consent.hidden = true;
    });
  }
})();
