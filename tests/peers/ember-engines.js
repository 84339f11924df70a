'use strict';
// node-emberplus as the far end of our Ember+ engines.
//   node ember-engines.js client <port>   EmberClient against our provider; prints JSON lines
//   node ember-engines.js server <port>   EmberServer for our consumer; prints JSON lines per event
const { EmberClient, EmberServer, EmberServerEvent, EmberLib } = require('node-emberplus');
const { MatrixConnection } = require('node-emberplus/lib/common/matrix/matrix-connection');

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function flatten(node, list) {
  for (const child of node.getChildren() || []) {
    const e = { path: child.getPath(), identifier: child.contents ? child.contents.identifier : undefined };
    if (child.isParameter && child.isParameter()) {
      e.value = child.contents.value;
    }
    list.push(e);
    flatten(child, list);
  }
  return list;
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

async function client(port) {
  const c = new EmberClient({ host: '127.0.0.1', port, timeoutValue: 5000 });
  await c.connectAsync();
  await c.getDirectoryAsync();
  await c.expandAsync();
  out({ tree: flatten(c.root, []) });
  const gain = await c.getElementByPathAsync('Studio/Gain');
  await c.setValueAsync(gain, 42);
  await waitFor(() => gain.contents.value === 42, 5000);
  out({ gain: gain.contents.value });
  const meter = await c.getElementByPathAsync('Studio/Meter');
  await waitFor(() => meter.contents.value === 43, 5000);
  out({ meter: meter.contents.value });
  await c.disconnectAsync();
}

async function server(port) {
  const root = EmberServer.createTreeFromJSON([
    {
      identifier: 'Studio',
      children: [
        { identifier: 'gain', value: -10, type: 'integer', access: 'readWrite' },
        { identifier: 'name', value: 'Grüße', access: 'readWrite' }
      ]
    }
  ]);
  const studio = root.getElementByNumber(0);
  const matrix = new EmberLib.MatrixNode(2, 'router');
  matrix.targetCount = 4;
  matrix.sourceCount = 8;
  // node-emberplus expects a connection entry for every target.
  matrix.connections = {};
  for (let t = 0; t < matrix.targetCount; t++) {
    matrix.connections[t] = new MatrixConnection(t);
    matrix.connections[t].sources = t === 0 ? [5] : [];
  }
  studio.addChild(matrix);
  const s = new EmberServer({ host: '127.0.0.1', port, tree: root });
  s.on(EmberServerEvent.VALUE_CHANGE, p => out({ valueChange: p.getPath(), value: p.contents.value }));
  s.on(EmberServerEvent.MATRIX_CONNECT, i => out({ matrixConnect: i.target, sources: i.sources }));
  s.on(EmberServerEvent.ERROR, e => out({ error: String(e) }));
  s.on(EmberServerEvent.CLIENT_ERROR, e => out({ clientError: String(e.error) }));
  process.on('SIGTERM', () => process.exit(0));
  await s.listen();
  out({ listening: port });
}

const [mode, port] = process.argv.slice(2);
const run = mode === 'client' ? client : mode === 'server' ? server : null;
if (!run) {
  process.stderr.write('usage: ember-engines.js client|server <port>\n');
  process.exit(2);
}
run(Number(port)).then(() => {
  if (mode === 'client') {
    process.exit(0);
  }
}).catch(e => {
  out({ failed: String(e && e.stack ? e.stack : e) });
  process.exit(1);
});
