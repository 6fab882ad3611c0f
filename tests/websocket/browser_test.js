// Headless Chromium opens a page that calls a procedure over wss with Autobahn|JS.
// A page under the web application's domain must succeed; one under another domain
// must be refused by the origin check. Prints "OK" and exits 0, else "FAIL ...".
//
// Environment: WSS_PORT, REALM, PROCEDURE, CA_FILE (the test CA), APP_DOMAIN (the
// router's web application domain), OTHER_DOMAIN.
'use strict';
const fs = require('fs');
const path = require('path');
const {serve, withChromium} = require('./chromium');

const env = process.env;
const page = fs.readFileSync(path.join(__dirname, 'page.html'));

function fail(why) {
  console.log('FAIL ' + why);
  process.exitCode = 1;
}

async function main() {
  const server = await serve(page);
  const httpPort = server.address().port;
  const appHost = 'app.' + env.APP_DOMAIN;
  const otherHost = 'app.' + env.OTHER_DOMAIN;
  try {
    await withChromium(env.CA_FILE, [appHost, otherHost], async (context) => {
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
      if (!app.ok || app.value !== 'hello from chromium') fail('the page under the domain: ' + JSON.stringify(app));
      if (outcomes[otherHost].ok) fail('the page under another domain connected');
      if (!process.exitCode) console.log('OK');
    });
  } finally {
    server.close();
  }
}

main().catch((e) => {
  fail(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
