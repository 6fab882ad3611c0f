// Joins the router anonymously with Autobahn|JS and prints the session's role.
// Environment: WSS_URL; the CA comes through NODE_EXTRA_CA_CERTS.
'use strict';
const autobahn = require('autobahn');

const connection = new autobahn.Connection({
  url: process.env.WSS_URL,
  realm: 'tarv',
  max_retries: 0,
  retry_if_unreachable: false,
});
connection.onopen = (session, details) => {
  console.log('ROLE ' + details.authrole);
  connection.close();
};
connection.onclose = (reason, details) => {
  if (reason !== 'closed') {
    console.log('FAIL ' + reason + ' ' + JSON.stringify(details));
    process.exit(1);
  }
};
connection.open();
