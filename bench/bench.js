// Runs every benchmark against the service, nginx and the Node.js peer, all
// on loopback in this one run, prints the table and writes the JSON.
// Started by bench/run.sh, which builds what this needs:
//   node bench.js SERVICE_BINARY LOADGEN PAGE_FILE OUT_DIR
'use strict';
const cp = require('child_process');
const fs = require('fs');
const path = require('path');

const [serviceBinary, loadgen, pageFile, outDir] = process.argv.slice(2);
const peerScript = path.join(__dirname, 'peers', 'console_peer.js');
const PORT = {service: 8080, nginx: 8081, node: 8082, nodeNoLimit: 8083};
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const CLK_TCK = Number(cp.execFileSync('getconf', ['CLK_TCK']).toString());

// ---- processes -------------------------------------------------------------

const started = new Map();  // pid -> name, all stopped on the way out
const pidFile = path.join(outDir, 'pids');

function remember() {
  fs.writeFileSync(pidFile, [...started.keys()].join('\n') + '\n');
}

function spawnLogged(name, command, args) {
  const log = fs.openSync(path.join(outDir, `${name}.log`), 'w');
  const child = cp.spawn(command, args, {stdio: ['ignore', log, log]});
  fs.closeSync(log);
  started.set(child.pid, name);
  remember();
  return child;
}

function stop(child) {
  if (!started.has(child.pid)) return;
  try {
    process.kill(child.pid, 'SIGTERM');
  } catch (_) {
  }
  started.delete(child.pid);
  remember();
}

function stopAll() {
  for (const pid of started.keys()) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch (_) {
    }
  }
  started.clear();
  remember();
}
process.on('exit', stopAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => process.exit(1));
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// ---- requests and the load client -----------------------------------------

function requestFile(name, text) {
  const file = path.join(outDir, `${name}.req`);
  fs.writeFileSync(file, text);
  return file;
}

function pageRequest() {
  return requestFile('page', 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
}

function executeRequest(name, script) {
  const body = Buffer.from(script);
  return requestFile(
      name,
      Buffer.concat([
        Buffer.from(
            'POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\n' +
            'Content-Type: text/plain\r\n' +
            `Content-Length: ${body.length}\r\n\r\n`),
        body,
      ]));
}

function load(port, request, clients, count) {
  const out = cp.execFileSync(
      loadgen, [String(port), request, String(clients), String(count)]);
  return JSON.parse(out.toString());
}

function waitReady(port, request) {
  for (let i = 0; i < 500; ++i) {
    if (load(port, request, 1, 1).failures === 0) return;
    sleep(10);
  }
  throw new Error(`nothing answers on port ${port}`);
}

// ---- the servers -------------------------------------------------------------

function startService() {
  return spawnLogged('service', serviceBinary, []);
}

function startNode(port, noLimit) {
  const args = [peerScript, String(port), pageFile];
  if (noLimit) args.push('--no-time-limit');
  return spawnLogged(noLimit ? 'node-no-limit' : 'node', process.execPath,
                     args);
}

// One worker, no keep-alive, its prefix, pid, logs and temporary files all
// in the build folder, so that it touches nothing of a system nginx.
function startNginx() {
  const prefix = path.resolve(outDir, 'nginx');
  fs.mkdirSync(path.join(prefix, 'html'), {recursive: true});
  fs.copyFileSync(pageFile, path.join(prefix, 'html', 'console.html'));
  const conf = path.join(prefix, 'nginx.conf');
  fs.writeFileSync(conf, `worker_processes 1;
daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log;
${process.getuid() === 0 ? 'user root;' : ''}
events { worker_connections 1024; }
http {
  access_log ${prefix}/access.log;
  client_body_temp_path ${prefix}/tmp-body;
  proxy_temp_path ${prefix}/tmp-proxy;
  fastcgi_temp_path ${prefix}/tmp-fastcgi;
  uwsgi_temp_path ${prefix}/tmp-uwsgi;
  scgi_temp_path ${prefix}/tmp-scgi;
  keepalive_timeout 0;
  sendfile on;
  server {
    listen 127.0.0.1:${PORT.nginx};
    root ${prefix}/html;
    location / {
      default_type text/html;
      rewrite ^ /console.html break;
    }
  }
}
`);
  return spawnLogged(
      'nginx', 'nginx',
      ['-p', prefix, '-c', conf, '-e', path.join(prefix, 'error.log')]);
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// User and system time of the process and of its child processes (nginx's
// worker), in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  let ticks = Number(fields[11]) + Number(fields[12]);  // utime, stime
  const children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8')
                       .split(' ')
                       .filter(Boolean);
  let seconds = ticks / CLK_TCK;
  for (const child of children) seconds += cpuSeconds(Number(child));
  return seconds;
}

// Resident memory split: shared library pages count in full in the RSS of
// every process that maps them, so the proportional and the private share
// are shown beside it.
function memoryKiB(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(rollup)[1]);
  return {
    rss: field('Rss'),
    pss: field('Pss'),
    private: field('Private_Clean') + field('Private_Dirty'),
  };
}

function listenOverflows() {
  const lines = fs.readFileSync('/proc/net/netstat', 'utf8').split('\n');
  const names = lines[0].split(' ');
  const values = lines[1].split(' ');
  return Number(values[names.indexOf('ListenOverflows')]);
}

// ---- statistics --------------------------------------------------------------

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Rounds taken in turn across the targets, so that a slow spell of the
// machine hits them all alike.
function rounds(targets, clients, count) {
  const runs = Object.fromEntries(targets.map(([name]) => [name, []]));
  for (let r = 0; r < ROUNDS; ++r) {
    for (const [name, port, request] of targets) {
      const before = listenOverflows();
      const run = load(port, request, clients, count);
      run.listen_overflows = listenOverflows() - before;
      runs[name].push(run);
    }
  }
  const summary = {};
  for (const [name, list] of Object.entries(runs)) {
    summary[name] = {
      mean_us: median(list.map((x) => x.mean_us)),
      rps: median(list.map((x) => x.rps)),
      p99_us: median(list.map((x) => x.p99_us)),
      failures: list.reduce((s, x) => s + x.failures, 0),
      over_1s: list.reduce((s, x) => s + x.over_1s, 0),
      listen_overflows: list.reduce((s, x) => s + x.listen_overflows, 0),
      requests: list.reduce((s, x) => s + x.requests, 0),
      rounds: list,
    };
  }
  return summary;
}

// ---- the run -------------------------------------------------------------------

function main() {
  const results = {
    date: new Date().toISOString(),
    rounds: ROUNDS,
    cpus: require('os').cpus().length,
    node: process.version,
  };
  const page = pageRequest();
  const small = executeRequest('small', '2 + 2');
  if (load(PORT.service, page, 1, 1).failures === 0) {
    throw new Error('port 8080 already answers: stop that service first');
  }

  process.stderr.write('start-up to first answer...\n');
  const startup = {service: [], node: []};
  for (let r = 0; r < ROUNDS; ++r) {
    for (const [name, port, command] of [
           ['service', PORT.service, [serviceBinary]],
           ['node', PORT.node, [process.execPath, peerScript, String(PORT.node),
                                pageFile]],
    ]) {
      const out = cp.execFileSync(
          loadgen, ['--startup', String(port), page, ...command]);
      startup[name].push(JSON.parse(out.toString()).startup_us);
    }
  }
  results.startup_us = {
    service: median(startup.service),
    node: median(startup.node),
    rounds: startup,
  };

  const service = startService();
  const nginx = startNginx();
  const node = startNode(PORT.node, false);
  const nodeNoLimit = startNode(PORT.nodeNoLimit, true);
  for (const port of Object.values(PORT)) waitReady(port, page);
  sleep(300);

  process.stderr.write('memory...\n');
  const memory = {};
  for (const [name, child, port] of [['service', service, PORT.service],
                                     ['node', node, PORT.node]]) {
    const m = {idle_kib: rssKiB(child.pid), idle_split_kib: memoryKiB(child.pid)};
    // Half pages, half scripts, eight clients at a time.
    load(port, page, 8, 500);
    load(port, small, 8, 499);  // waitReady made the first request
    m.after_1000_kib = rssKiB(child.pid);
    load(port, page, 8, 9500);
    load(port, small, 8, 9500);
    m.after_20000_kib = rssKiB(child.pid);
    memory[name] = m;
  }
  results.rss = memory;

  process.stderr.write('one client...\n');
  results.page_1 = rounds(
      [
        ['service', PORT.service, page],
        ['nginx', PORT.nginx, page],
        ['node', PORT.node, page],
      ],
      1, 1000);
  results.execute_1 = rounds(
      [
        ['service', PORT.service, small],
        ['node', PORT.node, small],
        ['nodeNoLimit', PORT.nodeNoLimit, small],
      ],
      1, 1000);

  for (const clients of [8, 64]) {
    process.stderr.write(`${clients} clients...\n`);
    results[`page_${clients}`] = rounds(
        [
          ['service', PORT.service, page],
          ['nginx', PORT.nginx, page],
          ['node', PORT.node, page],
        ],
        clients, 4000);
    results[`execute_${clients}`] = rounds(
        [
          ['service', PORT.service, small],
          ['node', PORT.node, small],
          ['nodeNoLimit', PORT.nodeNoLimit, small],
        ],
        clients, 4000);
  }

  // The same page figure from ab, as a check on the load client.
  results.ab_page_8 = {};
  for (const [name, port] of [['service', PORT.service], ['nginx', PORT.nginx]]) {
    const out = cp.execFileSync(
        'ab', ['-q', '-n', '4000', '-c', '8', `http://127.0.0.1:${port}/`])
                    .toString();
    results.ab_page_8[name] = {
      rps: Number(/Requests per second:\s+([\d.]+)/.exec(out)[1]),
      failures: Number(/Failed requests:\s+(\d+)/.exec(out)[1]),
    };
  }

  process.stderr.write('growth...\n');
  // Scripts that do a little work per byte, and results of a given size.
  const statement = 'total += 1;\n';
  const scripts = {
    script_10B: '2 + 2 * 3',
    script_1KB: 'var total = 0;\n' + statement.repeat(84),
    // The request, header lines included, must fit the service's buffer of
    // 8191 bytes.
    script_7500B: 'var total = 0;\n' + statement.repeat(624),
    result_10B: '"x".repeat(10)',
    result_10KB: '"x".repeat(10240)',
    result_100KB: '"x".repeat(102400)',
    // JSON text of 10,000 small objects (about 430 KB), and a text of which
    // about a quarter needs escapes (quotes, backslashes, line breaks, other
    // control characters), with some characters beyond ASCII.
    result_json: 'JSON.stringify(Array.from({length: 10000}, (_, i) => ' +
        "({id: i, name: 'item ' + i, done: i % 3 === 0})))",
    result_escapes:
        String.raw`'say "hi" \\ C:\\dir\n\ttab\r\u0001\u001f ` +
        String.raw`caf\u00e9 \u20ac '.repeat(4000)`,
  };
  results.growth = {};
  for (const [name, script] of Object.entries(scripts)) {
    const request = executeRequest(name, script);
    const r = rounds(
        [
          ['service', PORT.service, request],
          ['node', PORT.node, request],
        ],
        1, 300);
    r.script_bytes = Buffer.byteLength(script);
    results.growth[name] = r;
  }

  process.stderr.write('cpu per request...\n');
  results.cpu_us = {};
  for (const [kind, request] of [['page', page], ['execute', small]]) {
    results.cpu_us[kind] = {};
    const targets = [['service', service, PORT.service], ['node', node, PORT.node]];
    if (kind === 'page') targets.push(['nginx', nginx, PORT.nginx]);
    for (const [name, child, port] of targets) {
      const list = [];
      for (let r = 0; r < ROUNDS; ++r) {
        const before = cpuSeconds(child.pid);
        load(port, request, 8, 4000);
        list.push((cpuSeconds(child.pid) - before) / 4000 * 1e6);
      }
      results.cpu_us[kind][name] = median(list);
    }
  }
  // What a connection thread costs before it does anything, on this machine.
  results.thread = JSON.parse(
      cp.execFileSync(loadgen, ['--thread', '2000']).toString());
  results.rss_end_kib = {service: rssKiB(service.pid), node: rssKiB(node.pid)};

  stop(service);
  stop(nginx);
  stop(node);
  stop(nodeNoLimit);

  fs.writeFileSync(path.join(outDir, 'results.json'),
                   JSON.stringify(results, null, 2) + '\n');
  printTable(results);
  process.stdout.write(`\nJSON: ${path.join(outDir, 'results.json')}\n`);
}

// ---- the table -----------------------------------------------------------------

function printTable(r) {
  const rows = [];
  const fmt = (x, digits = 0) => x === undefined ? '' : x.toFixed(digits);
  const ratio = (a, b) => a / b;
  const row = (measure, figures, against, value, target, met) => rows.push([
    measure, figures, against, value === undefined ? '' : value.toFixed(2) + '×',
    target, met === undefined ? '' : (met ? 'yes' : 'NO'),
  ]);
  const us = (x) => `${fmt(x, 0)} µs`;

  let a = r.page_1;
  row('page round trip, 1 client',
      `svc ${us(a.service.mean_us)}, nginx ${us(a.nginx.mean_us)}, node ${us(a.node.mean_us)}`,
      'svc/nginx', ratio(a.service.mean_us, a.nginx.mean_us), '≤ 1.0',
      a.service.mean_us <= a.nginx.mean_us);
  let e = r.execute_1;
  row('execute "2 + 2", 1 client',
      `svc ${us(e.service.mean_us)}, node ${us(e.node.mean_us)}, node no limit ${us(e.nodeNoLimit.mean_us)}`,
      'svc/node', ratio(e.service.mean_us, e.node.mean_us), '≤ 0.4',
      e.service.mean_us <= 0.4 * e.node.mean_us);
  row('', '', 'svc/node no limit',
      ratio(e.service.mean_us, e.nodeNoLimit.mean_us), '', undefined);
  row('', '', 'svc/nginx page', ratio(e.service.mean_us, a.nginx.mean_us),
      '≤ 1.25', e.service.mean_us <= 1.25 * a.nginx.mean_us);

  const names = {service: 'svc', nginx: 'nginx', node: 'node',
                 nodeNoLimit: 'node no limit'};
  for (const clients of [8, 64]) {
    for (const kind of ['page', 'execute']) {
      const set = r[`${kind}_${clients}`];
      const failures = Object.values(set).reduce((t, v) => t + v.failures, 0);
      const peer = kind === 'page' ? 'nginx' : 'node';
      const wanted = kind === 'page' ? 0.8 : 1.0;
      let first = true;
      for (const [name, v] of Object.entries(set)) {
        const figures = `${names[name]}: ${fmt(v.rps)}/s, p99 ${us(v.p99_us)}, ` +
            `failed ${v.failures}/${v.requests}` +
            (clients === 64 ? `, over 1 s ${v.over_1s}, listen overflows ` +
                     `${v.listen_overflows}` : '');
        if (first) {
          row(`${kind}, ${clients} clients`, figures, `svc/${peer} rps`,
              ratio(set.service.rps, set[peer].rps),
              clients === 8 ? `≥ ${wanted.toFixed(1)}, none failed` : 'none failed',
              failures === 0 &&
                  (clients !== 8 || set.service.rps >= wanted * set[peer].rps));
        } else if (name === 'nodeNoLimit') {
          row('', figures, 'svc/node no limit rps',
              ratio(set.service.rps, v.rps), '', undefined);
        } else {
          row('', figures, '', undefined, '', undefined);
        }
        first = false;
      }
    }
  }

  const ab = r.ab_page_8;
  row('page, 8 clients, by ab',
      `svc ${fmt(ab.service.rps)}/s fail ${ab.service.failures}; ` +
          `nginx ${fmt(ab.nginx.rps)}/s fail ${ab.nginx.failures}`,
      'svc/nginx rps', ratio(ab.service.rps, ab.nginx.rps), '', undefined);
  const s = r.startup_us;
  row('start-up to first answer', `svc ${us(s.service)}, node ${us(s.node)}`,
      'svc/node', ratio(s.service, s.node), '≤ 0.3', s.service <= 0.3 * s.node);
  const m = r.rss;
  const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;
  row('RSS idle', `svc ${mib(m.service.idle_kib)}, node ${mib(m.node.idle_kib)}`,
      'svc/node', ratio(m.service.idle_kib, m.node.idle_kib), '≤ 0.4',
      m.service.idle_kib <= 0.4 * m.node.idle_kib);
  const split = (x) => `PSS ${mib(x.pss)}, private ${mib(x.private)}`;
  row('  idle, shared pages apportioned',
      `svc ${split(m.service.idle_split_kib)}; node ${split(m.node.idle_split_kib)}`,
      'svc/node private',
      ratio(m.service.idle_split_kib.private, m.node.idle_split_kib.private), '',
      undefined);
  row('RSS after 1,000 / 20,000',
      `svc ${mib(m.service.after_1000_kib)} / ${mib(m.service.after_20000_kib)}, ` +
          `node ${mib(m.node.after_1000_kib)} / ${mib(m.node.after_20000_kib)}`,
      'svc 20k/1k', ratio(m.service.after_20000_kib, m.service.after_1000_kib),
      '≤ 1.25',
      m.service.after_20000_kib <= 1.25 * m.service.after_1000_kib);
  for (const [name, g] of Object.entries(r.growth)) {
    const isResult = name.startsWith('result_');
    row(`execute ${name.replace('_', ' ')} (${g.script_bytes} B script)`,
        `svc ${us(g.service.mean_us)}, node ${us(g.node.mean_us)}`, 'svc/node',
        ratio(g.service.mean_us, g.node.mean_us), isResult ? '≤ 0.8' : '',
        isResult ? g.service.mean_us <= 0.8 * g.node.mean_us : undefined);
  }
  for (const [kind, c] of Object.entries(r.cpu_us)) {
    row(`CPU (user+sys) per ${kind} request`,
        `svc ${fmt(c.service, 1)} µs, node ${fmt(c.node, 1)} µs` +
            (c.nginx === undefined ? '' : `, nginx ${fmt(c.nginx, 1)} µs`),
        'svc/node', ratio(c.service, c.node), '', undefined);
  }

  row('a fresh thread (2 MiB stack)',
      `create to running ${us(r.thread.create_to_running_us)}, ` +
          `to joined ${us(r.thread.create_to_joined_us)}`,
      '', undefined, '', undefined);

  const header = ['measure', 'figures (median of rounds)', 'ratio of', 'ratio',
                  'target', 'met'];
  const all = [header, ...rows];
  const widths = header.map((_, i) => Math.max(...all.map((x) => x[i].length)));
  const line = (x) => x.map((c, i) => c.padEnd(widths[i])).join(' | ');
  process.stdout.write(line(header) + '\n' +
                       widths.map((w) => '-'.repeat(w)).join('-|-') + '\n');
  for (const x of rows) process.stdout.write(line(x) + '\n');
}

main();
