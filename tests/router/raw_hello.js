// Sends one text frame as a WAMP JSON peer would and prints how the router closed the
// connection: "CLOSE <code> <reason>". Environment: WSS_URL, CA_FILE, MESSAGE.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const ws =
    new WebSocket(process.env.WSS_URL, ['wamp.2.json'], {ca: fs.readFileSync(process.env.CA_FILE)});
ws.on('open', () => ws.send(process.env.MESSAGE));
ws.on('message', (data) => console.log('MESSAGE ' + data));
ws.on('close', (code, reason) => {
  console.log('CLOSE ' + code + ' ' + reason);
  process.exit(0);
});
ws.on('error', (e) => {
  console.log('ERROR ' + e.message);
  process.exit(1);
});
