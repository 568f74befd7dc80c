// The back office in headless Chromium against the real program: a wrong
// password is refused in place with a fresh captcha, the right one signs
// in, and the dashboard starts a whole-site reindex whose progress bar and
// job list follow the job to its end. The program must be the test build,
// whose captcha codes are fixed by LUMERET_TEST_CAPTCHA_CODE.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ADMIN_SQL, CODE, PASSWORD, USER, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, startProgram, writeSiteConfig } from './harness.mjs';

// An installed working directory: the supplied folders, the base schema,
// one administrator (start-up gives it the super-administrator role) and
// two project folders that are not indexed yet.
const work = newWorkDir('lm-admin-');
const port = await freePort();
writeSiteConfig(work, port, { document: { root: 'docbase_en' } });
for (const [slug, files] of Object.entries({
  tools: { 'project.md': '---\ntitle: Tools\n---\nCommand-line tools.\n', '2026-11-02-v1-0.md': '# Tools v1.0\n\nFirst release.\n' },
  engine: { 'README.md': '# Engine\n', '2026-10-20-v2.md': '# Engine 2\n', '2026-12-01-v2-1.md': '# Engine 2.1\n' },
})) {
  fs.mkdirSync(path.join(work, 'docbase_en', slug), { recursive: true });
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(work, 'docbase_en', slug, name), text);
}
installSQLite(work, ADMIN_SQL);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

await runTest({ work, port, child, logPath }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);

  // Without a session the back office sends the browser to the sign-in page.
  await page.goto(base + '/admin');
  assert.equal(new URL(page.url()).pathname, '/admin/login');
  assert.equal(await page.isVisible('[data-login-error]'), false);

  // A wrong password: the message in place, a fresh captcha, the user name kept.
  const firstKey = await page.inputValue('[name=captcha_key]');
  await page.fill('[name=username]', USER);
  await page.fill('[name=password]', 'not-the-password');
  await page.fill('[name=captcha]', CODE.toLowerCase());
  await page.click('[data-login-submit]');
  await page.waitForSelector('[data-login-error]:not([hidden])');
  assert.equal((await page.textContent('[data-login-error-text]')).trim(), 'Invalid user name or password.');
  assert.notEqual(await page.inputValue('[name=captcha_key]'), firstKey, 'the used captcha is replaced');
  assert.equal(await page.inputValue('[name=username]'), USER);
  assert.equal(await page.inputValue('[name=password]'), '');

  // The refresh button fetches another captcha in place.
  const shownKey = await page.inputValue('[name=captcha_key]');
  await page.click('[data-captcha-refresh]');
  await page.waitForFunction((k) => document.querySelector('[name=captcha_key]').value !== k, shownKey);
  assert.equal(await page.inputValue('[name=username]'), USER);

  // The right password signs in and lands on the dashboard.
  await page.fill('[name=password]', PASSWORD);
  await page.fill('[name=captcha]', CODE);
  await Promise.all([page.waitForURL(base + '/admin'), page.click('[data-login-submit]')]);
  assert.equal((await page.textContent('.lm-admin__title')).trim(), 'Dashboard');
  // Both folders are listed as not yet indexed; no job has run.
  assert.equal(await page.locator('[data-project-table] tbody tr[data-search]').count(), 2);
  assert.equal(await page.locator('[data-project-table] .lm-badge--warn').count(), 2);
  assert.match(await page.textContent('[data-jobs-body]'), /No reindex has run yet/);

  // Start the whole-site job from the dashboard and follow its progress.
  await page.click('[data-reindex-all]');
  await page.waitForSelector('[data-reindex-badge]:has-text("Done")', { timeout: 20000 });
  assert.equal(await page.getAttribute('[data-reindex-bar]', 'aria-valuenow'), '100');
  assert.equal((await page.textContent('[data-reindex-message]')).trim(), 'All projects · Added 5, updated 0, deleted 0, skipped 0, errors 0');
  // A whole-site run records one job per project.
  await page.waitForSelector('[data-jobs-body] td:has-text("engine")');
  await page.waitForSelector('[data-jobs-body] td:has-text("tools")');
  assert.equal(await page.isEnabled('[data-reindex-all]'), true);

  // The server agrees: the job is recorded and both projects are indexed.
  const jobs = await (await page.request.get(base + '/api/admin/reindex/jobs')).json();
  assert.equal(jobs.success, true);
  assert.deepEqual(jobs.data.map((j) => j.project_slug + ':' + j.status_raw).sort(), ['engine:done', 'tools:done']);
  const dirs = await (await page.request.get(base + '/api/admin/directories')).json();
  assert.deepEqual(dirs.data.indexed.map((p) => p.slug).sort(), ['engine', 'tools']);

  // After a reload the projects show as indexed.
  await page.reload();
  assert.equal(await page.locator('[data-project-table] .lm-badge--warn').count(), 0);
  assert.deepEqual(pageErrors, []);
});
