// The peer of bench/ws-push.py: a Node.js `ws` broadcast server in the shape
// of the ws README's broadcast example. "GET /update?parameter=P&value=V"
// sends {"p":P,"v":V} (the program's push, byte for byte) to every open
// WebSocket on "/ws" and answers "OK".
//   node broadcast_server.js PORT
'use strict';
const http = require('http');
const { WebSocketServer, WebSocket } = require('ws');

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://localhost');
  if (url.pathname !== '/update') {
    response.writeHead(404).end();
    return;
  }
  const data = JSON.stringify({ p: url.searchParams.get('parameter'), v: url.searchParams.get('value') });
  for (const client of wss.clients) {
    if (client.readyState === WebSocket.OPEN) client.send(data);
  }
  response.writeHead(200, { 'Content-Type': 'text/plain' }).end('OK');
});
const wss = new WebSocketServer({ server, path: '/ws', perMessageDeflate: false });
server.listen(Number(process.argv[2]), '127.0.0.1', () => console.log('listening'));
