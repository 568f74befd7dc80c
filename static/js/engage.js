// Entry and project pages: reports the view; on an entry page also sends
// likes, "useful" marks and comments (with the captcha) and shows their
// results without reloading the page. The pages show their counts and
// comments without this script.
(function () {
  'use strict';
  var script = document.currentScript;
  if (!window.fetch) return;
  // The entry page (#lm-entry) or a project page (#lm-project) names its path.
  var viewed = document.getElementById('lm-entry') || document.getElementById('lm-project');
  if (!viewed) return;
  var msgs = {};
  try { msgs = JSON.parse((script && script.getAttribute('data-msgs')) || '{}'); } catch (e) { msgs = {}; }
  var guest = (script && script.getAttribute('data-guest')) || 'Guest';

  function t(key, fallback) { return msgs[key] || fallback || msgs.failed || key; }
  function byId(id) { return document.getElementById(id); }
  function setText(id, value) {
    var el = byId(id);
    if (el && value !== undefined && value !== null) el.textContent = String(value);
  }
  // Every API answers {success, message, data}; a network failure is a failed answer.
  function call(url, options) {
    options = options || {};
    options.credentials = 'same-origin';
    return fetch(url, options).then(function (res) {
      return res.json().catch(function () { return { success: false, message: '' }; });
    }).catch(function () { return { success: false, message: '' }; });
  }
  function postForm(url, fields) {
    return call(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString()
    });
  }

  // ---- Page view ----
  var viewPath = viewed.getAttribute('data-view-path');
  if (viewPath) {
    call('/api/page/view', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: viewPath })
    }).then(function (res) {
      if (res.success && res.data) setText('lm-view-count', res.data.view_count);
    });
  }

  var entry = document.getElementById('lm-entry');
  if (!entry) return;
  var entryId = entry.getAttribute('data-entry-id');

  // ---- Reactions ----
  var solid = { 'bx-like': 'bxs-like', 'bx-bulb': 'bxs-bulb' };
  function markOn(btn) {
    btn.classList.add('is-on');
    btn.setAttribute('aria-pressed', 'true');
    var icon = btn.querySelector('.bx');
    if (!icon) return;
    Object.keys(solid).forEach(function (from) {
      if (icon.classList.contains(from)) { icon.classList.remove(from); icon.classList.add(solid[from]); }
    });
  }
  ['lm-like-btn', 'lm-useful-btn'].forEach(function (id) {
    var btn = byId(id);
    if (!btn) return;
    btn.addEventListener('click', function () {
      if (btn.classList.contains('is-on') || btn.getAttribute('aria-busy') === 'true') return;
      btn.setAttribute('aria-busy', 'true');
      postForm('/api/entries/' + entryId + '/react', { kind: btn.getAttribute('data-kind') }).then(function (res) {
        btn.removeAttribute('aria-busy');
        if (!res.success) {
          btn.title = t(res.message, msgs.react_failed);
          return;
        }
        markOn(btn);
        if (res.data && !res.data.already) {
          setText('lm-like-count', res.data.like_count);
          setText('lm-useful-count', res.data.useful_count);
        }
      });
    });
  });

  // ---- Comments ----
  var form = byId('lm-comment-form');
  if (!form) return;
  // The picture is made once there is a code to show.
  var slot = byId('lm-captcha-slot');
  var img = null;
  var keyInput = byId('lm-captcha-key');
  var submit = byId('lm-comment-submit');
  var statusLine = byId('lm-comment-status');

  function showStatus(text, ok) {
    if (!statusLine) return;
    statusLine.textContent = text || '';
    statusLine.classList.toggle('is-ok', !!ok && !!text);
    statusLine.classList.toggle('is-error', !ok && !!text);
  }
  function loadCaptcha() {
    return call('/api/captcha', { cache: 'no-store' }).then(function (res) {
      if (!res.success || !res.data) { showStatus(t('captcha_failed'), false); return; }
      if (!img && slot) {
        img = document.createElement('img');
        img.className = 'lm-captcha';
        img.id = 'lm-captcha-img';
        img.alt = slot.getAttribute('data-alt') || '';
        img.width = 120;
        img.height = 40;
        img.style.cursor = 'pointer';
        img.addEventListener('click', function () { loadCaptcha(); });
        slot.replaceWith(img);
      }
      if (img) img.src = res.data.image;
      if (keyInput) keyInput.value = res.data.key;
      if (form.elements.captcha) form.elements.captcha.value = '';
    });
  }
  var refresh = byId('lm-captcha-refresh');
  if (refresh) refresh.addEventListener('click', function () { loadCaptcha(); });
  // A code is drawn only for visitors who come to the form.
  var started = false;
  function start() {
    if (started) return;
    started = true;
    loadCaptcha();
  }
  form.addEventListener('focusin', start);
  if ('IntersectionObserver' in window) {
    var seen = new IntersectionObserver(function (items) {
      if (items.some(function (i) { return i.isIntersecting; })) { seen.disconnect(); start(); }
    });
    seen.observe(form);
  } else {
    start();
  }

  function two(n) { return (n < 10 ? '0' : '') + n; }
  function nowDisplay() {
    var d = new Date();
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function appendComment(id, nickname, content) {
    var list = byId('lm-comment-list');
    if (!list) return;
    var li = document.createElement('li');
    li.className = 'lm-comment is-new';
    li.setAttribute('data-comment-id', String(id));
    li.innerHTML = '<div class="lm-comment__avatar" aria-hidden="true"><i class="bx bx-user"></i></div>' +
      '<div class="lm-comment__main"><div class="lm-comment__head"><span class="lm-comment__name"></span>' +
      '<time class="lm-comment__time"></time></div><div class="lm-comment__body"></div></div>';
    li.querySelector('.lm-comment__name').textContent = nickname;
    li.querySelector('.lm-comment__time').textContent = nowDisplay();
    li.querySelector('.lm-comment__body').textContent = content;
    list.appendChild(li);
    var empty = byId('lm-comment-empty');
    if (empty) empty.hidden = true;
    var count = byId('lm-comment-count');
    if (count) count.textContent = String((parseInt(count.textContent, 10) || 0) + 1);
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var fields = {};
    ['nickname', 'content', 'website', 'captcha', 'captcha_key'].forEach(function (name) {
      var el = form.elements[name];
      fields[name] = el ? el.value : '';
    });
    if (submit) submit.disabled = true;
    showStatus('', true);
    postForm(form.getAttribute('action'), fields).then(function (res) {
      if (submit) submit.disabled = false;
      if (res.success && res.data) {
        if (res.data.status === 'approved') {
          var name = Array.from(fields.nickname.trim()).slice(0, 64).join('') || guest;
          appendComment(res.data.id, name, fields.content.trim());
          showStatus(t('ok_approved'), true);
        } else {
          showStatus(t('ok_pending'), true);
        }
        if (form.elements.content) form.elements.content.value = '';
      } else {
        showStatus(t(res.message), false);
      }
      // A checked code is spent, whatever the outcome.
      loadCaptcha();
    });
  });
})();
