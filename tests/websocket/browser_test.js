// Headless Chromium opens a page that calls a procedure over wss with Autobahn|JS.
// A page under the web application's domain must succeed; one under another domain
// must be refused by the origin check. Prints "OK" and exits 0, else "FAIL ...".
//
// Environment: WSS_PORT, REALM, PROCEDURE, CA_FILE (the test CA), APP_DOMAIN (the
// router's web application domain), OTHER_DOMAIN; EXPECTED, the JSON of the call's
// result (by default the procedure echoes its argument, "hello from chromium").
'use strict';
const {chromium} = require('playwright-core');
const {execFileSync} = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const env = process.env;
const page = fs.readFileSync(path.join(__dirname, 'page.html'));
const autobahnJs = fs.readFileSync(require.resolve('autobahn-browser/autobahn.min.js'));

function fail(why) {
  console.log('FAIL ' + why);
  process.exitCode = 1;
}

// Chromium reads its trust anchors from $HOME/.pki/nssdb: a fresh HOME with the test CA.
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brevane-chromium-home-'));
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, {recursive: true});
  execFileSync('certutil', ['-d', 'sql:' + db, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', 'sql:' + db, '-A', '-t', 'C,,', '-n', 'brevane-test-root',
                            '-i', env.CA_FILE]);
  return home;
}

async function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/autobahn.min.js') {
      res.writeHead(200, {'Content-Type': 'text/javascript'});
      res.end(autobahnJs);
    } else if (url.pathname === '/') {
      res.writeHead(200, {'Content-Type': 'text/html'});
      res.end(page);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function main() {
  const home = makeHome();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brevane-chromium-profile-'));
  const server = await serve();
  const httpPort = server.address().port;
  const appHost = 'app.' + env.APP_DOMAIN;
  const otherHost = 'app.' + env.OTHER_DOMAIN;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: {...process.env, HOME: home},
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      `--host-resolver-rules=MAP ${appHost} 127.0.0.1, MAP ${otherHost} 127.0.0.1`,
    ],
  });
  try {
    await context.grantPermissions(['local-network-access']);
    const query = `/?port=${env.WSS_PORT}&realm=${env.REALM}&procedure=${env.PROCEDURE}`;
    const outcomes = {};
    for (const host of [appHost, otherHost]) {
      const tab = await context.newPage();
      await tab.goto(`http://${host}:${httpPort}${query}`);
      // The page's own verdict, however long the connection takes.
      await tab.waitForFunction(() => window.testResult !== undefined, null, {timeout: 0});
      outcomes[host] = await tab.evaluate(() => window.testResult);
      console.log(host + ': ' + JSON.stringify(outcomes[host]));
      await tab.close();
    }
    const app = outcomes[appHost];
    const expected = env.EXPECTED || JSON.stringify('hello from chromium');
    if (!app.ok || JSON.stringify(app.value) !== expected)
      fail('the page under the domain: ' + JSON.stringify(app));
    if (outcomes[otherHost].ok) fail('the page under another domain connected');
    if (!process.exitCode) console.log('OK');
  } finally {
    await context.close();
    server.close();
    fs.rmSync(home, {recursive: true, force: true});
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().catch((e) => {
  fail(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
