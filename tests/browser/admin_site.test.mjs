// The site-management pages in headless Chromium against the real program:
// an administrator renames the site, uploads a logo and a favicon, picks a
// theme colour, adds a navigation link and an announcement, approves a
// comment, and sees each change on the public pages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { ADMIN_SQL, CODE, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

// A w×h PNG of one colour.
function png(w, h, rgb) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const work = newWorkDir('lm-site-admin-');
const port = await freePort();
writeSiteConfig(work, port, { document: { root: 'docbase_en' } });
fs.mkdirSync(path.join(work, 'docbase_en/tools'), { recursive: true });
fs.writeFileSync(path.join(work, 'docbase_en/tools/project.md'), '---\ntitle: Tools\n---\nCommand-line tools.\n');
fs.writeFileSync(path.join(work, 'docbase_en/tools/2026-11-02-v1-0.md'), '# Tools v1.0\n\nFirst release.\n');
installSQLite(work, ADMIN_SQL + `
INSERT INTO lm_projects (id, slug, alias, visible, entry_count, last_entry_at) VALUES (1, 'tools', 'Tools', 1, 1, 20261102);
INSERT INTO lm_entries (id, project_id, rel_path, url_path, title, entry_type, entry_date, status)
  VALUES (1, 1, '2026-11-02-v1-0.md', 'tools/2026-11-02-v1-0.md', 'Tools v1.0', 'update', 20261102, 1);
INSERT INTO lm_comments (entry_id, nickname, content, status, created_at, updated_at)
  VALUES (1, 'Ada', 'Does it run on ARM?', 'pending', 1700000000, 1700000000);
`);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

await runTest({ work, port, child, logPath }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);
  const publicPage = async (p) => (await page.request.get(base + p)).text();

  await signIn(page, base);

  // ---- Settings: the name, a picture logo, the favicon.
  await page.goto(base + '/admin/settings');
  await page.fill('[name=name]', 'Browser Portal');
  await page.check('[name=logo_type][value=image]');
  await page.setInputFiles('[data-logo-file]', { name: 'Logo.PNG', mimeType: 'image/png', buffer: png(120, 40, [37, 99, 235]) });
  await page.waitForFunction(() => document.querySelector('[name=logo_image]').value === '/cache/logo/site_logo.png');
  // The preview follows the field once its picture has loaded.
  await page.waitForSelector('[data-logo-preview] img', { state: 'visible', timeout: 5000 }).catch(() => {});
  assert.equal(await page.isVisible('[data-logo-preview] img'), true, 'the preview shows the picture');
  await page.click('[data-settings-form] button[type=submit]');
  await page.waitForSelector('.lm-toast--ok:has-text("Settings saved.")');
  let home = await publicPage('/');
  assert.match(home, /<img class="lm-logo__img" src="\/cache\/logo\/site_logo\.png"/);
  assert.match(home, /Browser Portal/);

  await page.setInputFiles('[data-favicon-file]', { name: 'icon.png', mimeType: 'image/png', buffer: png(32, 32, [220, 38, 38]) });
  await page.waitForSelector('[data-favicon-state]:has-text("An uploaded favicon is in use.")');
  assert.match(await page.getAttribute('[data-favicon-img]', 'src'), /^\/favicon\.ico\?v=\d+$/);
  home = await publicPage('/');
  assert.match(home, /<link rel="icon" href="\/favicon\.ico\?v=\d+" type="image\/png">/);
  const icon = await page.request.get(base + '/favicon.ico');
  assert.equal(icon.headers()['content-type'], 'image/png');

  // ---- Themes: a colour, previewed before it is applied.
  await page.goto(base + '/admin/themes');
  await page.click('.lm-swatch:has(input[value=rose])');
  assert.equal(await page.evaluate(() => document.querySelector('[data-theme-preview]').style.getPropertyValue('--pv-accent')), '#f43f5e');
  await page.click('[data-theme-form] button[type=submit]');
  await page.waitForSelector('.lm-toast--ok');
  assert.match(await publicPage('/'), /data-accent="rose"/);

  // ---- Navigation: one link, and one the server refuses.
  await page.goto(base + '/admin/nav');
  await page.waitForSelector('[data-nav-list] .lm-empty');
  await page.click('[data-nav-add]');
  await page.fill('.lm-nav-row:nth-child(1) [name=text]', 'Docs');
  await page.fill('.lm-nav-row:nth-child(1) [name=url]', '/docs');
  await page.click('[data-nav-add]');
  await page.fill('.lm-nav-row:nth-child(2) [name=text]', 'Trap');
  await page.fill('.lm-nav-row:nth-child(2) [name=url]', 'javascript:alert(1)');
  assert.match(await page.textContent('[data-nav-preview]'), /Docs/);
  await page.click('[data-nav-form] button[type=submit]');
  await page.waitForSelector('.lm-toast--error:has-text("1 link was left out")');
  // The refused row stays in the form, marked with its reason.
  assert.equal(await page.locator('.lm-nav-row').count(), 2);
  assert.match(await page.textContent('.lm-nav-row.is-refused [data-row-error]'), /not allowed/);
  home = await publicPage('/');
  assert.match(home, /<a class="lm-nav__link" href="\/docs">Docs<\/a>/);
  assert.doesNotMatch(home, /alert\(1\)/);

  // ---- Announcements: published and in the navigation.
  await page.goto(base + '/admin/announcements');
  await page.fill('[data-ann-form] [name=title]', 'Maintenance tonight');
  await page.fill('[data-ann-form] [name=body]', '<p>The site is down from 22:00.</p>');
  await page.check('[data-ann-form] [name=status]');
  await page.check('[data-ann-form] [name=show_in_nav]');
  await Promise.all([page.waitForURL(base + '/admin/announcements?ok=created'), page.click('[data-ann-form] button[type=submit]')]);
  assert.match(await page.textContent('.lm-flash--ok'), /The announcement was created\./);
  assert.match(await page.textContent('.lm-table'), /Maintenance tonight/);
  assert.match(await publicPage('/'), /Maintenance tonight/);

  // ---- Comments: approve the pending one.
  await page.goto(base + '/admin/comments');
  await page.waitForSelector('[data-comment-rows] [data-approve]');
  assert.match(await page.textContent('[data-comment-rows]'), /Does it run on ARM\?/);
  await page.click('[data-comment-rows] [data-approve]');
  await page.waitForSelector('.lm-toast--ok:has-text("Comment approved.")');
  await page.waitForSelector('[data-comment-rows] .lm-empty');
  assert.equal((await page.textContent('[data-pending-count]')).trim(), '0');
  assert.match(await publicPage('/tools/2026-11-02-v1-0.md'), /Does it run on ARM\?/);

  // ---- Statistics: the page draws its charts.
  await page.goto(base + '/admin/stats');
  await page.waitForFunction(() => window.Chart && window.Chart.getChart(document.getElementById('lm-traffic-chart')));
  assert.deepEqual(pageErrors, []);
});
