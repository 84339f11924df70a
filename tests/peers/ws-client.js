// A WebSocket client for the REST API server tests.
// Usage: node ws-client.js URL COUNT [TEXT_TO_SEND] [AUTHORIZATION]
// Prints "OPEN", then "MSG <text>" per received message; after COUNT messages
// it closes and prints "CLOSED".
'use strict';
const WebSocket = require('ws');

const [url, count, text, authorization] = process.argv.slice(2);
const headers = authorization ? { Authorization: authorization } : {};
const ws = new WebSocket(url, { headers });
let received = 0;
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 20000);

ws.on('open', () => {
  console.log('OPEN');
  if (text) ws.send(text);
  if (Number(count) === 0) ws.close();
});
ws.on('message', (data) => {
  console.log('MSG ' + data.toString());
  if (++received >= Number(count)) ws.close();
});
ws.on('close', (code) => {
  console.log('CLOSED ' + code);
  clearTimeout(timer);
  process.exit(0);
});
ws.on('error', (error) => {
  console.log('ERROR ' + error.message);
  process.exit(1);
});
