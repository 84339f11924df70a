// The load tool of bench/ws-push.py: opens WebSocket clients on one or more
// "/ws" URLs (spread round robin), then asks for a change every INTERVAL ms
// for SECONDS (after one second of warm-up) through an HTTP GET of TRIGGER
// followed by a sequence number,
// and times each client's receipt of that number against the moment the
// trigger was sent. Clients live on WORKERS threads so that reading the
// pushes is not what the figure measures; all clocks are CLOCK_MONOTONIC.
// With SERVER_PID, the server's CPU time (user + system) over the pushing and
// its thread count with every client connected are read from /proc.
//   node push_load.js '{"urls":[...],"trigger":"http://.../update?parameter=d/level&value=",
//     "clients":1000,"seconds":10,"interval":20,"workers":4,"pid":1234,"first":1}'
// Prints one JSON line.
'use strict';
const fs = require('fs');
const http = require('http');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const WebSocket = require('ws');

const now = () => Number(process.hrtime.bigint()); // ns

if (!isMainThread) {
  // A worker: its share of the clients, opened a few at a time so that the
  // server's bound on connections still in the handshake is not hit.
  const { urls, indices, parallel } = workerData;
  const seqs = [];
  const times = [];
  let connected = 0;
  let failed = 0;
  let dropped = 0;
  let running = true;
  const errors = {};
  const sockets = [];
  let next = 0;
  const openOne = () => {
    if (next >= indices.length) return;
    const index = indices[next++];
    const ws = new WebSocket(urls[index % urls.length], { perMessageDeflate: false });
    let open = false;
    ws.on('open', () => {
      open = true;
      sockets.push(ws);
      if (++connected + failed === indices.length) parentPort.postMessage({ kind: 'connected', connected, failed });
      openOne();
    });
    ws.on('message', (data) => {
      const t = now();
      const text = data.toString();
      const at = text.indexOf('"v":"');
      if (at < 0) return;
      seqs.push(parseInt(text.slice(at + 5), 10));
      times.push(t);
    });
    ws.on('error', (error) => {
      errors[error.message] = (errors[error.message] || 0) + 1;
    });
    ws.on('close', () => {
      if (open) {
        if (running) dropped++;
        return;
      }
      if (++failed + connected === indices.length) parentPort.postMessage({ kind: 'connected', connected, failed });
      openOne();
    });
  };
  for (let i = 0; i < parallel; i++) openOne();
  if (indices.length === 0) parentPort.postMessage({ kind: 'connected', connected, failed });
  parentPort.on('message', (message) => {
    if (message.kind === 'count') {
      parentPort.postMessage({ kind: 'count', received: seqs.length });
    } else if (message.kind === 'finish') {
      running = false;
      parentPort.postMessage({ kind: 'result', seqs: Float64Array.from(seqs), times: Float64Array.from(times), dropped, errors });
      for (const ws of sockets) ws.terminate();
    }
  });
  return;
}

const options = JSON.parse(process.argv[2]);
const clients = options.clients ?? 1000;
const workers = Math.max(1, Math.min(options.workers ?? 4, clients));
const interval = options.interval ?? 20;
const seconds = options.seconds ?? 10;
const first = options.first ?? 1;
const pid = options.pid;
const ticks = 100; // CLK_TCK on Linux

function cpuMs() {
  if (!pid) return 0;
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 1000 / ticks; // utime, stime
}
const threadCount = () => (pid ? fs.readdirSync(`/proc/${pid}/task`).length : 0);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function ask(worker, kind) {
  return new Promise((resolve) => {
    const handler = (message) => {
      if (message.kind !== kind && !(kind === 'finish' && message.kind === 'result')) return;
      worker.off('message', handler);
      resolve(message);
    };
    worker.on('message', handler);
    if (kind !== 'connected') worker.postMessage({ kind });
  });
}

async function main() {
  const pool = [];
  for (let w = 0; w < workers; w++) {
    const indices = [];
    for (let i = w; i < clients; i += workers) indices.push(i);
    pool.push(new Worker(__filename, { workerData: { urls: options.urls, indices, parallel: options.parallel ?? 8 } }));
  }
  const openings = await Promise.all(pool.map((worker) => ask(worker, 'connected')));
  const connected = openings.reduce((sum, o) => sum + o.connected, 0);
  const errors = {};
  await sleep(500);
  const threads = threadCount();

  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const sent = new Map();
  let triggerErrors = 0;
  const trigger = (seq) => {
    http.get(options.trigger + seq, { agent }, (response) => {
      if (response.statusCode !== 200) triggerErrors++;
      response.resume();
    }).on('error', () => triggerErrors++);
  };
  const received = async () =>
    (await Promise.all(pool.map((worker) => ask(worker, 'count')))).reduce((sum, c) => sum + c.received, 0);
  // Waits until `expected` receipts in all, or 5 s without a new one.
  const settle = async (expected) => {
    let last = -1;
    let quietSince = now();
    for (;;) {
      await sleep(50);
      const count = await received();
      if (count >= expected) return;
      if (count !== last) {
        last = count;
        quietSince = now();
      } else if (now() - quietSince > 5e9) return;
    }
  };
  // Warm-up for one second, not measured: both servers start cold (a
  // JIT, first allocations) and the first pushes would say little.
  const warm = Math.max(1, Math.round(1000 / interval));
  for (let k = 0; k < warm; k++) {
    trigger(first + k);
    await sleep(interval);
  }
  await settle(connected * warm);
  const count = Math.round(seconds * 1000 / interval);
  const cpuBefore = cpuMs();
  const start = now();
  for (let k = 0; k < count; k++) {
    const due = start + k * interval * 1e6;
    const wait = (due - now()) / 1e6;
    if (wait > 0) await sleep(wait);
    const seq = first + warm + k;
    sent.set(seq, now());
    trigger(seq);
  }
  const expected = connected * count;
  await settle(connected * (warm + count));
  const cpuAfter = cpuMs();
  const elapsedS = (now() - start) / 1e9;
  const results = await Promise.all(pool.map((worker) => ask(worker, 'finish')));
  const delays = [];
  let dropped = 0;
  for (const r of results) {
    dropped += r.dropped;
    for (const [k, v] of Object.entries(r.errors)) errors[k] = (errors[k] || 0) + v;
    for (let i = 0; i < r.seqs.length; i++) {
      const s = sent.get(r.seqs[i]);
      if (s !== undefined) delays.push((r.times[i] - s) / 1e6);
    }
  }
  delays.sort((a, b) => a - b);
  const pick = (q) => (delays.length ? delays[Math.min(delays.length - 1, Math.floor(q * delays.length))] : null);
  const cpu = cpuAfter - cpuBefore;
  console.log(JSON.stringify({
    clients, connected, refused: clients - connected, dropped, warmup: warm, pushes: count, expected, received: delays.length,
    p50_ms: pick(0.5), p99_ms: pick(0.99), max_ms: delays.length ? delays[delays.length - 1] : null,
    cpu_ms: cpu, cpu_ms_per_push: cpu / count, elapsed_s: Math.round(elapsedS * 100) / 100, threads,
    trigger_errors: triggerErrors, errors,
  }));
  agent.destroy();
  for (const worker of pool) worker.terminate();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
