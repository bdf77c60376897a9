// The tests' own server in front of the service: it serves the page file's exact bytes, holding
// back the script until the test has prepared the document, and passes /execute on to the service
// unless the test asks for a held request or a faulty reply. Plain sockets, so that every reply is
// byte for byte what the test means, in any browser.
import fs from 'node:fs';
import net from 'node:net';

const HEADER_END = '\r\n\r\n';

// Reads one request off a socket: resolves to { method, path, headers, body } (header names in
// lower case, body a Buffer), or null when the socket closes first.
function readRequest(socket) {
  return new Promise((resolve) => {
    let buffer = Buffer.alloc(0);
    let head = null;
    const onData = (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (head === null) {
        const end = buffer.indexOf(HEADER_END);
        if (end < 0) return;
        const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
        const [method, target] = lines[0].split(' ');
        const headers = {};
        for (const line of lines.slice(1)) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
        }
        head = { method, path: target, headers, start: end + HEADER_END.length };
      }
      const length = Number(head.headers['content-length'] ?? 0);
      if (buffer.length - head.start < length) return;
      socket.off('data', onData);
      socket.off('close', onClose);
      resolve({ ...head, body: buffer.subarray(head.start, head.start + length) });
    };
    const onClose = () => resolve(null);
    socket.on('data', onData);
    socket.once('close', onClose);
  });
}

// Sends the request to the service as the browser sent it and resolves to the service's whole
// reply. The service may answer and close before it has read a large body; what it answered
// counts, not the failed write.
function askService(serviceOrigin, request) {
  const { hostname, port } = new URL(serviceOrigin);
  return new Promise((resolve) => {
    const chunks = [];
    const upstream = net.connect({ host: hostname, port: Number(port) });
    upstream.on('data', (chunk) => chunks.push(chunk));
    upstream.on('error', () => {});
    upstream.once('close', () => resolve(Buffer.concat(chunks)));
    const head =
      `POST /execute HTTP/1.1\r\nHost: ${hostname}:${port}\r\n` +
      `Content-Type: ${request.headers['content-type'] ?? ''}\r\n` +
      `Content-Length: ${request.body.length}\r\nConnection: close\r\n\r\n`;
    upstream.end(Buffer.concat([Buffer.from(head, 'latin1'), request.body]));
  });
}

// A reply as the service frames its own: no length, the end of the reply is the closed connection.
export function rawReply(status, contentType, body) {
  return Buffer.from(
    `HTTP/1.1 ${status} Test\r\nContent-Type: ${contentType}\r\n` +
      `Access-Control-Allow-Origin: *\r\n\r\n${body}`,
    'utf8',
  );
}

// Starts the server on a free loopback port. The page file is read once; the page reply has the
// service's header lines for it. Resolves to an object with:
//   origin: where the page is served;
//   sent: the /execute requests of the current page, in order, as { method, contentType, body };
//   reset(): forget the requests, pass /execute on again and drop a pending page;
//   pageRequested(): resolves once the browser asks for the page, to release(), which sends the
//     held script and the rest of the page;
//   hold(): from now on keeps each /execute request waiting; returns { next() }, where next()
//     resolves to the next held request as { request, continue() }, continue() passing it on;
//   fault(kind): answers /execute with a fault: { reply: Buffer }, { close: true } (the connection
//     is closed unanswered) or { refuse: true } (the port stops accepting connections);
//   pass(): ends a fault or a hold: /execute goes to the service again, on the same port;
//   stop(): closes the server and every connection.
export async function startPageServer(pageFile, serviceOrigin) {
  const page = fs.readFileSync(pageFile);
  const head = Buffer.from(`HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ${page.length}\r\n\r\n`);
  const cut = head.length + page.indexOf('<script>');
  const pageReply = Buffer.concat([head, page]);
  const sockets = new Set();
  let state;
  let pageWaiter = null;
  let held = [];
  let heldWaiters = [];

  function reset() {
    state = { sent: [], mode: 'pass', fault: null };
    held = [];
    heldWaiters = [];
    pageWaiter = null;
  }
  reset();

  async function handle(socket) {
    const request = await readRequest(socket);
    if (request === null) return;
    if (request.path !== '/execute') {
      if (request.path === '/favicon.ico') {
        socket.end(rawReply(404, 'text/plain', 'No favicon'));
        return;
      }
      if (request.path.startsWith('/framed')) {
        // The page inside a frame of the asked size, for widths below a browser window's minimum.
        const query = new URL(request.path, 'http://x').searchParams;
        const frame = `<!DOCTYPE html><body style="margin:0"><iframe src="/" style="border:0;width:${query.get('width')}px;height:${query.get('height')}px"></iframe></body>`;
        socket.end(rawReply(200, 'text/html', frame));
        return;
      }
      socket.write(pageReply.subarray(0, cut));
      const release = () => socket.end(pageReply.subarray(cut));
      if (pageWaiter) {
        const wake = pageWaiter;
        pageWaiter = null;
        wake(release);
      } else {
        release();
      }
      return;
    }
    const mine = state;
    mine.sent.push({
      method: request.method,
      contentType: request.headers['content-type'],
      body: request.body.toString('utf8'),
    });
    const pass = async () => {
      const reply = await askService(serviceOrigin, request);
      if (mine === state) socket.end(reply);
      else socket.destroy();
    };
    if (mine.fault?.close) {
      socket.destroy();
    } else if (mine.fault?.reply) {
      socket.end(mine.fault.reply);
    } else if (mine.mode === 'hold') {
      held.push({ request: mine.sent[mine.sent.length - 1], continue: pass });
      heldWaiters.splice(0).forEach((wake) => wake());
    } else {
      await pass();
    }
  }

  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    handle(socket);
  });
  const listen = (port) =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        server.off('error', reject);
        resolve(server.address().port);
      });
    });
  const closeAll = () =>
    new Promise((resolve) => {
      server.close(() => resolve());
      for (const socket of sockets) socket.destroy();
    });
  const port = await listen(0);
  let listening = true;

  return {
    origin: `http://127.0.0.1:${port}`,
    get sent() {
      return state.sent;
    },
    async reset() {
      reset();
      if (!listening) {
        await listen(port);
        listening = true;
      }
    },
    pageRequested() {
      return new Promise((resolve) => {
        pageWaiter = resolve;
      });
    },
    hold() {
      state.mode = 'hold';
      return {
        async next() {
          while (held.length === 0) {
            await new Promise((wake) => heldWaiters.push(wake));
          }
          return held.shift();
        },
      };
    },
    async fault(kind) {
      state.fault = kind;
      if (kind.refuse && listening) {
        listening = false;
        await closeAll();
      }
    },
    async pass() {
      state.fault = null;
      state.mode = 'pass';
      if (!listening) {
        await listen(port);
        listening = true;
      }
    },
    async stop() {
      if (listening) await closeAll();
      listening = false;
    },
  };
}
