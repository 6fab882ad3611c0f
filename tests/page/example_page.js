// Drives the example page (PAGE_FILE) in headless Chromium as a user would, from a host under
// the web application's domain, and once from http://localhost. Where the page opens its
// "tarv:" URL, it plays the system's part: it starts the notifier (NOTIFIER) with that URL.
// Prints "RESULT {...}" and exits 0, or "FAIL ..." and exits 1.
//
// Environment: CA_FILE (the router's root), APP_DOMAIN, LABEL, NETWORK_PORT (whitelisted),
// REFUSED_PORT, CHANGE_FILE (made once the first weight shows: the scale's weight then
// changes); the notifier's folders, settings and CUPS_SERVER.
'use strict';
const fs = require('fs');
const {spawnSync} = require('child_process');
const {serve, withChromium} = require('./chromium');

const env = process.env;

async function main() {
  const server = await serve(fs.readFileSync(env.PAGE_FILE));
  const httpPort = server.address().port;
  const appHost = 'shop.' + env.APP_DOMAIN;
  const result = {httpPort};
  try {
    await withChromium(env.CA_FILE, [appHost], async (context) => {
      const tab = await context.newPage();
      await tab.goto(`http://${appHost}:${httpPort}/`);
      const text = (id) => tab.evaluate((id) => document.getElementById(id).textContent, id);
      const showing = (id, want) => tab.waitForFunction(
          ([id, want]) => document.getElementById(id).textContent === want, [id, want],
          {timeout: 30000});
      // A call of one of the page's functions that fails, as the page sees the failure.
      const failure = (name) => tab.evaluate((name) => window[name]().then(
          (value) => ({value}), (e) => ({error: e.error, message: e.args && e.args[0]})), name);
      await showing('connection', 'connected');

      result.printers = await tab.evaluate(() => listPrinters());

      const asked = tab.evaluate(() => useDefaultPrinter());
      const opened = await tab.waitForFunction(
          () => (/^opening (tarv:\S+)$/m.exec(document.getElementById('log').textContent) || [])[1],
          null,
          {timeout: 30000});
      const notifier = spawnSync(env.NOTIFIER, [await opened.jsonValue()], {encoding: 'utf8'});
      result.notifier = {status: notifier.status, stderr: notifier.stderr};
      result.defaultPrinter = await asked;

      await tab.fill('#label', env.LABEL);
      await tab.evaluate(() => printToChosen());
      await tab.fill('#address', '127.0.0.1');
      await tab.fill('#port', env.REFUSED_PORT);
      result.refused = await failure('printToNetwork');
      await tab.fill('#port', env.NETWORK_PORT);
      await tab.evaluate(() => printToNetwork());

      result.configured = await tab.evaluate(() => isConfigured());
      result.reading = await tab.evaluate(() => read());
      await tab.fill('#scale', '1');
      result.scale1 = await tab.evaluate(() => isConfigured());
      result.readScale1 = await failure('read');
      await tab.fill('#scale', '0');
      await tab.evaluate(() => follow());
      await showing('weight', '12.5');
      fs.writeFileSync(env.CHANGE_FILE, '');
      await showing('weight', '13');
      await tab.evaluate(() => unfollow());
      result.log = await text('log');

      // The same page from http://localhost: the router refuses it.
      const local = await context.newPage();
      await local.goto(`http://localhost:${httpPort}/`);
      await local.waitForFunction(
          () => document.getElementById('connection').textContent !== 'connecting', null,
          {timeout: 30000});
      result.fromLocalhost =
          await local.evaluate(() => document.getElementById('connection').textContent);
    });
  } finally {
    server.close();
  }
  console.log('RESULT ' + JSON.stringify(result));
}

main().catch((e) => {
  console.log('FAIL ' + (e && e.stack ? e.stack : String(e)));
  process.exit(1);
});
