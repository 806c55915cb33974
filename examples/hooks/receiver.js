#!/usr/bin/env node
// A hook receiver that accepts only POSTs signed with Switchboard's hook signing key.
//
//     node examples/hooks/receiver.js --key-file hook-signing-key [--bind 127.0.0.1] [--port 9000]
//
// Each POST must carry Switchboard-Timestamp (Unix seconds) and Switchboard-Signature ("v1="
// and the lower-case hex HMAC-SHA256 under the key of the timestamp, "." and the body). A POST
// whose signature does not match, or whose timestamp is more than 5 minutes away from this
// host's clock, gets 401; an accepted one gets 204 and its body is printed, one line each.
// Node's own modules only.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');

const TOLERANCE = 300; // seconds; an older POST may be a replay

function option(name, fallback) {
  const at = process.argv.indexOf('--' + name);
  if (at >= 0 && at + 1 < process.argv.length) return process.argv[at + 1];
  if (fallback === undefined) {
    console.error(`usage: receiver.js --key-file FILE [--bind ADDRESS] [--port PORT]`);
    process.exit(2);
  }
  return fallback;
}

// The key as the server takes it: the file's bytes without trailing line ends.
function readKey(path) {
  let key = fs.readFileSync(path);
  let end = key.length;
  while (end > 0 && (key[end - 1] === 0x0a || key[end - 1] === 0x0d)) end--;
  return key.subarray(0, end);
}

// Null when the POST is the server's and fresh, else why not.
function verify(key, timestamp, signature, body, now = Date.now() / 1000) {
  if (!timestamp || !/^[0-9]+$/.test(timestamp)) return 'no timestamp';
  if (Math.abs(now - Number(timestamp)) > TOLERANCE) return 'stale timestamp';
  const expected = Buffer.from(
    'v1=' + crypto.createHmac('sha256', key).update(timestamp + '.').update(body).digest('hex'));
  const given = Buffer.from(signature || '');
  // timingSafeEqual takes as long whatever the first differing byte: the time tells nothing.
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
    return 'bad signature';
  }
  return null;
}

const key = readKey(option('key-file'));
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const refused = req.method === 'POST' ?
      verify(key, req.headers['switchboard-timestamp'], req.headers['switchboard-signature'], body) :
      'not a POST';
    if (refused) {
      console.error('refused: ' + refused);
      res.writeHead(401, {'Content-Length': '0'});
    } else {
      console.log(body.toString('utf8'));
      res.writeHead(204);
    }
    res.end();
  });
});
const bind = option('bind', '127.0.0.1');
server.listen(Number(option('port', '9000')), bind, () => {
  console.error(`listening on ${bind}:${server.address().port}`);
});
