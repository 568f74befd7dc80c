// Signing out in headless Chromium against the real program: the account
// menu's sign-out is a small form that posts, passes the server's
// same-origin check, lands on the sign-in page, and the old session cookie
// opens nothing afterwards; a plain link to the sign-out address signs
// nobody out. The program must be the test build (fixed captcha codes).
import assert from 'node:assert/strict';

import { ADMIN_SQL, collectPageErrors, CODE, freePort, installSQLite, newWorkDir, runTest, signIn, startProgram, writeSiteConfig } from './harness.mjs';

const work = newWorkDir('lm-signout-');
const port = await freePort();
writeSiteConfig(work, port);
installSQLite(work, ADMIN_SQL);
const { child, logPath } = startProgram(work, { env: { LUMERET_TEST_CAPTCHA_CODE: CODE } });

await runTest({ work, port, child, logPath }, async ({ browser, base }) => {
  for (const width of [390, 1366]) {
    const context = await browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    const pageErrors = collectPageErrors(page);
    await signIn(page, base);
    const session = (await context.cookies()).filter((c) => c.name.startsWith('lm_u') || c.name === 'lm_token');
    assert.equal(session.length, 3, 'signed in');
    const sessionHeader = session.map((c) => `${c.name}=${c.value}`).join('; ');

    // Following a link to the address (what another page could make a
    // browser do) is no sign-out.
    const got = await page.request.get(base + '/admin/logout', { maxRedirects: 0 });
    assert.equal(got.status(), 405);
    assert.equal((await page.request.get(base + '/api/admin/me')).status(), 200);

    await page.click('.lm-admin__account summary');
    const button = page.locator('.lm-admin__menu form[action="/admin/logout"] button');
    await button.waitFor({ state: 'visible' });
    assert.equal((await button.textContent()).trim(), 'Sign out');
    await Promise.all([page.waitForURL(base + '/admin/login'), button.click()]);
    assert.equal((await context.cookies()).find((c) => c.name === 'lm_token'), undefined);

    // The old cookies, sent again, open nothing: the session ended on the server.
    const me = await page.request.get(base + '/api/admin/me', { headers: { Cookie: sessionHeader } });
    assert.equal(me.status(), 401);
    assert.deepEqual(pageErrors, []);
    await context.close();
  }
});
