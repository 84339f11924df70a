// The peer of bench/tcp-threads.py's WebSocket mode: a Node.js `ws` server
// that accepts WebSocket clients on any path and keeps them; "GET /count"
// answers how many are open.
//   node hold_server.js PORT
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');

const server = http.createServer((request, response) => {
  if (request.url !== '/count') {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'Content-Type': 'text/plain' }).end(String(wss.clients.size));
});
const wss = new WebSocketServer({ server, perMessageDeflate: false });
server.listen({ port: Number(process.argv[2]), host: '127.0.0.1', backlog: 4096 }, () => console.log('listening'));
