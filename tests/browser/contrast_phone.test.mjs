// The public site and the back office in headless Chromium against the real
// program, as a new visitor sees them: every text reaches a contrast of
// 4.5:1 against what lies behind it, in the light and the dark scheme, and
// on a 390 px phone an entry's wide Markdown table scrolls sideways in its
// own box without breaking words or widening the page. Screenshots of the
// pages go to LUMERET_SCREENSHOTS when that names a folder. The program must
// be the test build (fixed captcha codes).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ADMIN_SQL, CODE, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

const SHOTS = process.env.LUMERET_SCREENSHOTS || '';

const work = newWorkDir('lm-contrast-');
const port = await freePort();
writeSiteConfig(work, port, { document: { root: 'docbase_en' }, engage: { comment_policy: 'auto' } });
const table = '| Issue | Component | Status | Reported by | Fixed in release | Notes |\n' +
  '| --- | --- | --- | --- | --- | --- |\n' +
  '| Crash on start | Configuration loader | Resolved | Documentation team | 1.0.1 | Affects installations upgraded from beta |\n' +
  '| Slow search | Full-text index | Investigating | Operations | pending | Seen with very large document trees |\n';
fs.mkdirSync(path.join(work, 'docbase_en/tools'), { recursive: true });
fs.writeFileSync(path.join(work, 'docbase_en/tools/2024-05-01-v1-0.md'),
  '---\ntitle: Tools v1.0 released\n---\nThe first **stable** release, with a [changelog](https://example.org) and `code`.\n\n' +
  '> A quoted note.\n\n' + table);
installSQLite(work, ADMIN_SQL + `
INSERT INTO lm_projects (slug, alias, summary, visible, entry_count, last_entry_at, badge, badge_color) VALUES ('tools', 'Tools', 'Command-line tools', 1, 1, 20240501, 'New', 'green');
INSERT INTO lm_entries (project_id, rel_path, url_path, title, summary, entry_type, entry_date, status, categories, tags)
  VALUES (1, '2024-05-01-v1-0.md', 'tools/2024-05-01-v1-0.md', 'Tools v1.0 released', 'First stable release', 'update', 20240501, 1, 'release', 'cli');
INSERT INTO lm_comments (entry_id, nickname, content, status, ip_hash, created_at, updated_at) VALUES (1, 'Ann', 'Nice release', 'approved', '0123456789abcdef', 1714521600, 1714521600);
`);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

// Every element with text of its own that is shown (and every empty text
// field's placeholder): its colour against the
// backgrounds behind it, composed up to the page; the ratios below 4.5.
function lowContrast() {
  const parse = (c) => {
    const cs = c.match(/color\(srgb ([^)]+)\)/);
    if (cs) {
      const p = cs[1].split(/[ /]+/).filter(Boolean).map(Number);
      return { r: p[0] * 255, g: p[1] * 255, b: p[2] * 255, a: p.length > 3 ? p[3] : 1 };
    }
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  // The backgrounds behind an element, each a possible one: a gradient
  // gives one per colour stop (the worst of them counts).
  const behind = (el) => {
    const layers = [];
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      opacity *= Number(s.opacity);
      const stops = s.backgroundImage.includes('gradient')
        ? (s.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse) : [];
      const bg = parse(s.backgroundColor);
      if (stops.length) { layers.push(stops); if (stops.every((c) => c.a >= 1)) break; }
      if (bg && bg.a > 0) layers.push([bg]);
      if (bg && bg.a >= 1) break;
    }
    const canvas = parse(getComputedStyle(document.documentElement).colorScheme === 'dark' ? 'rgb(0,0,0)' : 'rgb(255,255,255)');
    let cs = [canvas];
    for (let i = layers.length - 1; i >= 0; i--) cs = layers[i].flatMap((top) => cs.map((under) => over(top, under)));
    return { bgs: cs, opacity };
  };
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    const textField = 'textarea, input:not([type]), input[type=text], input[type=search], input[type=email], ' +
      'input[type=url], input[type=number], input[type=password], input[type=tel]';
    const field = (el.matches(textField) && el.value) || (el.matches('select') && el.options.length);
    const hint = el.matches(textField) && !el.value && el.placeholder;
    if (!own && !field && !hint) continue;
    const rect = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    if (rect.width < 1 || rect.height < 1 || s.visibility !== 'visible' || el.closest('[hidden], [aria-hidden="true"]')) continue;
    if (s.clip === 'rect(0px, 0px, 0px, 0px)' || (rect.width <= 1 && rect.height <= 1)) continue;
    // Disabled controls are exempt.
    if (el.closest(':disabled, .is-disabled')) continue;
    const { bgs, opacity } = behind(el);
    const fg = parse(hint ? getComputedStyle(el, '::placeholder').color : s.color);
    if (!fg || opacity < 0.05) continue;
    let ratio = Infinity, bg = bgs[0];
    for (const b of bgs) {
      const text = over({ ...fg, a: fg.a * opacity }, b);
      const [l1, l2] = [lum(text), lum(b)].sort((x, y) => y - x);
      const r = (l1 + 0.05) / (l2 + 0.05);
      if (r < ratio) { ratio = r; bg = b; }
    }
    if (ratio < 4.5) {
      const name = el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
      out.push(`${name} "${(el.textContent || el.value || el.placeholder || '').trim().slice(0, 30)}" ${hint ? 'placeholder ' : ''}${s.color} on rgb(${bg.r | 0},${bg.g | 0},${bg.b | 0}) = ${ratio.toFixed(2)}`);
    }
  }
  return [...new Set(out)];
}

await runTest({ work, port, child, logPath, probe: '/robots.txt' }, async ({ browser, base }) => {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  const pageErrors = collectPageErrors(page);

  const problems = [];
  const audit = async (url, name, prepare) => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.goto(base + url);
      await page.evaluate((s) => document.documentElement.setAttribute('data-scheme', s), scheme);
      if (prepare) await prepare();
      // Transitions of colours end before anything is measured.
      await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
      for (const line of await page.evaluate(lowContrast)) problems.push(`[${scheme}] ${line}   (${url})`);
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}-${scheme}-1366.png`), fullPage: true });
    }
  };

  const entry = '/tools/2024-05-01-v1-0.md';
  for (const [url, name] of [['/', 'portal'], ['/tools/', 'project'], [entry, 'entry'], ['/search?q=stable', 'search'],
    ['/stats', 'stats'], ['/help', 'help'], ['/announcements', 'announcements'], ['/no-such-page', 'notfound']])
    await audit(url, name);

  // The other named accents and a light custom colour, on the pages with solid fills.
  for (const accent of ['teal', 'emerald', 'violet', 'rose', 'amber', 'slate']) {
    for (const url of ['/', entry]) {
      await audit(url, `accent-${accent}`, () => page.evaluate((a) => document.documentElement.setAttribute('data-accent', a), accent));
    }
  }

  await page.emulateMedia({ colorScheme: 'light' });
  await audit('/admin/login', 'admin-login');
  await signIn(page, base);
  for (const [url, name] of [['/admin', 'admin-dashboard'], ['/admin/projects', 'admin-projects'],
    ['/admin/entries', 'admin-entries'], ['/admin/comments', 'admin-comments'], ['/admin/settings', 'admin-settings'],
    ['/admin/users', 'admin-users'], ['/admin/themes', 'admin-themes'], ['/admin/stats', 'admin-stats'],
    ['/admin/site-pages', 'admin-site-pages'], ['/admin/nav', 'admin-nav'], ['/admin/share', 'admin-share'],
    ['/admin/announcements', 'admin-announcements'], ['/admin/roles', 'admin-roles'],
    ['/admin/database-migrate', 'admin-migrate'], ['/admin/product-agreement', 'admin-agreement'],
    ['/admin/software-upgrade', 'admin-software-upgrade'], ['/admin/ipgeo-upgrade', 'admin-ipgeo-upgrade']])
    await audit(url, name, () => page.waitForLoadState('networkidle'));
  const seen = new Set();
  const distinct = problems.filter((p) => { const k = p.replace(/ +\(.*\)$/, ''); if (seen.has(k)) return false; seen.add(k); return true; });
  assert.deepEqual(distinct, [], 'texts below 4.5:1:\n' + distinct.join('\n'));

  // A phone: the table scrolls in its box, the page does not, words stay whole.
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2 });
  await phone.goto(base + entry);
  const layout = await phone.evaluate(() => {
    const box = document.querySelector('#lm-entry-body .lm-table-scroll');
    const cell = [...document.querySelectorAll('#lm-entry-body th')].find((th) => th.textContent === 'Issue');
    const range = document.createRange();
    range.selectNodeContents(cell);
    return {
      page: document.documentElement.scrollWidth, view: window.innerWidth,
      boxScrolls: box.scrollWidth > box.clientWidth, boxFocusable: box.tabIndex === 0,
      issueLines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
    };
  });
  assert.ok(layout.page <= layout.view, `the page is wider than the phone: ${JSON.stringify(layout)}`);
  assert.ok(layout.boxScrolls, `the table does not scroll in its box: ${JSON.stringify(layout)}`);
  assert.ok(layout.boxFocusable);
  assert.equal(layout.issueLines, 1, 'a word of the table is broken across lines');
  if (SHOTS) {
    for (const [url, name] of [[entry, 'entry'], ['/', 'portal'], ['/help', 'help']]) {
      await phone.goto(base + url);
      await phone.screenshot({ path: path.join(SHOTS, `${name}-light-390.png`), fullPage: true });
    }
  }
  assert.deepEqual(pageErrors, []);
});
