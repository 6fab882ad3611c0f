// Shared by the browser tests: a fresh HOME whose NSS database trusts one root, a small HTTP
// server for the test page and Autobahn|JS, and headless Chromium with test host names mapped
// to the loopback address.
'use strict';
const {chromium} = require('playwright-core');
const {execFileSync} = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const autobahnJs = fs.readFileSync(require.resolve('autobahn-browser/autobahn.min.js'));

// Chromium reads its trust anchors from $HOME/.pki/nssdb: a fresh HOME with `caFile`.
function makeHome(caFile) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brevane-chromium-home-'));
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, {recursive: true});
  execFileSync('certutil', ['-d', 'sql:' + db, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', 'sql:' + db, '-A', '-t', 'C,,', '-n', 'brevane-test-root',
                            '-i', caFile]);
  return home;
}

// Serves `page` at "/" and Autobahn|JS at "/autobahn.min.js" on a free port of 127.0.0.1.
async function serve(page) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/autobahn.min.js') {
      res.writeHead(200, {'Content-Type': 'text/javascript'});
      res.end(autobahnJs);
    } else if (url.pathname === '/') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      res.end(page);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// Runs `body(context)` in headless Chromium trusting `caFile`, with `hosts` resolving to
// 127.0.0.1, and cleans up afterwards.
async function withChromium(caFile, hosts, body) {
  const home = makeHome(caFile);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brevane-chromium-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: {...process.env, HOME: home},
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      '--host-resolver-rules=' + hosts.map((h) => `MAP ${h} 127.0.0.1`).join(', '),
    ],
  });
  try {
    await context.grantPermissions(['local-network-access']);
    return await body(context);
  } finally {
    await context.close();
    fs.rmSync(home, {recursive: true, force: true});
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

module.exports = {serve, withChromium};
