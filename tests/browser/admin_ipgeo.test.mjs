// The IP-geolocation page in headless Chromium against the real program and
// a fake update service: the offer check, a download that ends installed,
// and a page that fits a phone and a desktop. Screenshots go to
// LUMERET_SCREENSHOT_DIR when it is set.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';

import { ADMIN_SQL, CODE, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

// A structure-2 (IPv4) database with one segment, 1.2.3.0 - 1.2.3.255.
function sampleXdb() {
  const region = Buffer.from('Asia|Testland|North|Alpha|ISP-A');
  const head = Buffer.alloc(256 + 65536 * 8);
  const recAt = head.length + region.length;
  const rec = Buffer.alloc(14);
  rec.set([0, 3, 2, 1], 0); // start, least significant byte first
  rec.set([255, 3, 2, 1], 4);
  rec.writeUInt16LE(region.length, 8);
  rec.writeUInt32LE(head.length, 10);
  head.writeUInt16LE(2, 0);
  head.writeUInt32LE(recAt, 8);
  head.writeUInt32LE(recAt, 12);
  const slot = 256 + (1 * 256 + 2) * 8;
  head.writeUInt32LE(recAt, slot);
  head.writeUInt32LE(recAt, slot + 4);
  return Buffer.concat([head, region, rec]);
}

// A zip holding one stored (uncompressed) file.
function zipOne(name, data) {
  const n = Buffer.from(name);
  const crc = zlib.crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x21, 12);
  local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
  local.writeUInt16LE(n.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
  central.writeUInt16LE(0x21, 14); central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20);
  central.writeUInt32LE(data.length, 24); central.writeUInt16LE(n.length, 28);
  const cdOffset = local.length + n.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + n.length, 12); end.writeUInt32LE(cdOffset, 16);
  return Buffer.concat([local, n, data, central, n, end]);
}

const archive = zipOne('ip2region_v4.xdb', sampleXdb());
const hubPort = await freePort();
const hubBase = `http://127.0.0.1:${hubPort}`;
const hub = http.createServer((req, res) => {
  const url = new URL(req.url, hubBase);
  if (url.pathname === '/api/v1/ipgeo') {
    const kind = url.searchParams.get('kind');
    const data = kind !== 'v4' ? null : {
      kind: 'v4', release_date: '2026-10-09', published_at: 1760000000, filename: 'ip2region_v4.zip',
      package_url: hubBase + '/files/ip2region_v4.zip', sha256: crypto.createHash('sha256').update(archive).digest('hex'),
      size_bytes: archive.length, title: 'IPv4 database 2026-10',
    };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ success: true, data }));
    return;
  }
  if (url.pathname === '/files/ip2region_v4.zip') {
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': archive.length });
    res.end(archive);
    return;
  }
  res.writeHead(404);
  res.end();
});
await new Promise((r) => hub.listen(hubPort, '127.0.0.1', r));

const work = newWorkDir('lm-ipgeo-');
const port = await freePort();
writeSiteConfig(work, port);
installSQLite(work, ADMIN_SQL);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE, LUMERET_TEST_HUB_URL: hubBase } });
const shots = process.env.LUMERET_SCREENSHOT_DIR;

await runTest({ work, port, child, logPath, after: () => hub.close() }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);

  await signIn(page, base);

  await page.goto(base + '/admin/ipgeo-upgrade');
  await page.waitForSelector('[data-ipgeo-installed] tr:nth-child(2)');
  assert.equal(await page.textContent('.lm-admin__link.is-active span'), 'IP geolocation');
  assert.match(await page.textContent('[data-ipgeo-installed]'), /Not found/);

  await page.click('[data-ipgeo-check]');
  await page.waitForSelector('[data-ipgeo-start="v4"]');
  const offer = await page.textContent('[data-ipgeo-offer]');
  assert.match(offer, /IPv4 database 2026-10/);
  assert.match(offer, /Not installed/);
  assert.match(offer, /No package offered/);
  if (shots) await page.screenshot({ path: path.join(shots, 'ipgeo-1366-offer.png'), fullPage: true });

  await page.click('[data-ipgeo-start="v4"]');
  await page.waitForSelector('[data-ipgeo-state].lm-badge--ok', { timeout: 20000 });
  assert.match(await page.textContent('[data-ipgeo-message]'), /ip2region_v4\.zip installed and loaded/);
  await page.waitForFunction(() => /Published/.test(document.querySelector('[data-ipgeo-installed]').textContent));
  await page.waitForFunction(() => /Up to date/.test(document.querySelector('[data-ipgeo-offer]').textContent));
  assert.ok(fs.existsSync(path.join(work, 'data/ip2region/ip2region_v4.xdb')));
  if (shots) await page.screenshot({ path: path.join(shots, 'ipgeo-1366-done.png'), fullPage: true });

  // A phone: nothing wider than the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload();
  await page.waitForSelector('[data-ipgeo-installed] tr:nth-child(2)');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page wider than the phone by ${overflow}px`);
  if (shots) await page.screenshot({ path: path.join(shots, 'ipgeo-390.png'), fullPage: true });

  // The Chinese page shows the pack's texts, not the wire's.
  await page.goto(base + '/admin/ipgeo-upgrade?lang=zh-cn');
  await page.waitForSelector('[data-ipgeo-installed] tr:nth-child(2)');
  assert.match(await page.textContent('[data-ipgeo-message]'), /已安装并加载/);
  if (shots) await page.screenshot({ path: path.join(shots, 'ipgeo-390-zh.png'), fullPage: true });
  assert.deepEqual(pageErrors, []);
});
