// The update prompt and notices on the dashboard and the software-upgrade
// page in headless Chromium, against the real program and a fake update
// service on loopback: the prompt goes away when the version is skipped,
// a notice's link is kept only for http(s), and a package is downloaded,
// listed and verified. With SCREENSHOT_DIR set, the pages are saved there
// at 390 and 1366 px.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { ADMIN_SQL, CODE, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

const PKG = 'lumeret-3.62.0.zip';
const content = Buffer.alloc(300000, 'lumeret');
const sha = crypto.createHash('sha256').update(content).digest('hex');

const hubPort = await freePort();
const hubBase = `http://127.0.0.1:${hubPort}`;
const hub = http.createServer((req, res) => {
  const u = new URL(req.url, hubBase);
  const json = (v) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(v)); };
  if (u.pathname === '/api/v1/version') {
    return json({ success: true, data: { latest: '3.62.0', package_url: `${hubBase}/files/${PKG}`, package_filename: PKG, package_sha256: sha, package_size: content.length } });
  }
  if (u.pathname === '/api/v1/notices') {
    return json({ success: true, data: { items: [
      { title: 'Release 3.62.0', content: 'Faster search.\n<b>not bold</b>', url: 'https://hub.example/notes', published_at: 1765800000 },
      { title: 'Scripted link', content: 'Shown as text.', url: 'javascript:alert(1)' },
    ] } });
  }
  if (u.pathname === `/files/${PKG}`) {
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': content.length });
    return res.end(content);
  }
  res.writeHead(404);
  res.end();
});
await new Promise((r) => hub.listen(hubPort, '127.0.0.1', r));

const work = newWorkDir('lm-ota-');
const port = await freePort();
writeSiteConfig(work, port, { document: { root: 'docbase_en' } });
installSQLite(work, ADMIN_SQL);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE, LUMERET_TEST_HUB_URL: hubBase } });
const shots = process.env.SCREENSHOT_DIR;

// Saves the page at both widths, each in a page of its own size.
async function shoot(context, url, name, ready) {
  if (!shots) return;
  for (const width of [1366, 390]) {
    const p = await context.newPage();
    await p.setViewportSize({ width, height: width > 800 ? 900 : 844 });
    await p.goto(url);
    await p.waitForSelector(ready);
    await p.waitForTimeout(400);
    await p.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
    await p.close();
  }
}

await runTest({ work, port, child, logPath, after: () => hub.close() }, async ({ browser, base }) => {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  const pageErrors = collectPageErrors(page);

  await signIn(page, base);

  // The prompt names the new version; the notices are text, one link kept.
  await page.waitForSelector('#lm-update:not([hidden])');
  assert.match(await page.textContent('[data-update-text]'), /3\.62\.0.*3\.61\.5/);
  await page.waitForSelector('[data-notices] li');
  assert.equal(await page.locator('[data-notices] li').count(), 2);
  assert.equal(await page.locator('[data-notices] a').count(), 1);
  assert.equal(await page.getAttribute('[data-notices] a', 'href'), 'https://hub.example/notes');
  assert.equal(await page.locator('[data-notices] b').count(), 0);
  assert.match(await page.textContent('[data-notices]'), /<b>not bold<\/b>/);
  assert.match(await page.textContent('[data-notices] li:nth-child(2)'), /Scripted link/);
  await shoot(context, base + '/admin', 'dashboard', '[data-notices] li');
  await page.click('[data-update-skip]');
  await page.waitForSelector('#lm-update', { state: 'hidden' });
  await page.reload();
  await page.waitForSelector('[data-notices] li');
  assert.equal(await page.isVisible('#lm-update'), false, 'a skipped version prompts no more');

  // The page: no packages yet, the schema up to date; download, list, verify.
  await page.goto(base + '/admin/software-upgrade');
  assert.equal((await page.textContent('.lm-admin__title')).trim(), 'Software upgrade');
  await page.waitForSelector('[data-schema-badge]:has-text("Up to date")');
  assert.equal(await page.isDisabled('[data-schema-migrate]'), true);
  await page.waitForSelector('[data-ota-files] td:has-text("No upgrade packages")');
  await page.click('[data-ota-start]');
  await page.waitForSelector('[data-ota-badge]:has-text("Done")', { timeout: 20000 });
  assert.equal(await page.getAttribute('[data-ota-bar]', 'aria-valuenow'), '100');
  await page.waitForSelector(`[data-ota-files] td:has-text("${PKG}")`);
  assert.equal(fs.readFileSync(path.join(work, PKG)).equals(content), true);
  await page.click(`[data-verify="${PKG}"]`);
  await page.fill('#lm-ota-verify-dialog [name=sha256]', sha.toUpperCase());
  await page.click('#lm-ota-verify-dialog button[type=submit]');
  await page.waitForSelector('[data-ota-verify-result]:not([hidden])');
  assert.match(await page.textContent('[data-ota-verify-result]'), /The checksum matches\./);
  await shoot(context, base + '/admin/software-upgrade', 'software-upgrade', `[data-ota-files] td:has-text("${PKG}")`);
  // A second download asks before replacing the package.
  await page.click('[data-ota-start]');
  await page.waitForSelector('dialog.lm-dialog--narrow .lm-confirm__text');
  assert.match(await page.textContent('dialog.lm-dialog--narrow .lm-confirm__text'), /Version 3\.62\.0 is already downloaded\./);
  await page.click('dialog.lm-dialog--narrow [data-dialog-close]');
  assert.deepEqual(pageErrors, []);
});
