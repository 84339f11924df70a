'use strict';
// Cross-checks our Ember+ codec against node-emberplus.
//   node ember-crosscheck.js decode <file>         decodes an S101 byte stream, prints JSON events
//   node ember-crosscheck.js encode <case> <file>  writes node-emberplus's bytes for a case
const fs = require('fs');
const { EmberLib } = require('node-emberplus');
const { S101Codec } = require('node-emberplus/lib/socket/s101.codec');
const { ExtendedWriter } = require('node-emberplus/lib/ber');
const { MatrixConnection } = require('node-emberplus/lib/common/matrix/matrix-connection');

function plain(v) {
  if (Buffer.isBuffer(v)) {
    return { octets: v.toString('hex').toUpperCase() };
  }
  if (typeof v === 'number' && !Number.isFinite(v)) {
    return String(v);
  }
  return v;
}

function kindOf(e) {
  if (e.isMatrix && e.isMatrix()) return 'matrix';
  if (e.isParameter && e.isParameter()) return 'parameter';
  if (e.isNode && e.isNode()) return 'node';
  return 'other';
}

function flatten(node, parentPath, out) {
  if (node.elements == null) {
    return;
  }
  for (const child of node.elements.values()) {
    if (child.isCommand && child.isCommand()) {
      out.push({ kind: 'command', path: parentPath, number: child.number, fieldFlags: child.fieldFlags });
      continue;
    }
    const path = child.getPath();
    const e = { kind: kindOf(child), path };
    if (child.contents != null) {
      for (const [k, v] of Object.entries(child.contents)) {
        if (v !== undefined && v !== null && k[0] !== '_') {
          e[k] = plain(v);
        }
      }
    }
    if (child.connections != null) {
      e.connections = Object.values(child.connections).map(c => ({
        target: c.target,
        sources: c.sources || [],
        operation: c.operation,
        disposition: c.disposition
      }));
    }
    out.push(e);
    flatten(child, path, out);
  }
}

function decode(file) {
  const codec = new S101Codec();
  const events = [];
  codec.on('keepAliveReq', () => events.push({ kind: 'keepAliveReq' }));
  codec.on('keepAliveResp', () => events.push({ kind: 'keepAliveResp' }));
  codec.on('emberPacket', packet => {
    const root = EmberLib.decodeBuffer(packet);
    const elements = [];
    flatten(root, '', elements);
    events.push({ kind: 'ember', elements });
  });
  codec.dataIn(fs.readFileSync(file));
  process.stdout.write(JSON.stringify(events));
}

function frames(treeNode) {
  const writer = new ExtendedWriter();
  treeNode.encode(writer);
  return Buffer.concat(new S101Codec().encodeBER(writer.buffer));
}

function parameter(number, identifier, type, value) {
  const p = new EmberLib.Parameter(number, type, value);
  p.identifier = identifier;
  return p;
}

const cases = {
  keepalive: () => {
    const codec = new S101Codec();
    return Buffer.concat([codec.keepAliveRequest(), codec.keepAliveResponse()]);
  },
  'getdir-root': () => frames(new EmberLib.TreeNode().getDirectory()),
  'getdir-node': () => frames(new EmberLib.QualifiedNode('1.2').getDirectory()),
  tree: () => {
    const T = EmberLib.ParameterType;
    const root = new EmberLib.TreeNode();
    const mixer = new EmberLib.Node(1, 'Mixer');
    mixer.description = 'Main mixer';
    mixer.isOnline = true;
    root.addChild(mixer);
    const channel = new EmberLib.Node(2, 'Channel 1');
    mixer.addChild(channel);
    const gain = parameter(0, 'gain', T.integer, -1500);
    gain.minimum = -9000;
    gain.maximum = 1200;
    gain.factor = 100;
    gain.access = EmberLib.ParameterAccess.readWrite;
    gain.format = '%.2f dB';
    channel.addChild(gain);
    channel.addChild(parameter(1, 'level', T.real, 1.5));
    channel.addChild(parameter(2, 'name', T.string, 'Grüße'));
    channel.addChild(parameter(3, 'mute', T.boolean, true));
    // node-emberplus cannot encode a trigger parameter (it looks up a BER tag for
    // the type even without a value), so number 4 stays free here.
    const mode = parameter(5, 'mode', T.enum, 2);
    mode.enumeration = 'off\non\nauto';
    channel.addChild(mode);
    channel.addChild(parameter(6, 'blob', T.octets, Buffer.from([0x00, 0xfe, 0xff])));
    return frames(root);
  },
  'value-write': () => {
    const p = new EmberLib.QualifiedParameter('1.2.3');
    return frames(p.setValue(42));
  },
  matrix: () => {
    const root = new EmberLib.TreeNode();
    const node = new EmberLib.Node(1, 'Router');
    root.addChild(node);
    const matrix = new EmberLib.MatrixNode(3, 'Video');
    matrix.targetCount = 4;
    matrix.sourceCount = 8;
    const c0 = new MatrixConnection(0);
    c0.sources = [5];
    const c2 = new MatrixConnection(2);
    c2.sources = [1, 7];
    matrix.connections = { 0: c0, 2: c2 };
    node.addChild(matrix);
    return frames(root);
  }
};

const [mode, a, b] = process.argv.slice(2);
if (mode === 'decode') {
  decode(a);
} else if (mode === 'encode' && cases[a]) {
  fs.writeFileSync(b, cases[a]());
} else {
  process.stderr.write('usage: ember-crosscheck.js decode <file> | encode <case> <file>\n');
  process.exit(2);
}
