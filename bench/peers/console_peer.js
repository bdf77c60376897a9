// The same console in Node.js, as a user could write it instead: the page
// for every request but "POST /execute" (evaluated in one persistent vm
// context) and "GET /favicon.ico" (404); each connection closed after its
// reply.
//
//   node console_peer.js PORT PAGE_FILE [--no-time-limit]
'use strict';
const fs = require('fs');
const http = require('http');
const vm = require('vm');

const [port, pageFile, flag] = process.argv.slice(2);
const page = fs.readFileSync(pageFile);
const evalOptions = flag === '--no-time-limit' ? {} : {timeout: 10000};
const context = vm.createContext({});
const cors = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'POST, GET, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type',
};

function execute(script) {
  try {
    return String(vm.runInContext(script, context, evalOptions));
  } catch (error) {
    try {
      return 'Error: ' + String(error);
    } catch (_) {
      return 'Error: The value cannot be converted to a string';
    }
  }
}

const server = http.createServer((req, res) => {
  res.shouldKeepAlive = false;
  if (req.method === 'POST' && req.url.startsWith('/execute')) {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const result = execute(Buffer.concat(chunks).toString('utf8'));
      res.writeHead(200, {'Content-Type': 'application/json', ...cors});
      res.end(JSON.stringify({result}));
    });
  } else if (req.url.startsWith('/favicon.ico') && req.method === 'GET') {
    res.writeHead(404, {'Content-Type': 'text/plain'});
    res.end('No favicon\r\n');
  } else {
    res.writeHead(200, {
      'Content-Type': 'text/html',
      'Content-Length': page.length,
    });
    res.end(page);
  }
});
server.listen(Number(port), '127.0.0.1');
