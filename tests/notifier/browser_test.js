// A real Chromium with a fresh profile for a user whose HOME the notifier has started in once:
// without any certificate flag it trusts the status site and a page under the web application's
// domain joins the router on wss://localhost:31237. Prints "OK" and exits 0, else "FAIL ...".
//
// Environment: USER_HOME (the user's HOME after the notifier ran), SITE_PORT, WEB_DOMAIN.
'use strict';
const {chromium} = require('playwright-core');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {serve} = require('./chromium.js');

const env = process.env;

function fail(why) {
  console.log('FAIL ' + why);
  process.exitCode = 1;
}

const joinPage = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/autobahn.min.js"></script>
<script>
  const connection = new autobahn.Connection({
    url: 'wss://localhost:31237/', realm: 'tarv', max_retries: 0, retry_if_unreachable: false});
  connection.onopen = (session) => { window.testResult = {ok: true, id: session.id}; };
  connection.onclose = (reason) => {
    if (window.testResult === undefined) window.testResult = {ok: false, reason: reason};
    return true;
  };
  connection.open();
</script></body></html>`;

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brevane-chromium-profile-'));
  const server = await serve(joinPage);
  const appHost = 'app.' + env.WEB_DOMAIN;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: {...process.env, HOME: env.USER_HOME},
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      `--host-resolver-rules=MAP ${appHost} 127.0.0.1`,
    ],
  });
  try {
    await context.grantPermissions(['local-network-access']);
    const tab = await context.newPage();
    const site = `https://localhost:${env.SITE_PORT}`;
    // The status site's path table, as the browser sees it.
    const table = [
      ['/plugins/details', 200, 'no-cache, private, max-age=0', 'status'],
      ['/release.2/page', 200, 'no-cache, private, max-age=0', 'status'],
      ['/app.js', 200, undefined, "console.log('status');"],
      ['/missing.js', 404, undefined, '404 page not found'],
    ];
    for (const [p, status, cacheControl, text] of table) {
      const response = await tab.goto(site + p);
      const body = await response.text();
      console.log(`${p}: ${response.status()} ${response.headers()['cache-control']}`);
      if (response.status() !== status) fail(`${p}: status ${response.status()}`);
      if (response.headers()['cache-control'] !== cacheControl) fail(`${p}: cache-control`);
      if (!body.includes(text)) fail(`${p}: body ${body}`);
    }
    await tab.goto(`http://${appHost}:${server.address().port}/`);
    await tab.waitForFunction(() => window.testResult !== undefined, null, {timeout: 20000});
    const joined = await tab.evaluate(() => window.testResult);
    console.log('join: ' + JSON.stringify(joined));
    if (!joined.ok) fail('the page did not join: ' + JSON.stringify(joined));
    if (!process.exitCode) console.log('OK');
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().catch((e) => {
  fail(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
