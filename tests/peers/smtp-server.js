// An SMTP server for the e-mail connection tests, on 127.0.0.1.
// Usage: node smtp-server.js OPTIONS_JSON
//   {"mode": "plain" | "starttls" | "tls" | "silent" | "dribble",
//    "key": FILE, "cert": FILE,            (starttls, tls)
//    "hideStartTls": bool,
//    "authMethods": ["PLAIN", ...], "user": U, "password": P,  (auth required when user is set)
//    "rejectRcpt": TEXT,                    (recipients containing TEXT are refused)
//    "noAuth": bool}                        (no AUTH in the EHLO reply)
// Prints "PORT <n>" once listening, "CONNECT" per connection, "QUIT" per QUIT
// command the client says, and per
// delivered mail "MAIL <json>" with the envelope, the session (secure, and the
// authentication as "METHOD:user") and the parsed message (subject, text, every header).
'use strict';
const fs = require('fs');
const net = require('net');
const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');

const options = JSON.parse(process.argv[2] || '{}');
const print = (line) => process.stdout.write(line + '\n');

if (options.mode === 'dribble') {
  // Greets and greets, one continuation line every 100 ms, and never ends the reply.
  const server = net.createServer((socket) => {
    print('CONNECT');
    const timer = setInterval(() => socket.write('220-still greeting\r\n'), 100);
    socket.on('close', () => clearInterval(timer));
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => print('PORT ' + server.address().port));
} else if (options.mode === 'silent') {
  // Accepts connections and never says a word.
  const sockets = [];
  const server = net.createServer((socket) => { sockets.push(socket); print('CONNECT'); socket.on('error', () => {}); });
  server.listen(0, '127.0.0.1', () => print('PORT ' + server.address().port));
} else {
  const tls = options.mode === 'tls' || options.mode === 'starttls';
  // The server's own command log tells each QUIT; nothing else is logged.
  const quitReporter = { debug(data) { if (data && data.tnx === 'command' && data.command === 'QUIT') print('QUIT'); } };
  for (const level of ['trace', 'info', 'warn', 'error', 'fatal']) quitReporter[level] = () => {};
  const server = new SMTPServer({
    secure: options.mode === 'tls',
    key: tls ? fs.readFileSync(options.key) : undefined,
    cert: tls ? fs.readFileSync(options.cert) : undefined,
    disabledCommands: (tls ? [] : ['STARTTLS']).concat(options.noAuth ? ['AUTH'] : []),
    hideSTARTTLS: !!options.hideStartTls,
    allowInsecureAuth: true,
    authOptional: !options.user,
    authMethods: options.authMethods || ['PLAIN', 'LOGIN', 'CRAM-MD5'],
    logger: quitReporter,
    onConnect(session, callback) { print('CONNECT'); callback(); },
    onAuth(auth, session, callback) {
      const ok = auth.username === options.user &&
        (auth.method === 'CRAM-MD5' ? auth.validatePassword(options.password) : auth.password === options.password);
      if (!ok) return callback(new Error('Invalid username or password'));
      callback(null, { user: auth.method + ':' + auth.username });
    },
    onRcptTo(address, session, callback) {
      if (options.rejectRcpt && address.address.includes(options.rejectRcpt)) {
        const error = new Error('Recipient refused');
        error.responseCode = 550;
        return callback(error);
      }
      callback();
    },
    onData(stream, session, callback) {
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('end', async () => {
        const raw = Buffer.concat(chunks);
        const mail = await simpleParser(raw);
        const headers = {};
        for (const [name, value] of mail.headers) headers[name] = typeof value === 'string' ? value : JSON.stringify(value);
        print('MAIL ' + JSON.stringify({
          from: session.envelope.mailFrom.address,
          to: session.envelope.rcptTo.map((r) => r.address),
          secure: session.secure,
          user: session.user || '',
          subject: mail.subject,
          text: mail.text,
          headers,
        }));
        callback();
      });
    },
  });
  server.on('error', (error) => print('ERROR ' + error.message));
  server.listen(0, '127.0.0.1', () => print('PORT ' + server.server.address().port));
}
