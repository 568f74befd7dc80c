// The editor's road in headless Chromium against the real program: sign
// in, create a project, write a dated update in its file manager, reindex,
// give the project a badge and a cover and one entry a badge, and find all
// of it on the public project page. With LM_SCREENSHOTS set to a folder,
// the projects, files and entries pages are saved there at 390 and 1366 px.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { ADMIN_SQL, CODE, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

const shots = process.env.LM_SCREENSHOTS || '';

// A w x h RGB PNG with a diagonal gradient.
function gradientPNG(w, h) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = 30 + Math.round((x / w) * 120);
      raw[o + 1] = 60 + Math.round((y / h) * 100);
      raw[o + 2] = 200;
    }
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const work = newWorkDir('lm-content-');
const port = await freePort();
writeSiteConfig(work, port, { document: { root: 'docbase_en' } });
// A second project whose folder is gone, so the missing tab has a card.
fs.mkdirSync(path.join(work, 'docbase_en/tools'), { recursive: true });
fs.writeFileSync(path.join(work, 'docbase_en/tools/project.md'), '---\ntitle: Tools\n---\nCommand-line tools.\n');
installSQLite(work, ADMIN_SQL + `
INSERT INTO lm_projects (slug, alias, summary, index_status, visible, created_at, updated_at) VALUES ('archive', 'Old archive', 'Moved away long ago.', 'missing', 0, 0, 0);
`);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

async function snap(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  for (const width of [390, 1366]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1366, height: 900 });
}

await runTest({ work, port, child, logPath }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);

  await signIn(page, base);

  // The projects page: the missing project sits in its own tab.
  await page.goto(base + '/admin/projects');
  await page.waitForSelector('.lm-proj[data-slug="archive"]');
  await page.click('[data-project-tabs] [data-tab="normal"]');
  await page.waitForSelector('[data-project-cards] .lm-empty');
  await page.click('[data-project-tabs] [data-tab="missing"]');
  await page.waitForSelector('.lm-proj[data-slug="archive"] [data-purge]');
  assert.match(page.url(), /\?tab=missing$/);
  await page.click('[data-project-tabs] [data-tab="all"]');

  // Create a project; its file manager opens at once.
  await page.click('[data-project-new]');
  await page.fill('#lm-create-dialog [name=slug]', 'rocket');
  await page.fill('#lm-create-dialog [name=alias]', 'Rocket Engine');
  await page.click('#lm-create-dialog button[type=submit]');
  await page.waitForSelector('[data-files-view]:not([hidden]) [data-open="project.md"]');
  assert.equal((await page.textContent('[data-files-title]')).trim(), 'Rocket Engine');

  // A dated update written in the editor.
  await page.click('[data-files-new-update]');
  await page.fill('#lm-confirm-dialog [name=value]', '2026-05-01-liftoff.md');
  await page.click('#lm-confirm-dialog [data-confirm-ok]');
  await page.waitForSelector('[data-files-editor]:not([hidden]) [data-editor-text]');
  await page.fill('[data-editor-text]', '---\ntitle: Liftoff\n---\n\nThe first flight went well.\n');
  await page.click('[data-editor-save]');
  await page.waitForSelector('.lm-toast:has-text("File saved.")');
  await page.waitForSelector('[data-open="2026-05-01-liftoff.md"]', { state: 'attached' });
  assert.equal(fs.readFileSync(path.join(work, 'docbase_en/rocket/2026-05-01-liftoff.md'), 'utf8'),
    '---\ntitle: Liftoff\n---\n\nThe first flight went well.\n');
  await snap(page, 'files-editor');
  await page.click('[data-editor-close]');
  await snap(page, 'files');

  // Reindex from the file manager and wait for the job.
  await page.click('[data-files-reindex]');
  await page.waitForSelector('.lm-toast:has-text("Reindex finished")', { timeout: 20000 });

  // Back to the cards: give the project a badge, then a cover.
  await page.click('[data-files-back]');
  await page.waitForSelector('.lm-proj[data-slug="rocket"] [data-edit]');
  await page.click('.lm-proj[data-slug="rocket"] [data-edit]');
  await snap(page, 'project-general');
  await page.click('#lm-project-dialog [data-tab="badge"]');
  await page.fill('#lm-project-dialog [name=badge]', 'Beta');
  await page.click('#lm-project-dialog [data-color="green"]');
  assert.equal(await page.inputValue('#lm-project-dialog [name=badge_color]'), 'green');
  assert.equal((await page.textContent('#lm-project-dialog [data-badge-preview]')).trim(), 'Beta');
  await page.selectOption('#lm-project-dialog [name=badge_position]', 'top-right');
  await snap(page, 'project-badge');
  await page.click('#lm-project-dialog button[type=submit]');
  await page.waitForSelector('.lm-proj[data-slug="rocket"] .lm-proj__badge--top-right:has-text("Beta")');

  await page.click('.lm-proj[data-slug="rocket"] [data-edit]');
  await page.click('#lm-project-dialog [data-tab="cover"]');
  await page.setInputFiles('#lm-project-dialog [data-cover-file]', { name: 'cover.png', mimeType: 'image/png', buffer: gradientPNG(480, 270) });
  await page.waitForSelector('#lm-project-dialog [data-cover-status]:has-text("Cover saved.")');
  assert.equal(await page.inputValue('#lm-project-dialog [name=cover]'), '/cache/covers/rocket.png');
  await snap(page, 'project-edit');
  await page.click('#lm-project-dialog [data-dialog-close]');
  await page.waitForSelector('.lm-proj[data-slug="rocket"] .lm-proj__cover img');
  await snap(page, 'projects');

  // One entry gets its own badge on the entries page.
  await page.goto(base + '/admin/entries?project=rocket');
  await page.waitForSelector('[data-badge-edit]');
  const row = page.locator('[data-entries-rows] tr', { hasText: 'Liftoff' });
  await row.locator('[data-badge-edit]').click();
  await page.fill('#lm-badge-dialog [name=badge]', 'Hot');
  await page.click('#lm-badge-dialog [data-color="red"]');
  await page.click('#lm-badge-dialog button[type=submit]');
  await page.waitForSelector('[data-entries-rows] .lm-badge-chip:has-text("Hot")');
  await snap(page, 'entries');

  // The public project page shows the update, both badges and the cover.
  const pub = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  await pub.goto(base + '/rocket');
  assert.match(await pub.textContent('body'), /Liftoff/);
  await pub.waitForSelector('.lm-phead__cover .lm-badge:has-text("Beta")');
  const update = pub.locator('.lm-update__title', { hasText: 'Liftoff' });
  assert.equal((await update.locator('.lm-tag--badge').textContent()).trim(), 'Hot');
  await snap(pub, 'public-project');
  const cover = await pub.getAttribute('.lm-phead__cover img', 'src');
  assert.ok(cover.includes('rocket.png'), cover);
  const shown = await pub.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    return img.naturalWidth;
  }, cover);
  assert.ok(shown > 0, 'the cover loads');
  assert.deepEqual(pageErrors, []);
});
