// Every public page and every back-office page through axe-core, in headless
// Chromium against the real program: on a 390 px phone and a 1366 px
// screen, in English and in Chinese, no serious or critical finding. The
// site has what makes pages busy: an image logo, a project cover, an
// announcement in the navigation, a comment, the share bar and the
// language menu. Screenshots go to LUMERET_SCREENSHOTS when that names a
// folder. The program must be the test build (fixed captcha codes).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ADMIN_SQL, CODE, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, seriousViolations, signIn, startProgram, writeSiteConfig } from './harness.mjs';

const SHOTS = process.env.LUMERET_SCREENSHOTS || '';
// A 64 by 16 PNG, blue.
const LOGO = Buffer.from('89504e470d0a1a0a0000000d49484452000000400000001008020000002985ee7e0000002b4944415478da63504d7e3da411c3a807463d30ea81510f8c7a60d403a31e18f5c0a807463d30ea01721100606bcc4c94ec55680000000049454e44ae426082', 'hex');

const work = newWorkDir('lm-checks-');
const port = await freePort();
writeSiteConfig(work, port, {
  document: { root: 'docbase_en' },
  engage: { comment_policy: 'auto' },
  language: { default: 'en', allow_switch: true },
  app: { name: 'Acme Changelogs', description: 'Release notes of the Acme tools', logo: '/cache/logo/site_logo.png', logo_type: 'image' },
});
for (const d of ['docbase_en/tools', 'cache/logo', 'cache/covers']) fs.mkdirSync(path.join(work, d), { recursive: true });
fs.writeFileSync(path.join(work, 'cache/logo/site_logo.png'), LOGO);
fs.writeFileSync(path.join(work, 'cache/covers/tools.png'), LOGO);
fs.writeFileSync(path.join(work, 'docbase_en/tools/project.md'), '---\ntitle: Tools\ntype: project\n---\nCommand-line tools.\n');
fs.writeFileSync(path.join(work, 'docbase_en/tools/2024-05-01-v1-0.md'),
  '---\ntitle: Tools v1.0 released\n---\nThe first **stable** release, with a [changelog](https://example.org) and `code`.\n\n## Changes\n\n- one\n- two\n');
installSQLite(work, ADMIN_SQL + `
INSERT INTO lm_projects (slug, alias, summary, visible, entry_count, last_entry_at, badge, badge_color, cover) VALUES ('tools', 'Tools', 'Command-line tools', 1, 1, 20240501, 'New', 'green', '/cache/covers/tools.png');
INSERT INTO lm_entries (project_id, rel_path, url_path, title, summary, entry_type, entry_date, status, categories, tags)
  VALUES (1, '2024-05-01-v1-0.md', 'tools/2024-05-01-v1-0.md', 'Tools v1.0 released', 'First stable release', 'update', 20240501, 1, 'release', 'cli');
INSERT INTO lm_entries (project_id, rel_path, url_path, title, summary, entry_type, entry_date, status)
  VALUES (1, 'project.md', 'tools/project.md', 'Tools', 'Command-line tools', 'project', 0, 1);
INSERT INTO lm_comments (entry_id, nickname, content, status, ip_hash, created_at, updated_at) VALUES (1, 'Ann', 'Nice release', 'approved', '0123456789abcdef', 1714521600, 1714521600);
CREATE TABLE IF NOT EXISTS lm_announcements (id INTEGER PRIMARY KEY AUTOINCREMENT, show_in_nav INTEGER NOT NULL DEFAULT 0,
  nav_text_color TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0, status INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', published_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, created_by INTEGER NOT NULL DEFAULT 0);
INSERT INTO lm_announcements (show_in_nav, status, title, body, published_at, created_at, updated_at)
  VALUES (1, 1, 'Maintenance on Friday', '<p>The site is down for an hour.</p>', 1714521600, 1714521600, 1714521600);
`);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

const PUBLIC = ['/', '/tools/', '/tools/2024-05-01-v1-0.md', '/tools/project.md', '/tools/stats', '/search?q=stable',
  '/search', '/stats', '/announcements', '/announcements?id=1', '/help', '/terms', '/privacy', '/contact', '/about',
  '/no-such-page', '/admin/login'];
const BACK_OFFICE = ['/admin', '/admin/projects', '/admin/entries', '/admin/comments', '/admin/settings', '/admin/users',
  '/admin/roles', '/admin/themes', '/admin/stats', '/admin/site-pages', '/admin/nav', '/admin/share',
  '/admin/announcements', '/admin/logs', '/admin/database-migrate', '/admin/product-agreement',
  '/admin/software-upgrade', '/admin/ipgeo-upgrade'];

await runTest({ work, port, child, logPath, probe: '/robots.txt' }, async ({ browser, base }) => {
  const shotName = (url, lang, width) => `checks-${(url.replace(/[^a-z0-9]+/gi, '-').replace(/^-|-$/g, '') || 'portal')}-${lang}-${width}.png`;
  // One screen size in one language: every page, signed out then in.
  const sweep = async (width, lang) => {
    const context = await browser.newContext({ viewport: { width, height: 900 } });
    const page = await context.newPage();
    // A busy machine runs four of these sweeps beside the other tests.
    page.setDefaultTimeout(90000);
    const errors = collectPageErrors(page);
    // The page's own requests: it has settled once none has been open for
    // half a second after its load. Chromium's "network idle" also waits
    // on requests no page event reports, and on a busy machine it once
    // never came for a page with nothing open.
    const open = new Set();
    page.on('request', (r) => open.add(r));
    for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (r) => open.delete(r));
    const settle = async (what) => {
      await page.waitForLoadState('load');
      const end = Date.now() + 60000;
      let quiet = Date.now();
      while (Date.now() < end) {
        if (open.size > 0) quiet = Date.now();
        else if (Date.now() - quiet >= 500) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`${what} did not settle; open: ${[...open].map((r) => r.url()).join(' ')}`);
    };
    const found = [];
    const check = async (url) => {
      await page.goto(base + url + (url.includes('?') ? '&' : '?') + 'lang=' + lang);
      await settle(`${url} ${lang} ${width}px`);
      for (const v of await seriousViolations(page)) found.push(`${url} ${lang} ${width}px: ${v}`);
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, shotName(url, lang, width)), fullPage: true });
    };
    for (const url of PUBLIC) await check(url);
    await signIn(page, base);
    for (const url of BACK_OFFICE) await check(url);
    await context.close();
    assert.deepEqual(errors, [], `script errors at ${width}px in ${lang}`);
    return found;
  };
  const runs = [];
  for (const width of [390, 1366]) for (const lang of ['en', 'zh-cn']) runs.push(sweep(width, lang));
  const found = (await Promise.all(runs)).flat();
  assert.deepEqual(found, [], 'serious accessibility findings:\n' + found.join('\n'));
});
