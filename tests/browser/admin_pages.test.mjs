// Back-office pages in headless Chromium against the real program: the
// users page counts its accounts in proper words, the dashboard's job
// legend names the figures its cells show, and the admin kit's JSON calls
// and uploads pass the server's same-origin and content-type checks. The
// program must be the test build (fixed captcha codes).
import assert from 'node:assert/strict';

import { ADMIN_SQL, CODE, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

const work = newWorkDir('lm-pages-');
const port = await freePort();
writeSiteConfig(work, port);
installSQLite(work, ADMIN_SQL);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

await runTest({ work, port, child, logPath }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);

  await signIn(page, base);
  assert.equal((await page.textContent('.lm-field-hint:has-text("Changes")')).trim(), 'Changes: added / updated / deleted.');

  // One account is one account, in both languages.
  await page.goto(base + '/admin/users');
  await page.waitForSelector('[data-user-count]:not(:empty)');
  assert.equal((await page.textContent('[data-user-count]')).trim(), '1 account');
  await page.goto(base + '/admin/users?lang=zh-cn');
  await page.waitForSelector('[data-user-count]:not(:empty)');
  assert.equal((await page.textContent('[data-user-count]')).trim(), '共 1 个账号');
  await page.goto(base + '/admin/users?lang=en');

  // The kit's calls carry the page's own origin and a JSON content type.
  const made = await page.evaluate(() => window.LMAdmin.api('POST', '/api/admin/users',
    { username: 'second', password: 'Second-Pw-123', role_codes: ['content_editor'] }));
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const uploaded = await page.evaluate(() => {
    const fd = new FormData();
    fd.append('file', new Blob(['x'], { type: 'image/png' }), 'logo.png');
    return window.LMAdmin.upload('/api/admin/logo-upload', fd);
  });
  assert.ok(uploaded.status !== 403 && uploaded.status !== 415, `upload refused: ${uploaded.status}`);
  await page.reload();
  await page.waitForSelector('[data-user-count]:not(:empty)');
  assert.equal((await page.textContent('[data-user-count]')).trim(), '2 accounts');

  // The kit's delete dialog names the account, keeps its button text and
  // sends the DELETE.
  await page.click(`[data-delete="${made.body.data.id}"]`);
  const dlg = page.locator('#lm-delete-dialog');
  await dlg.waitFor({ state: 'visible' });
  assert.ok((await dlg.locator('[data-confirm-text]').textContent()).includes('second'));
  assert.equal((await dlg.locator('[data-confirm-ok]').textContent()).trim(), 'Delete');
  await dlg.locator('[data-confirm-ok]').click();
  await dlg.waitFor({ state: 'hidden' });
  await page.waitForSelector('[data-user-count]:text("1 account")');
  assert.deepEqual(pageErrors, []);
});
