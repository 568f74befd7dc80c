// Back-office shell: sidebar toggle on narrow screens and dismissible flashes.
(function () {
  'use strict';
  var shell = document.querySelector('.lm-admin');
  var toggle = document.querySelector('[data-admin-menu]');
  if (shell && toggle) {
    toggle.addEventListener('click', function () {
      var open = shell.classList.toggle('is-nav-open');
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
    var scrim = document.querySelector('.lm-admin__scrim');
    if (scrim) scrim.addEventListener('click', function () {
      shell.classList.remove('is-nav-open');
      toggle.setAttribute('aria-expanded', 'false');
    });
  }
  document.addEventListener('click', function (ev) {
    var close = ev.target.closest('[data-flash-close]');
    if (close) {
      var flash = close.closest('.lm-flash');
      if (flash) flash.remove();
    }
  });
})();
