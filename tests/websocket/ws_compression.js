// Per-message deflate with the `ws` package: offers compression, checks that the
// router agreed, and joins with a compressed HELLO. Prints "OK" and exits 0.
//
// Environment: WSS_URL, REALM; the test CA comes through NODE_EXTRA_CA_CERTS.
'use strict';
const WebSocket = require('ws');

const ws = new WebSocket(process.env.WSS_URL, ['wamp.2.json'], {
  perMessageDeflate: {threshold: 0},  // compress every message, however small
});
const guard = (what, ok) => {
  if (!ok) {
    console.log('FAIL ' + what);
    process.exit(1);
  }
};
ws.on('open', () => {
  guard('subprotocol ' + ws.protocol, ws.protocol === 'wamp.2.json');
  guard('extensions "' + ws.extensions + '"', ws.extensions.includes('permessage-deflate'));
  ws.send(JSON.stringify([1, process.env.REALM, {roles: {caller: {}}}]), {compress: true});
});
ws.on('message', (data, isBinary) => {
  guard('a text frame', !isBinary);
  const msg = JSON.parse(data.toString());
  guard('WELCOME, got ' + data, msg[0] === 2);
  console.log('OK');
  ws.close(1000);
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => guard(String(e), false));
