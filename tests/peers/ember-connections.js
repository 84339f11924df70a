'use strict';
// node-emberplus as the far end of our Ember+ connection types.
//   node ember-connections.js walk <port> <path> <value>
//       EmberClient against our provider: GetDirectory level by level, prints
//       the tree, writes <value> to <path> and waits for it to come back.
//   node ember-connections.js idle <port> <seconds>
//       EmberClient that lists the tree, then stays silent and prints the
//       changes it receives, then whether it is still connected.
//   node ember-connections.js serve <port> [bigString]
//       EmberServer with the fixture tree for our consumer; prints events.
// Every output line is one JSON object.
const { EmberClient, EmberServer, EmberServerEvent, EmberLib } = require('node-emberplus');
const { MatrixConnection } = require('node-emberplus/lib/common/matrix/matrix-connection');

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

async function waitFor(check, ms) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) {
      throw new Error('condition not met in time');
    }
    await new Promise(r => setTimeout(r, 10));
  }
}

// Asks every node for its children, one GetDirectory per node.
async function walk(c, node, list) {
  await c.getDirectoryAsync(node);
  for (const child of node.getChildren() || []) {
    if (!child.contents) {
      continue;  // an empty node answers with its bare path
    }
    const e = { path: child.getPath(), identifier: child.contents.identifier };
    if (child.isParameter()) {
      e.value = child.contents.value;
      e.access = child.contents.access;
      e.description = child.contents.description;
      list.push(e);
    } else if (child.isNode()) {
      list.push(e);
      await walk(c, child, list);
    }
  }
  return list;
}

function byIdentifierPath(root, path) {
  let node = root;
  for (const id of path.split('/')) {
    node = (node.getChildren() || []).find(ch => ch.contents.identifier === id);
    if (!node) {
      return null;
    }
  }
  return node;
}

async function walkMode(port, path, value) {
  const c = new EmberClient({ host: '127.0.0.1', port, timeoutValue: 20000 });
  await c.connectAsync();
  const tree = await walk(c, c.root, []);
  out({ tree });
  if (path) {
    const p = byIdentifierPath(c.root, path);
    const wanted = JSON.parse(value);
    await c.setValueAsync(p, wanted);
    await waitFor(() => p.contents.value === wanted, 10000);
    out({ echoed: p.contents.value });
  }
  if (process.env.EMBER_READONLY_PATH) {
    const r = byIdentifierPath(c.root, process.env.EMBER_READONLY_PATH);
    // No answer comes for a refused write: give it a moment, then go.
    c.setValueAsync(r, !r.contents.value).catch(() => {});
    await new Promise(res => setTimeout(res, 1000));
    out({ readOnlyWritten: true });
  }
  await c.disconnectAsync();
}

async function idleMode(port, seconds) {
  const c = new EmberClient({ host: '127.0.0.1', port, timeoutValue: 20000 });
  let disconnected = false;
  c.on('disconnected', () => { disconnected = true; });
  await c.connectAsync();
  await walk(c, c.root, []);
  out({ listed: true });
  await new Promise(r => setTimeout(r, seconds * 1000));
  out({ connected: !disconnected });
  await c.disconnectAsync();
}

function fixtureTree(bigString) {
  const many = [];
  for (let i = 0; i < 5000; i++) {
    many.push({ identifier: `p${i}`, value: i, type: 'integer', access: 'readWrite' });
  }
  let deep = { identifier: 'leaf', value: 'bottom', access: 'read' };
  for (let level = 5; level >= 1; level--) {
    deep = { identifier: `level${level}`, children: [deep] };
  }
  return EmberServer.createTreeFromJSON([
    {
      identifier: 'Studio',
      children: [
        { identifier: 'gain', value: 1500, type: 'integer', factor: 100, access: 'readWrite', description: 'Gain' },
        { identifier: 'level', value: 0.5, type: 'real', access: 'readWrite' },
        { identifier: 'name', value: bigString || 'Grüße', type: 'string', access: 'readWrite' },
        { identifier: 'mute', value: false, type: 'boolean', access: 'readWrite' },
        { identifier: 'mode', value: 2, type: 'enum', enumeration: 'off\nlow\nhigh', access: 'readWrite' },
        { identifier: 'blob', value: Buffer.from([1, 2, 0xab]), type: 'octets', access: 'read' },
        { identifier: 'meter', value: 7, type: 'integer', access: 'read' },
        deep
      ]
    },
    { identifier: 'Many', children: many }
  ]);
}

async function serveMode(port, bigLength) {
  const bigString = bigLength ? 'x'.repeat(Number(bigLength)) : null;
  const root = fixtureTree(bigString);
  const studio = root.getElementByNumber(0);
  const matrix = new EmberLib.MatrixNode(studio.getChildren().length, 'router');
  matrix.targetCount = 8;
  matrix.sourceCount = 8;
  matrix.connections = {};
  for (let t = 0; t < matrix.targetCount; t++) {
    matrix.connections[t] = new MatrixConnection(t);
    matrix.connections[t].sources = t === 1 ? [3] : [];
  }
  studio.addChild(matrix);
  const s = new EmberServer({ host: '127.0.0.1', port, tree: root });
  s.on(EmberServerEvent.VALUE_CHANGE, p => {
    const v = p.contents.value;
    out({ valueChange: p.getPath(), value: typeof v === 'string' && v.length > 100 ? { length: v.length } : v });
  });
  s.on(EmberServerEvent.MATRIX_CONNECT, i => out({ matrixConnect: i.target, sources: i.sources }));
  s.on(EmberServerEvent.ERROR, e => out({ error: String(e) }));
  s.on(EmberServerEvent.CLIENT_ERROR, e => out({ clientError: String(e.error) }));
  s.on(EmberServerEvent.CONNECTION, c => out({ connection: String(c) }));
  s.on(EmberServerEvent.DISCONNECT, c => out({ disconnect: String(c) }));
  process.on('SIGTERM', () => process.exit(0));
  await s.listen();
  out({ listening: port });
}

const [mode, port, a, b] = process.argv.slice(2);
const runs = {
  walk: () => walkMode(Number(port), a, b),
  idle: () => idleMode(Number(port), Number(a)),
  serve: () => serveMode(Number(port), a),
};
if (!runs[mode]) {
  process.stderr.write('usage: ember-connections.js walk|idle|serve <port> ...\n');
  process.exit(2);
}
runs[mode]().then(() => {
  if (mode !== 'serve') {
    process.exit(0);
  }
}).catch(e => {
  out({ failed: String(e && e.stack ? e.stack : e) });
  process.exit(1);
});
