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
