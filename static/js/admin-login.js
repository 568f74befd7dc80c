// Sign-in page: submits in the background, shows errors in place and
// replaces the used captcha with the fresh one the answer carries.
(function () {
  'use strict';
  var form = document.querySelector('[data-login-form]');
  if (!form) return;
  var errBox = document.querySelector('[data-login-error]');
  var errText = document.querySelector('[data-login-error-text]');
  var img = form.querySelector('[data-captcha-img]');
  var submit = form.querySelector('[data-login-submit]');

  function showError(msg) {
    errText.textContent = msg;
    errBox.hidden = !msg;
  }
  function setCaptcha(key, image) {
    if (!key || !image) return false;
    form.elements.captcha_key.value = key;
    img.src = image;
    form.elements.captcha.value = '';
    return true;
  }
  function refreshCaptcha() {
    fetch('/api/captcha', { credentials: 'same-origin' }).then(function (res) {
      return res.ok ? res.json() : null;
    }).then(function (body) {
      if (!body || !body.data || !setCaptcha(body.data.key, body.data.image)) window.location.reload();
    }, function () { window.location.reload(); });
  }
  img.addEventListener('click', refreshCaptcha);
  form.querySelector('[data-captcha-refresh]').addEventListener('click', refreshCaptcha);

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var missing = ['username', 'password', 'captcha'].filter(function (n) { return !form.elements[n].value.trim(); });
    ['username', 'password', 'captcha'].forEach(function (n) {
      form.elements[n].classList.toggle('is-invalid', missing.indexOf(n) >= 0);
    });
    if (missing.length) { form.elements[missing[0]].focus(); return; }
    submit.disabled = true;
    fetch('/admin/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest' },
      body: new URLSearchParams(new FormData(form))
    }).then(function (res) { return res.json(); }).then(function (body) {
      if (body.success) { window.location.href = body.redirect || '/admin'; return; }
      submit.disabled = false;
      showError(body.message || '');
      if (!setCaptcha(body.captcha_key, body.captcha_image)) refreshCaptcha();
      form.elements.password.value = '';
      form.elements.password.focus();
    }, function () {
      submit.disabled = false;
      form.submit();
    });
  });
})();
