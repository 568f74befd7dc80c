// What the browser tests share: the program under test, a working
// directory with the supplied folders, the program started in it, and
// headless Chromium.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const binary = process.env.LUMERET_BINARY;
export const source = process.env.LUMERET_SOURCE_DIR;
assert.ok(binary && source, 'LUMERET_BINARY and LUMERET_SOURCE_DIR must be set');

const { chromium } = await import(path.join(source, 'node_modules/playwright-core/index.mjs'));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A GET on loopback; status 0 when nothing answers.
export function get(port, p) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, timeout: 2000 }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', () => resolve({ status: 0, headers: {}, body: '' }));
    req.on('timeout', () => req.destroy());
  });
}

// True once `probe` answers 200 within `ms`.
export async function waitAnswering(port, probe, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if ((await get(port, probe)).status === 200) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// A fresh working directory holding the supplied folders and files.
export function newWorkDir(prefix) {
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  for (const d of ['template', 'language', 'static', 'install', 'migrations', 'favicon.ico']) {
    const from = path.join(source, d);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(work, d), { recursive: true });
  }
  return work;
}

// An installed site on SQLite: data/site.db with the base schema and the
// given rows, and cache/install.lock. Returns a function running SQL on it.
export function installSQLite(work, rowsSQL) {
  fs.mkdirSync(path.join(work, 'data'), { recursive: true });
  const schema = fs.readFileSync(path.join(work, 'install/sqlite3.sql'), 'utf8').replaceAll('{{prefix}}', 'lm_');
  const db = path.join(work, 'data/site.db');
  const sql = (text) => execFileSync('sqlite3', [db], { input: text, encoding: 'utf8' }).trim();
  sql(schema + rowsSQL);
  fs.mkdirSync(path.join(work, 'cache'), { recursive: true });
  fs.writeFileSync(path.join(work, 'cache/install.lock'), 'installed\n');
  return sql;
}

// The program started in `work`, its output in server.log there.
export function startProgram(work, { env = {}, detached = false } = {}) {
  const logPath = path.join(work, 'server.log');
  const log = fs.openSync(logPath, 'w');
  const child = spawn(binary, [], { cwd: work, stdio: ['ignore', log, log], env: { ...process.env, ...env }, detached });
  fs.closeSync(log);
  return { child, logPath };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// The administrator the back-office tests seed, the captcha code the test
// build accepts, and the row that creates the account (bcrypt of the
// password, cost 4). Start-up gives the account the super-administrator role.
export const CODE = 'KMNP';
export const USER = 'chief';
export const PASSWORD = 'Browser-Test-Pw-7';
const PASSWORD_HASH = '$2b$04$hQsL70LBC/ZBx08nvAMAj.EwtxmD6Z4EW5AccEcwKp7p2Zp5Zi27y';
export const ADMIN_SQL = `
INSERT INTO lm_admins (username, password_hash, display_name, status) VALUES ('${USER}', '${PASSWORD_HASH}', 'Chief', 1);
`;

// config.json of an installed SQLite site on loopback `port`; `extra`
// replaces or adds whole sections (a section set to undefined is left out).
export function writeSiteConfig(work, port, extra = {}) {
  fs.writeFileSync(path.join(work, 'config.json'), JSON.stringify({
    server: { host: '127.0.0.1', port },
    token: { secret: 'browser-test-secret-0123456789' },
    language: { default: 'en' },
    database: { type: 'sqlite3', prefix: 'lm_', sqlite3: { database: 'data/site.db' } },
    ...extra,
  }));
}

// axe-core's serious and critical findings on the page as it is now, under
// WCAG 2.2 A and AA and the best practices, one line each (rule, impact,
// the first elements and what is wrong with them).
const axeSource = fs.readFileSync(path.join(source, 'node_modules/axe-core/axe.min.js'), 'utf8');
export async function seriousViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
    resultTypes: ['violations'],
  }));
  return found.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) =>
    `${v.id} (${v.impact}): ` + v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')}: ${(n.failureSummary || '').replace(/\s+/g, ' ')}`).join(' | '));
}

// The messages of the script errors `page` raises from now on.
export function collectPageErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}

// Signs in on the back office's sign-in page and waits for the dashboard.
export async function signIn(page, base, user = USER, password = PASSWORD, code = CODE) {
  await page.goto(base + '/admin/login');
  await page.fill('[name=username]', user);
  await page.fill('[name=password]', password);
  await page.fill('[name=captcha]', code);
  await Promise.all([page.waitForURL(base + '/admin'), page.click('[data-login-submit]')]);
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', r));
}

// Runs one browser test against the program started in `work`: waits until
// `probe` answers, launches Chromium and calls `body({ browser, base })`.
// A failure is printed with the server log. Whatever happened, the browser
// is closed, the program stopped (`stop`, by default SIGTERM and its exit),
// `after` run and `work` removed; the process then ends with the outcome.
export async function runTest({ work, port, child, logPath, probe = '/admin/login', stop, after }, body) {
  let browser;
  let failed = false;
  try {
    assert.ok(await waitAnswering(port, probe, 10000), 'the program did not start listening');
    browser = await launchBrowser();
    await body({ browser, base: `http://127.0.0.1:${port}` });
  } catch (e) {
    failed = true;
    console.error(e);
    try { console.error('--- server log ---\n' + fs.readFileSync(logPath, 'utf8')); } catch { /* no log */ }
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (stop) {
      await stop();
    } else {
      child.kill('SIGTERM');
      await exited(child);
    }
    if (after) await after();
    fs.rmSync(work, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
