// Loopback SMTP server with implicit TLS for the error-report tests.
//   node server.js CERT KEY OUT_DIR PORT
// Accepts one account (SMTP_TEST_USER / SMTP_TEST_PASSWORD). Each received mail is parsed with a
// real MIME parser and written to OUT_DIR/mail-N.json (the message as received beside it,
// mail-N.eml) before the server accepts it, so the client's success means the record is there.
// Prints "READY" once it listens.
// With SMTP_TEST_STALL_AFTER_DATA=1 it reads each message to its end and then never answers, as a
// server that hangs mid-dialogue does; nothing is recorded then.
import fs from 'node:fs';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';
import { simpleParser } from 'mailparser';
import { Splitter } from '@zone-eu/mailsplit';

const [certFile, keyFile, outDir, port] = process.argv.slice(2);
const account = process.env.SMTP_TEST_USER;
const password = process.env.SMTP_TEST_PASSWORD;
const stallAfterData = process.env.SMTP_TEST_STALL_AFTER_DATA === '1';
let count = 0;

// The MIME nodes in the order they stand in the message.
function mimeNodes(raw) {
  return new Promise((resolve, reject) => {
    const nodes = [];
    const splitter = new Splitter();
    splitter.on('data', (data) => {
      if (data.type === 'node') {
        nodes.push({
          contentType: data.contentType || '',
          disposition: data.disposition || '',
          filename: data.filename || '',
          encoding: data.encoding || '',
        });
      }
    });
    splitter.on('error', reject);
    splitter.on('end', () => resolve(nodes));
    splitter.end(raw);
  });
}

function mailbox(addressObject) {
  const first = addressObject && addressObject.value && addressObject.value[0];
  return first ? { name: first.name, address: first.address } : null;
}

async function record(raw, session) {
  const mail = await simpleParser(raw);
  return {
    authUser: session.user,
    envelope: {
      mailFrom: session.envelope.mailFrom && session.envelope.mailFrom.address,
      rcptTo: session.envelope.rcptTo.map((r) => r.address),
    },
    nodes: await mimeNodes(raw),
    subject: mail.subject,
    from: mailbox(mail.from),
    to: mailbox(mail.to),
    date: mail.date ? mail.date.toISOString() : null,
    html: mail.html,
    attachments: mail.attachments.map((a) => ({
      filename: a.filename,
      contentType: a.contentType,
      hex: a.content.toString('hex'),
    })),
  };
}

const server = new SMTPServer({
  secure: true,
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  logger: false,
  // A stalled server keeps the connection open: only the client's time-out may end it.
  socketTimeout: stallAfterData ? 30 * 60 * 1000 : undefined,
  onAuth(auth, session, callback) {
    if (auth.username === account && auth.password === password) return callback(null, { user: auth.username });
    const error = new Error('Invalid username or password');
    error.responseCode = 535;
    return callback(error);
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', async () => {
      if (stallAfterData) return;
      try {
        const raw = Buffer.concat(chunks);
        const result = await record(raw, session);
        count += 1;
        fs.writeFileSync(path.join(outDir, `mail-${count}.eml`), raw);
        fs.writeFileSync(path.join(outDir, `mail-${count}.json`), JSON.stringify(result, null, 1));
        callback();
      } catch (e) {
        callback(e);
      }
    });
  },
});

let listening = false;
server.on('error', (e) => {
  // Before it listens (port taken): give up, the test sees no READY. Later: one client's failure.
  console.error(`smtp test server: ${e.message}`);
  if (!listening) process.exit(1);
});
server.listen(Number(port), '127.0.0.1', () => {
  listening = true;
  console.log('READY');
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
