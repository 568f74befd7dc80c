// The database migration wizard in headless Chromium against the real
// program and the test MariaDB server: the connection form refuses to start
// without both confirmations, then connect runs "prepare" by itself, the
// remaining steps run from one button with the progress bar following, and
// the switch moves the running site onto the copy.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { ADMIN_SQL, CODE, USER, collectPageErrors, freePort, get, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

const my = {
  host: process.env.LUMERET_TEST_MYSQL_HOST,
  port: process.env.LUMERET_TEST_MYSQL_PORT,
  user: process.env.LUMERET_TEST_MYSQL_USER,
  password: process.env.LUMERET_TEST_MYSQL_PASSWORD,
};
if (!my.host) {
  console.log('no test MariaDB server (run scripts/test.sh): skipped');
  process.exit(0);
}

const TARGET = `lmbrowser_${process.pid}_${Math.floor(Math.random() * 1e6)}`;
const SECOND = `${TARGET}_b`;
// Set to a folder to keep screenshots of the wizard at both widths.
const SHOTS = process.env.LUMERET_SCREENSHOT_DIR || '';

const work = newWorkDir('lm-migrate-');
const port = await freePort();
writeSiteConfig(work, port, { document: { root: 'docbase_en' } });
fs.mkdirSync(path.join(work, 'docbase_en', 'orbit'), { recursive: true });
installSQLite(work, ADMIN_SQL + `
INSERT INTO lm_projects (slug, alias, summary, visible, entry_count, last_entry_at) VALUES ('orbit', 'Orbit Station', 'Docking notes.', 1, 2, 20241102);
INSERT INTO lm_entries (project_id, rel_path, url_path, title, entry_date, content_text) VALUES
  (1, '2024-11-01-a.md', 'orbit/2024-11-01-a.md', 'Docking ring', 20241101, 'ring'),
  (1, '2024-11-02-b.md', 'orbit/2024-11-02-b.md', 'Solar wings', 20241102, 'wings');
`);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

function dropTarget() {
  try {
    execFileSync('mariadb', ['--no-defaults', '-h', my.host, '-P', my.port, '-u', my.user, `-p${my.password}`,
      '-e', `DROP DATABASE IF EXISTS \`${TARGET}\`; DROP DATABASE IF EXISTS \`${SECOND}\``], { stdio: 'ignore' });
  } catch (e) { /* only left behind in the throwaway server */ }
}

async function shoot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const width of [1366, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(400);  // the sidebar slides out below 900 px
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}.png`), fullPage: true });
    if (width === 390) {
      for (const [part, sel] of [['steps', '#lm-mig-steps'], ['dbs', '.lm-mig-dbs']]) {
        await page.locator(sel).screenshot({ path: path.join(SHOTS, `${name}-${width}-${part}.png`) });
      }
    }
  }
  await page.setViewportSize({ width: 1366, height: 900 });
}

await runTest({ work, port, child, logPath, after: () => dropTarget() }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);

  await signIn(page, base);

  // The wizard from the sidebar's Maintenance group.
  await Promise.all([page.waitForURL(/\/admin\/database-migrate$/), page.click('.lm-admin__nav a[href="/admin/database-migrate"]')]);
  assert.equal((await page.textContent('.lm-admin__title')).trim(), 'Database migration');
  assert.equal(await page.locator('tr[data-step]').count(), 8);
  assert.equal(await page.isVisible('[data-run-form]'), false, 'nothing to run before connect');
  await shoot(page, 'migration-connect');

  // Without the two confirmations nothing starts.
  const form = page.locator('[data-connect-form]');
  await form.locator('[name=host]').fill(my.host);
  await form.locator('[name=port]').fill(my.port);
  await form.locator('[name=user]').fill(my.user);
  await form.locator('[name=password]').fill(my.password);
  await form.locator('[name=database]').fill(TARGET);
  await Promise.all([page.waitForLoadState('load'), form.locator('button[type=submit]').click()]);
  assert.match(await page.textContent('[data-mig-page-error]'), /Please confirm that you want to start the migration/);

  // Connected: the page opens at "prepare" and runs it by itself.
  const again = page.locator('[data-connect-form]');
  await again.locator('[name=password]').fill(my.password);
  await again.locator('[name=database]').fill(TARGET);
  await again.locator('[name=confirm]').check();
  await again.locator('[name=overwrite_ack]').check();
  await Promise.all([page.waitForURL(/step=prepare&run=1/), again.locator('button[type=submit]').click()]);
  await page.waitForSelector('tr[data-step="prepare"] [data-state] .lm-badge--ok', { timeout: 30000 });
  assert.equal(await page.getAttribute('[data-mig-bar]', 'aria-valuenow'), '25');
  assert.equal((await page.textContent('[data-mig-status]')).trim(), 'MySQL schema ready; tables truncated (full overwrite)');
  await shoot(page, 'migration-steps');

  // The rest in one go, ending on the finished wizard.
  await Promise.all([page.waitForURL(/step=finalize&done=1/, { timeout: 60000 }), page.click('[data-run-all]')]);
  assert.equal(await page.getAttribute('[data-mig-bar]', 'aria-valuenow'), '100');
  assert.equal(await page.locator('tr[data-step] [data-state] .lm-badge--ok').count(), 8);
  assert.ok(await page.isVisible('.lm-mig-done'));
  const progress = await (await page.request.get(base + '/api/admin/database/migrate/progress')).json();
  assert.equal(progress.data.status, 'done');
  assert.deepEqual(progress.data.completed, ['connect', 'prepare', 'accounts', 'projects', 'entries', 'engagement', 'ops', 'finalize']);
  await shoot(page, 'migration-done');

  // The switch asks first, then the site runs on MariaDB.
  await page.click('[data-db="mysql"] [data-switch]');
  await page.waitForSelector('#lm-switch-dialog[open]');
  assert.match(await page.textContent('[data-switch-text]'), /reads and writes MySQL/);
  await Promise.all([page.waitForURL(/switched=1/), page.click('#lm-switch-dialog button[type=submit]')]);
  assert.ok(await page.isVisible('[data-db="mysql"] .lm-badge--info'), 'MySQL is in use');
  const portal = await get(port, '/');
  assert.equal(portal.status, 200);
  assert.match(portal.body, /Orbit Station/);
  const me = await (await page.request.get(base + '/api/admin/me')).json();
  assert.equal(me.data.username, USER, 'still signed in on the copy');

  // From the SQLite file into another MariaDB database: a target of the
  // engine in use is offered beside the finished steps, not on its card.
  await page.goto(base + '/admin/database-migrate?step=connect');
  const next = page.locator('[data-connect-form]');
  await next.locator('[name=direction][value=sqlite_to_mysql]').check();
  await next.locator('[name=sqlite_path]').fill('data/site.db');
  await next.locator('[name=password]').fill(my.password);
  await next.locator('[name=database]').fill(SECOND);
  await next.locator('[name=confirm]').check();
  await next.locator('[name=overwrite_ack]').check();
  await Promise.all([page.waitForURL(/step=prepare&run=1/), next.locator('button[type=submit]').click()]);
  await page.waitForSelector('tr[data-step="prepare"] [data-state] .lm-badge--ok', { timeout: 30000 });
  assert.equal(await page.isVisible('[data-switch-target]'), false, 'no switch to the target before finalize');
  await Promise.all([page.waitForURL(/step=finalize&done=1/, { timeout: 60000 }), page.click('[data-run-all]')]);
  assert.ok(await page.isVisible('[data-switch-target] [data-switch]'));
  await shoot(page, 'migration-done-same-engine');
  if (SHOTS) {
    await page.goto(base + '/admin/database-migrate?step=finalize&done=1&lang=zh-cn');
    await shoot(page, 'migration-done-same-engine-zh');
    await page.goto(base + '/admin/database-migrate?step=finalize&done=1&lang=en');
  }
  await page.click('[data-switch-target] [data-switch]');
  await page.waitForSelector('#lm-switch-dialog[open]');
  assert.match(await page.textContent('[data-switch-text]'), new RegExp(SECOND));
  await Promise.all([page.waitForURL(/switched=1/), page.click('#lm-switch-dialog button[type=submit]')]);
  const cfg = JSON.parse(fs.readFileSync(path.join(work, 'config.json'), 'utf8'));
  assert.equal(cfg.database.type, 'mysql');
  assert.equal(cfg.database.mysql.database, SECOND);
  assert.match((await get(port, '/')).body, /Orbit Station/);
  assert.deepEqual(pageErrors, []);
});
