// A page with Autobahn|JS: asks the scale plugin about its scales, then subscribes
// to scale 0's weight topic and prints each event, until the file LEAVE_FILE
// appears; then it unsubscribes and leaves. Lines: "CALL <procedure> <args> RESULT
// <args>" or "... ERROR <uri> <args>", "SUBSCRIBED", "EVENT <reading>",
// "UNSUBSCRIBED"; any failure "FAIL ..." and exit status 1.
// Environment: WSS_URL, LEAVE_FILE; the CA comes through NODE_EXTRA_CA_CERTS.
'use strict';
const autobahn = require('autobahn');
const fs = require('fs');

const topic = 'com.tarv.morvath.value_changed_0';
const out = (...parts) => console.log(parts.join(' '));

function fail(why) {
  out('FAIL', why && why.stack ? why.stack : JSON.stringify(why));
  process.exit(1);
}

async function call(session, procedure, args) {
  const head = `CALL ${procedure} ${JSON.stringify(args)}`;
  try {
    const result = await session.call(procedure, args);
    out(head, 'RESULT', JSON.stringify(result));
  } catch (e) {
    out(head, 'ERROR', e.error, JSON.stringify(e.args));
  }
}

const connection = new autobahn.Connection({
  url: process.env.WSS_URL,
  realm: 'tarv',
  max_retries: 0,
  retry_if_unreachable: false,
});

connection.onopen = async (session) => {
  try {
    await call(session, 'com.tarv.morvath.is_configured', []);
    await call(session, 'com.tarv.morvath.is_configured', [2]);
    await call(session, 'com.tarv.morvath.is_configured', [-1]);
    await call(session, 'com.tarv.morvath.read', [1.9]);
    await call(session, 'com.tarv.morvath.read', [2]);
    await call(session, 'com.tarv.morvath.read', ['1']);
    const sub = await session.subscribe(topic, (args) => out('EVENT', JSON.stringify(args[0])));
    out('SUBSCRIBED');
    while (!fs.existsSync(process.env.LEAVE_FILE)) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await session.unsubscribe(sub);
    out('UNSUBSCRIBED');
    connection.onclose = () => process.exit(0);
    connection.close();
  } catch (e) {
    fail(e);
  }
};

connection.onclose = (reason, details) => {
  fail({closed: reason, details});
  return true;
};

connection.open();
