// An Autobahn|JS session against the router under test, in one serialization.
// It calls, registers, publishes and subscribes on its own, then offers procedures
// to the C++ test: prints "READY" once "com.example.node.echo" is registered and
// exits 0 when the test calls "com.example.node.finish". Any failure: "FAIL ..." and
// exit status 1.
//
// Environment: WSS_URL, REALM, SERIALIZER ("json", "msgpack" or "cbor"); the test
// CA comes through NODE_EXTRA_CA_CERTS.
'use strict';
const autobahn = require('autobahn');
const assert = require('assert').strict;

const serializers = {
  json: () => new autobahn.serializer.JSONSerializer(),
  msgpack: () => new autobahn.serializer.MsgpackSerializer(),
  cbor: () => new autobahn.serializer.CBORSerializer(),
};

function fail(why) {
  console.log('FAIL ' + (why && why.stack ? why.stack : JSON.stringify(why)));
  process.exit(1);
}

const name = process.env.SERIALIZER;
const connection = new autobahn.Connection({
  url: process.env.WSS_URL,
  realm: process.env.REALM,
  serializers: [serializers[name]()],
  max_retries: 0,
  retry_if_unreachable: false,
});

connection.onopen = async (session) => {
  try {
    // A C++ callee.
    const sum = await session.call('com.example.cpp.add', [2, 3]);
    assert.equal(sum, 5);

    // Register and call through the router.
    await session.register('com.example.node.mul', (args) => args[0] * args[1]);
    assert.equal(await session.call('com.example.node.mul', [6, 7]), 42);

    // Subscribe, and receive our own publication.
    let received;
    const got = new Promise((resolve) => { received = resolve; });
    await session.subscribe('com.example.node.topic', (args, kwargs) => received([args, kwargs]));
    await session.publish('com.example.node.topic', ['hi', 1.5], {k: [1, 2]},
                          {exclude_me: false, acknowledge: true});
    const [args, kwargs] = await got;
    assert.deepEqual(args, ['hi', 1.5]);
    assert.deepEqual(kwargs, {k: [1, 2]});

    // An event for the C++ subscriber.
    await session.publish('com.example.cpp.topic', [name, {nested: ['x', 7, true, null]}], {},
                          {acknowledge: true});

    // Procedures for the C++ caller.
    await session.register('com.example.node.echo',
                           (args, kwargs) => new autobahn.Result(args, kwargs));
    await session.register('com.example.node.finish', () => {
      setTimeout(() => {
        connection.onclose = () => process.exit(0);
        connection.close();
      }, 0);
      return 'bye';
    });
    console.log('READY');
  } catch (e) {
    fail(e);
  }
};

connection.onclose = (reason, details) => {
  fail({closed: reason, details});
  return true;
};

connection.open();
