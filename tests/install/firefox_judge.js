// Judges whether a real Firefox (Debian's firefox-esr, headless) trusts the router: it opens a
// page of the web application's domain that connects to wss://localhost:31237, and the page
// reports back whether the connection opened. Prints "TRUSTED" or "REFUSED" (or "FAIL why").
//
// Environment: PROFILE (the Firefox profile folder, kept across runs), APP_HOST (a name under
// the router's web domain; Firefox resolves it to the loopback address).
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const {spawn} = require('child_process');

const env = process.env;
const page = `<!doctype html><meta charset="utf-8"><script>
  const report = (r) => fetch('/result?' + r);
  const ws = new WebSocket('wss://localhost:31237/', ['wamp.2.json']);
  ws.onopen = () => report('trusted');
  ws.onerror = () => report('refused');
</script>`;

fs.mkdirSync(env.PROFILE, {recursive: true});
fs.writeFileSync(path.join(env.PROFILE, 'user.js'), [
  `user_pref("network.dns.localDomains", "${env.APP_HOST}");`,
  'user_pref("browser.shell.checkDefaultBrowser", false);',
  'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
  'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
  'user_pref("app.update.auto", false);',
].join('\n') + '\n');

let firefox;
let timer;
const server = http.createServer((req, res) => {
  if (req.url.startsWith('/result?')) {
    res.end('');
    finish(req.url.endsWith('trusted') ? 'TRUSTED' : 'REFUSED');
    return;
  }
  res.setHeader('Content-Type', 'text/html');
  res.end(page);
});

function finish(line) {
  console.log(line);
  clearTimeout(timer);
  server.close();
  if (firefox) firefox.kill('SIGTERM');
}

server.listen(0, '::', () => {
  const url = `http://${env.APP_HOST}:${server.address().port}/`;
  firefox = spawn('firefox-esr', ['--headless', '--no-remote', '--profile', env.PROFILE, url],
                  {stdio: ['ignore', 'ignore', 'inherit']});
  firefox.on('exit', () => { firefox = null; });
  timer = setTimeout(() => finish('FAIL no answer from the page'), 90000);
});
