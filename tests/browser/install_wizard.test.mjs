// Drives the install wizard end to end in headless Chromium against the real
// program in a fresh directory: language switch, agreement, environment
// check, SQLite choice, site, administrator (with a field error first), the
// install, and the wait for the self-restart that ends on the /admin link.
// Every step passes axe-core with no serious finding, on a phone in Chinese
// too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { collectPageErrors, freePort, get, newWorkDir, runTest, seriousViolations, startProgram } from './harness.mjs';

// Processes serving from dir (the program before and after its restart), by id.
function processesIn(dir) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/cwd`) === dir) out.push(Number(name));
    } catch { /* gone or not ours to read */ }
  }
  return out;
}

const work = newWorkDir('lm-wizard-');
const port = await freePort();
fs.writeFileSync(path.join(work, 'config.json'), JSON.stringify({ server: { port } }));
// A process group of its own, which the program keeps through its restart.
const { child, logPath } = startProgram(work, { detached: true });
let childExit = null;
child.on('exit', (code) => (childExit = code));

// The program and its relaunch, by group and by working directory.
function stop() {
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* group already gone */ }
  for (const pid of processesIn(work)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

await runTest({ work, port, child, logPath, probe: '/api/install/check', stop }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);
  const axeClean = async (p, step) => assert.deepEqual(await seriousViolations(p), [], `axe on the ${step} step`);

  // A phone in Chinese: the first two steps.
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await phone.goto(base + '/install');
  await phone.waitForSelector('#welcome-title:not(:empty)');
  await phone.selectOption('#lang-select', 'zh-cn');
  await phone.waitForSelector('#welcome-title:has-text("欢迎使用")');
  await axeClean(phone, 'phone welcome');
  await phone.click('[data-step=welcome] [data-next]');
  await phone.waitForSelector('#agreement h1');
  await axeClean(phone, 'phone agreement');
  await phone.close();

  // Unknown paths redirect to the wizard.
  await page.goto(base + '/');
  assert.match(page.url(), /\/install$/);
  await page.waitForSelector('#welcome-title:has-text("Welcome to")');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');

  // Switching language re-labels the page in place.
  await page.selectOption('#lang-select', 'zh-cn');
  await page.waitForSelector('#welcome-title:has-text("欢迎使用")');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  await page.selectOption('#lang-select', 'en');
  await page.waitForSelector('#welcome-title:has-text("Welcome to")');
  await axeClean(page, 'welcome');

  await page.click('[data-step=welcome] [data-next]');
  await page.waitForSelector('#agreement h1');
  assert.match(await page.textContent('#agreement h1'), /Software Licence/);
  assert.ok(await page.isDisabled('#agreement-next'), 'Next before accepting');
  await page.check('#agree');
  await page.click('#agreement-next');

  await page.waitForSelector('#check-next:not([disabled])', { timeout: 10000 });
  assert.equal(await page.locator('#checks .check-icon.ok').count(), 6);
  await axeClean(page, 'environment');
  await page.click('#check-next');

  // SQLite is preselected; Next saves and tests the choice.
  await page.waitForSelector('[data-step=database]:not([hidden])');
  assert.ok(await page.isChecked('input[name=db_type][value=sqlite3]'));
  await page.click('#choice-mysql');
  assert.ok(await page.isVisible('#mysql-box'));
  await axeClean(page, 'database');
  await page.click('#choice-sqlite');
  await page.click('#db-next');

  await page.waitForSelector('[data-step=site]:not([hidden])', { timeout: 15000 });
  assert.equal(await page.inputValue('#site_url'), base + '/');
  await axeClean(page, 'site');
  await page.fill('#site_name', 'Browser Test Notes');
  await page.click('#site-next');

  // A mismatched confirmation is shown next to its field; nothing is sent.
  await page.waitForSelector('[data-step=admin]:not([hidden])');
  await page.fill('#username', 'admin');
  await page.fill('#email', 'admin@example.com');
  await page.fill('#password', 'Secr3t-pass!');
  await page.fill('#password2', 'Secr3t-pass?');
  await page.click('#install-btn');
  await page.waitForSelector('[data-field=password2].has-error .err:has-text("do not match")');
  await axeClean(page, 'administrator');
  assert.equal(fs.existsSync(path.join(work, 'cache/install.lock')), false);

  await page.fill('#password2', 'Secr3t-pass!');
  const startID = (p) => p.status === 200 ? JSON.parse(p.body).data.start_id : '';
  const before = startID(await get(port, '/api/install/status'));
  assert.match(before, /^[0-9a-f]{16}$/);
  // The relaunch may rebind faster than the page polls: the page is not
  // shown the short outage, so it must know the new program by itself.
  await page.route(/\/api\/install\/(check|status)(\?.*)?$/, async (route) => {
    for (let i = 0; i < 200; i++) {
      try {
        return await route.fulfill({ response: await route.fetch() });
      } catch { await new Promise((r) => setTimeout(r, 50)); }
    }
    return route.abort();
  });
  await page.click('#install-btn');
  // When the relaunched program first answers, by its new start id.
  const relaunched = (async () => {
    for (const end = Date.now() + 30000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
      const id = startID(await get(port, '/api/install/status'));
      if (id && id !== before) return Date.now();
    }
    throw new Error('the program did not answer again after the install');
  })();
  await page.waitForSelector('[data-step=finish]:not([hidden])', { timeout: 30000 });
  assert.equal(await page.textContent('#sum-admin'), 'admin (admin@example.com)');
  assert.match(await page.textContent('#sum-db'), /^SQLite/);
  // On SQLite config.json holds no database password.
  assert.equal((await page.textContent('#keep-safe')).trim(), 'config.json now holds the sign-in secret: keep it private.');

  // The page waits for the restart, then offers the back office soon after
  // the new program answers (not after a fixed grace time).
  await page.waitForSelector('#finish-actions:not([hidden])', { timeout: 20000 });
  const answeredAt = await relaunched;
  assert.ok(Date.now() - answeredAt < 3000, `ready ${Date.now() - answeredAt} ms after the program answered again`);
  assert.equal(await page.getAttribute('#go-admin', 'href'), '/admin');
  assert.match(await page.textContent('#restart-text'), /ready/);
  await axeClean(page, 'finish');
  // The program ran again in the same process: no exit, the same id, a
  // second start-up in the same log.
  assert.equal(childExit, null, 'the process exited instead of restarting in place');
  assert.deepEqual(processesIn(work), [child.pid], 'one process, the started one, serves after the restart');
  assert.equal(fs.readFileSync(logPath, 'utf8').split('listening on http://').length - 1, 2);

  const root = await get(port, '/');
  assert.ok(!(root.status === 302 && root.headers.location === '/install'), 'still redirected to /install');
  assert.equal((await get(port, '/install')).headers.location, '/');
  assert.equal(fs.readFileSync(path.join(work, 'cache/install.lock'), 'utf8'), 'Lumeret (lumeret) installed!\n');
  const site = JSON.parse(fs.readFileSync(path.join(work, 'cache/site_settings.json'), 'utf8'));
  assert.equal(site.app.name, 'Browser Test Notes');
  assert.deepEqual(pageErrors, []);
  console.log('install wizard: ok');
});
