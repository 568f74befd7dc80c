// A project page and an entry page in headless Chromium against the real
// program: the views are counted, a like and a comment (with the captcha)
// change the counts without a reload, and the server keeps them. The program must be the test build,
// whose captcha codes are fixed by LUMERET_TEST_CAPTCHA_CODE.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { binary, collectPageErrors, freePort, installSQLite, newWorkDir, runTest, startProgram, writeSiteConfig } from './harness.mjs';

const CODE = 'AC3D';

// An installed working directory: the supplied folders, the base schema,
// one project with one update (rows as the indexer writes them) and its file.
const work = newWorkDir('lm-engage-');
const port = await freePort();
writeSiteConfig(work, port, {
  token: undefined, document: { root: 'docbase_en' }, engage: { comment_policy: 'auto' },
});
fs.mkdirSync(path.join(work, 'docbase_en/tools'), { recursive: true });
fs.writeFileSync(path.join(work, 'docbase_en/tools/2024-05-01-v1-0.md'),
  '---\ntitle: Tools v1.0 released\n---\nThe first **stable** release.\n');
const sql = installSQLite(work, `
INSERT INTO lm_projects (slug, alias, summary, visible, entry_count, last_entry_at) VALUES ('tools', 'Tools', 'Command-line tools', 1, 1, 20240501);
INSERT INTO lm_entries (project_id, rel_path, url_path, title, summary, entry_type, entry_date, status)
  VALUES (1, '2024-05-01-v1-0.md', 'tools/2024-05-01-v1-0.md', 'Tools v1.0 released', 'First stable release', 'update', 20240501, 1);
`);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

const stop = () => child.kill('SIGKILL');
await runTest({ work, port, child, logPath, probe: '/robots.txt', stop }, async ({ browser, base }) => {
  const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  const pageErrors = collectPageErrors(page);
  const entryURL = base + '/tools/2024-05-01-v1-0.md';

  // The project page reports its own view.
  await page.goto(base + '/tools/');
  await page.waitForSelector('#lm-view-count:has-text("1")');

  // The script reports the view and shows the new count.
  await page.goto(entryURL);
  await page.waitForSelector('#lm-view-count:has-text("1")');
  assert.equal(await page.textContent('#lm-like-count'), '0');

  // A like raises the count in place and marks the button.
  await page.click('#lm-like-btn');
  await page.waitForSelector('#lm-like-btn.is-on[aria-pressed=true]');
  assert.equal(await page.textContent('#lm-like-count'), '1');
  assert.equal(await page.textContent('#lm-useful-count'), '0');

  // A wrong captcha answer is refused with a readable message and a new picture.
  await page.fill('#lm-comment-form [name=nickname]', 'Ada');
  await page.waitForSelector('#lm-captcha-img:not([hidden])');
  const firstKey = await page.inputValue('#lm-captcha-key');
  assert.match(firstKey, /^[0-9a-f]{32}$/);
  await page.fill('#lm-comment-form [name=content]', 'Works on my machine.');
  await page.fill('#lm-comment-form [name=captcha]', 'ZZZZ');
  await page.click('#lm-comment-submit');
  await page.waitForSelector('#lm-comment-status.is-error:has-text("did not match")');
  await page.waitForFunction((k) => document.querySelector('#lm-captcha-key').value !== k, firstKey);
  assert.equal(await page.locator('#lm-comment-list .lm-comment').count(), 0);

  // The right answer publishes the comment (policy "auto") at once.
  await page.fill('#lm-comment-form [name=captcha]', CODE.toLowerCase());
  await page.click('#lm-comment-submit');
  await page.waitForSelector('#lm-comment-status.is-ok', { timeout: 10000 }).catch(async () => {
    const said = await page.textContent('#lm-comment-status');
    throw new Error(`the comment was refused ("${said}"); is ${binary} a test build (LUMERET_TEST_HOOKS=ON)?`);
  });
  await page.waitForSelector('#lm-comment-list .lm-comment .lm-comment__body:has-text("Works on my machine.")');
  assert.equal(await page.textContent('#lm-comment-list .lm-comment__name'), 'Ada');
  assert.equal(await page.textContent('#lm-comment-count'), '1');
  assert.ok(await page.isHidden('#lm-comment-empty'));
  assert.equal(await page.inputValue('#lm-comment-form [name=content]'), '');

  // After a reload the server shows the same: the like is this visitor's,
  // the comment is listed, the repeated view inside the window is not counted.
  await page.reload();
  await page.waitForSelector('#lm-like-btn.is-on');
  assert.equal(await page.textContent('#lm-like-count'), '1');
  assert.equal(await page.textContent('#lm-comment-count'), '1');
  assert.equal(await page.textContent('#lm-view-count'), '1');
  await page.waitForTimeout(300);
  assert.equal(await page.textContent('#lm-view-count'), '1');

  // Liking again from another tab of the same browser changes nothing.
  const again = await page.evaluate(async () => {
    const res = await fetch('/api/entries/1/react', {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'kind=like',
    });
    return res.json();
  });
  assert.deepEqual(again.data, { already: true });

  assert.equal(sql('SELECT like_count, comment_count FROM lm_entries WHERE id = 1'), '1|1');
  assert.equal(sql("SELECT view_count FROM lm_page_stats WHERE url_path = '/tools/2024-05-01-v1-0.md'"), '1');
  assert.equal(sql("SELECT nickname, status FROM lm_comments"), 'Ada|approved');
  assert.equal(sql("SELECT view_count, page_kind FROM lm_page_stats WHERE url_path = '/tools'"), '1|project');
  assert.equal(sql('SELECT pv, uv, ip_count FROM lm_traffic_daily WHERE project_id = 1'), '2|1|1');
  assert.equal(sql('SELECT pv FROM lm_traffic_daily WHERE project_id = 0'), '2');
  assert.deepEqual(pageErrors, []);
  console.log('entry engagement: ok');
});
