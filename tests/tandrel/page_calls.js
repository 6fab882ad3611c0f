// A page's calls with Autobahn|JS under Node: joins the realm anonymously and makes the calls
// of a plan one after the other, printing one JSON line per call:
//   {"ok": true, "args": [...]}  or  {"ok": false, "error": URI, "args": [...]}
// then "DONE". A value {"$bytes": [n, ...]} in the plan is sent as a byte string (with
// SERIALIZER=msgpack: Autobahn's JSON has no byte strings; JSON otherwise), and the
// text "$url" as the last request URL that get_user_default_printer answered.
//
// Environment: WSS_URL, PLAN_FILE (a file holding a JSON list of {"procedure", "args", "kwargs"}); the router's
// root certificate comes through NODE_EXTRA_CA_CERTS.
'use strict';
const autobahn = require('autobahn');
const fs = require('fs');

let lastURL = null;

function revive(v) {
  if (v === '$url') return lastURL;
  if (Array.isArray(v)) return v.map(revive);
  if (v && typeof v === 'object') {
    if (Array.isArray(v.$bytes)) return Buffer.from(v.$bytes);
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = revive(x);
    return out;
  }
  return v;
}

// Autobahn|JS answers a single argument as itself and no argument as null (so a single
// null reads as none here).
function argsOf(r) {
  if (r instanceof autobahn.Result) return r.args || [];
  return r === null || r === undefined ? [] : [r];
}

const plan = JSON.parse(fs.readFileSync(process.env.PLAN_FILE, 'utf8'));
const connection = new autobahn.Connection({
  url: process.env.WSS_URL,
  serializers: process.env.SERIALIZER === 'msgpack' ?
      [new autobahn.serializer.MsgpackSerializer()] : [new autobahn.serializer.JSONSerializer()],
  realm: 'tarv',
  max_retries: 0,
  retry_if_unreachable: false,
});
connection.onopen = async (session) => {
  for (const step of plan) {
    try {
      const r = await session.call(step.procedure, revive(step.args || []), step.kwargs || {});
      if (step.procedure === 'com.tarv.tandrel.get_user_default_printer') lastURL = r;
      console.log(JSON.stringify({ok: true, args: argsOf(r)}));
    } catch (e) {
      console.log(JSON.stringify({ok: false, error: e.error, args: e.args || []}));
    }
  }
  console.log('DONE');
  connection.close();
};
connection.onclose = (reason, details) => {
  if (reason !== 'closed') {
    console.log('FAIL ' + reason + ' ' + JSON.stringify(details));
    process.exit(1);
  }
};
connection.open();
