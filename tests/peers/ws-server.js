// A scripted WebSocket server for the WebSocket client tests, driven over a
// TCP control link that the test listens on.
// Usage: node ws-server.js CONTROL_PORT [CERT_FILE KEY_FILE]
// With a certificate and key it serves "wss", otherwise "ws", on a free port
// of 127.0.0.1. Reports on the control link, one line each:
//   PORT <port>         once listening
//   OPEN <path>         a client connected (request path; over TLS followed by
//                       " sni=<name>" when the client sent a server name)
//   RECV <text>         a text message from the client
//   CLOSED <code>       the client's connection ended (code as ws reports it)
// Commands from the control link, one line each, to the newest client:
//   SEND <text>                 one text message
//   FRAGMENTS <JSON array>      one text message in these fragments
//   BINARY <text>               one binary message
//   FLOOD <count> <size>        <count> text messages "<n> xxx...", n from 0,
//                               each with <size> x's
//   BUFFERED                    reports "BUFFERED <bytes>": what waits to be
//                               written to the newest client
//   BROADCAST <text>            one text message to every client
//   CLOSE <code>                a closing handshake with this code
//   TERMINATE                   the TCP connection dropped without closing
//   PAUSE                       stops reading the newest client's socket
//                               (sending goes on)
//   ONOPEN CLOSE <code>         from now on every new client is closed at once
//   ONOPEN KEEP                 back to keeping new clients
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const WebSocket = require('ws');

const [controlPort, certFile, keyFile] = process.argv.slice(2);
const control = net.connect(Number(controlPort), '127.0.0.1');
const report = (line) => control.write(line + '\n');

const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
const wss = new WebSocket.Server({ server });
let newest = null;
let closeOnOpen = null;

wss.on('connection', (ws, request) => {
  newest = ws;
  const sni = request.socket.servername;
  report('OPEN ' + request.url + (sni ? ' sni=' + sni : ''));
  ws.on('message', (data, isBinary) => report((isBinary ? 'RECVBIN ' : 'RECV ') + data.toString()));
  ws.on('close', (code) => report('CLOSED ' + code));
  if (closeOnOpen !== null) ws.close(closeOnOpen);
});

let pending = '';
control.on('data', (chunk) => {
  pending += chunk.toString();
  let at;
  while ((at = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, at);
    pending = pending.slice(at + 1);
    const space = line.indexOf(' ');
    const command = space < 0 ? line : line.slice(0, space);
    const argument = space < 0 ? '' : line.slice(space + 1);
    if (command === 'ONOPEN') {
      closeOnOpen = argument === 'KEEP' ? null : Number(argument.split(' ')[1]);
    } else if (command === 'SEND') {
      newest.send(argument);
    } else if (command === 'BINARY') {
      newest.send(Buffer.from(argument), { binary: true });
    } else if (command === 'FLOOD') {
      const [count, size] = argument.split(' ').map(Number);
      const padding = 'x'.repeat(size);
      for (let i = 0; i < count; ++i) newest.send(i + ' ' + padding);
    } else if (command === 'BUFFERED') {
      report('BUFFERED ' + newest.bufferedAmount);
    } else if (command === 'BROADCAST') {
      wss.clients.forEach((client) => client.send(argument));
    } else if (command === 'FRAGMENTS') {
      const parts = JSON.parse(argument);
      parts.forEach((part, i) => newest.send(part, { fin: i === parts.length - 1 }));
    } else if (command === 'CLOSE') {
      newest.close(Number(argument));
    } else if (command === 'TERMINATE') {
      newest.terminate();
    } else if (command === 'PAUSE') {
      newest._socket.pause();
    }
  }
});
control.on('close', () => process.exit(0));
control.on('error', () => process.exit(1));

server.listen(0, '127.0.0.1', () => report('PORT ' + server.address().port));
