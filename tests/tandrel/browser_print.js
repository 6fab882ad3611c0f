// Headless Chromium opens a page under the web application's domain that lists the printers
// through the label plugin and prints a label. Prints the page's outcome as one JSON line
// ("RESULT {...}") and exits 0, or "FAIL ..." and exits 1.
//
// Environment: WSS_PORT, CA_FILE (the router's root), APP_DOMAIN, QUEUE, LABEL, TITLE.
'use strict';
const fs = require('fs');
const path = require('path');
const {serve, withChromium} = require('./chromium');

const env = process.env;
const page = fs.readFileSync(path.join(__dirname, 'print_page.html'));

async function main() {
  const server = await serve(page);
  const appHost = 'shop.' + env.APP_DOMAIN;
  try {
    await withChromium(env.CA_FILE, [appHost], async (context) => {
      const query = new URLSearchParams({port: env.WSS_PORT, queue: env.QUEUE, label: env.LABEL,
                                         title: env.TITLE});
      const tab = await context.newPage();
      await tab.goto(`http://${appHost}:${server.address().port}/?${query}`);
      await tab.waitForFunction(() => window.testResult !== undefined, null, {timeout: 0});
      const result = await tab.evaluate(() => window.testResult);
      console.log('RESULT ' + JSON.stringify(result));
      if (!result.ok) process.exitCode = 1;
    });
  } finally {
    server.close();
  }
}

main().catch((e) => {
  console.log('FAIL ' + (e && e.stack ? e.stack : String(e)));
  process.exit(1);
});
