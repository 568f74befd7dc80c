// What a new owner meets on a fresh site without an update service, in
// headless Chromium against the real program: a quiet offline dashboard, an
// uploaded logo that survives a text-logo save, a capped site name, refused
// navigation rows kept and marked, a draft that says it is one, the search
// field focused, and the server's fixed texts shown in the page's language.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ADMIN_SQL, CODE, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

// The smallest PNG: one opaque pixel.
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c49444154789c63f8cfc0000003010100c9fe92ef0000000049454e44ae426082', 'hex');

const work = newWorkDir('lm-new-user-');
const port = await freePort();
// Nothing listens there: the update service cannot be reached.
const hub = `http://127.0.0.1:${await freePort()}`;
writeSiteConfig(work, port, {
  document: { root: 'docbase_en' },
  app: { name: 'Acme Changelogs', logo: 'Lumeret', logo_type: 'text' },
});
fs.mkdirSync(path.join(work, 'docbase_en/tools'), { recursive: true });
fs.writeFileSync(path.join(work, 'docbase_en/tools/project.md'), '---\ntitle: Tools\n---\nCommand-line tools.\n');
installSQLite(work, ADMIN_SQL + `
INSERT INTO lm_projects (id, slug, alias, visible, entry_count) VALUES (1, 'tools', 'Tools', 1, 0);
`);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE, LUMERET_TEST_HUB_URL: hub } });
const settingsFile = () => JSON.parse(fs.readFileSync(path.join(work, 'cache/site_settings.json'), 'utf8'));

await runTest({ work, port, child, logPath }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const publicPage = async (p) => (await page.request.get(base + p)).text();
  // Clicks Save and waits for the settings API's answer (an earlier toast
  // may still be on screen).
  const saveSettings = () => Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/admin/settings') && r.request().method() === 'POST'),
    page.click('[data-settings-form] button[type=submit]'),
  ]);
  await signIn(page, base);

  // ---- Offline dashboard: a quiet "not reachable", no console error.
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(e.message));
  await page.goto(base + '/admin');
  await page.waitForSelector('[data-notices-empty]:has-text("Not reachable")');
  assert.equal(await page.isVisible('#lm-update'), false, 'no update prompt');
  await page.waitForLoadState('networkidle');
  assert.deepEqual(consoleErrors, []);

  // ---- The logo: an upload chooses the picture, a text-logo save keeps it.
  await page.goto(base + '/admin/settings');
  assert.ok(await page.isChecked('[name=logo_type][value=text]'));
  assert.equal(await page.textContent('[data-logo-site-name]'), 'Acme Changelogs');
  assert.match(await page.textContent('[data-logo-pane=text] .lm-field-hint'), /not the site name/);
  await page.setInputFiles('[data-logo-file]', { name: 'mark.png', mimeType: 'image/png', buffer: PNG });
  await page.waitForSelector('.lm-toast--ok:has-text("chosen as the logo")');
  assert.ok(await page.isChecked('[name=logo_type][value=image]'), 'the upload switches the form to the picture');
  await saveSettings();
  await page.waitForSelector('.lm-toast--ok:has-text("Settings saved.")');
  assert.match(await publicPage('/'), /<img class="lm-logo__img" src="\/cache\/logo\/site_logo\.png"/);
  // Back to a text logo: the stored picture stays on offer.
  await page.check('[name=logo_type][value=text]');
  await saveSettings();
  await page.waitForSelector('.lm-toast--ok:has-text("Settings saved.")');
  assert.equal(settingsFile().app.logo_type, 'text');
  await page.reload();
  assert.equal(await page.inputValue('[name=logo_image]'), '/cache/logo/site_logo.png');
  await page.check('[name=logo_type][value=image]');
  assert.equal(await page.isVisible('[data-logo-preview] img'), true);
  await saveSettings();
  await page.waitForSelector('.lm-toast--ok:has-text("Settings saved.")');
  assert.match(await publicPage('/'), /src="\/cache\/logo\/site_logo\.png"/);

  // ---- The site name: too long is refused at the field, blank says it kept the name.
  await page.reload();
  await page.evaluate(() => { document.querySelector('[name=name]').value = 'N'.repeat(400); });
  await page.click('[data-settings-form] button[type=submit]');
  await page.waitForSelector('[data-error-for=name]:has-text("at most 120 characters")');
  const api = await page.evaluate(() => window.LMAdmin.api('POST', '/api/admin/settings', { app: { name: 'N'.repeat(400), logo_type: 'text' } }));
  assert.equal(api.status, 400);
  assert.equal(api.body.reply_message, 'site name too long (at most 120 characters)');
  assert.equal(api.body.message, 'The site name can have at most 120 characters.');
  assert.equal(settingsFile().app.name, 'Acme Changelogs');
  await page.fill('[name=name]', '');
  await page.click('[data-settings-form] button[type=submit]');
  await page.waitForSelector('.lm-toast--ok:has-text("stays “Acme Changelogs”")');
  assert.equal(await page.inputValue('[name=name]'), 'Acme Changelogs');

  // ---- Navigation: refused rows stay in the form, marked, and counted right.
  await page.goto(base + '/admin/nav');
  await page.waitForSelector('[data-nav-list] .lm-empty');
  const row = (n, text, url) => page.click('[data-nav-add]')
    .then(() => page.fill(`.lm-nav-row:nth-child(${n}) [name=text]`, text))
    .then(() => page.fill(`.lm-nav-row:nth-child(${n}) [name=url]`, url));
  await row(1, 'Docs', '/docs');
  await row(2, 'Trap', 'javascript:alert(1)');
  await row(3, '', '/no-text');
  await page.click('[data-nav-form] button[type=submit]');
  await page.waitForSelector('.lm-toast--error:has-text("Saved; 2 links were left out")');
  assert.equal(await page.locator('.lm-nav-row').count(), 3);
  assert.equal(await page.locator('.lm-nav-row.is-refused').count(), 2);
  assert.match(await page.textContent('.lm-nav-row:nth-child(2) [data-row-error]'), /not allowed/);
  assert.equal(await page.textContent('.lm-nav-row:nth-child(3) [data-row-error]'), 'Give the link a text.');
  assert.equal(await page.getAttribute('.lm-nav-row:nth-child(3) [name=text]', 'aria-invalid'), 'true');
  assert.match(await publicPage('/'), /href="\/docs">Docs</);
  // Mended, the rows save and lose their marks.
  await page.fill('.lm-nav-row:nth-child(2) [name=url]', '/trap');
  await page.fill('.lm-nav-row:nth-child(3) [name=text]', 'Notes');
  assert.equal(await page.locator('.lm-nav-row.is-refused').count(), 0);
  await page.click('[data-nav-form] button[type=submit]');
  await page.waitForSelector('.lm-toast--ok:has-text("Navigation saved.")');

  // ---- A new announcement saved unpublished says it is a draft.
  await page.goto(base + '/admin/announcements');
  await page.fill('[data-ann-form] [name=title]', 'Coming soon');
  await page.fill('[data-ann-form] [name=body]', '<p>Soon.</p>');
  await Promise.all([page.waitForURL(/\/admin\/announcements\?ok=draft&edit=\d+$/), page.click('[data-ann-form] button[type=submit]')]);
  assert.match(await page.textContent('.lm-flash--ok'), /Saved as a draft: visitors do not see it yet\. To publish it, tick “Published”/);
  assert.equal(await page.inputValue('[data-ann-form] [name=title]'), 'Coming soon', 'the draft is open in the form');
  assert.doesNotMatch(await publicPage('/announcements'), /Coming soon/);

  // ---- The header's search button lands in the search field.
  await page.goto(base + '/');
  await Promise.all([page.waitForURL(base + '/search'), page.click('.lm-header a[href="/search"]')]);
  // The browser applies autofocus at a rendering step of its own, which may
  // come after the load event.
  await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'q', null, { timeout: 5000 })
    .catch(() => {});
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.name), 'q');
  // The language menu is off on a fresh site, and the Help page does not speak of it.
  assert.doesNotMatch(await publicPage('/help'), /language menu/i);

  // ---- Fixed reply texts in the page's language; the package folder by its role.
  for (const [lang, want] of [['en', /^A name may not contain “\.\.”/], ['zh-cn', /^名称中不能含有“\.\.”/]]) {
    await page.goto(base + '/admin/projects?lang=' + lang);
    const res = await page.evaluate(() => window.LMAdmin.api('POST', '/api/admin/docbase/file', { project: 'tools', path: '../evil.md', content: 'x' }));
    assert.equal(res.body.reply_message, 'path escapes document root');
    assert.match(res.body.message, want, lang);
  }
  await page.goto(base + '/admin/software-upgrade');
  await page.waitForSelector('[data-ota-files] td:has-text("No upgrade packages")');
  const folder = await page.textContent('[data-ota-root]');
  assert.ok(!folder.includes(work), 'no absolute folder on the page');
  assert.match(folder, /config\.json/);
  await page.click('[data-ota-start]');
  await page.waitForSelector('#lm-ota [data-form-error]:has-text("Not reachable")');
  assert.doesNotMatch(await page.textContent('#lm-ota [data-form-error]'), /connect|refused|curl|127\.0\.0\.1/i, 'no driver error');

  // ---- In zh-cn: built-in role names and badge colour names.
  await page.goto(base + '/admin/users?lang=zh-cn');
  await page.waitForSelector('[data-user-rows] .lm-badge:has-text("超级管理员")');
  await page.goto(base + '/admin/projects?lang=zh-cn');
  assert.equal(await page.getAttribute('[data-badge-swatches] [data-color=green]', 'aria-label'), '绿色');
  console.log('new user: ok');
});
