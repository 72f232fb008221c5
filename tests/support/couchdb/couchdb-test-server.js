// The CouchDB-compatible server of the test suite: the CouchDB HTTP interface
// of pouchdb-server's express application over an in-memory store, behind a
// small front that answers GET and HEAD of a document with the document's
// revision as its entity tag (ETag: "<rev>"), as CouchDB does (the
// application itself sends a hash of the body there), and takes "/db/" for
// "/db" as CouchDB does. Everything else passes through unchanged.
//
//   node couchdb-test-server.js [--port N] [--user NAME --password TEXT]
//
// Listens on 127.0.0.1 only; --port 0 (the default) lets the system choose.
// With --user and --password every request must carry these Basic
// credentials, else it is answered 401. Once listening it prints
// "listening on PORT" on a line of its own. It ends on SIGTERM or SIGINT, or
// when its standard input closes.
'use strict';

const http = require('http');

function argument(name, fallback) {
  const index = process.argv.indexOf('--' + name);
  return index > 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

const port = Number(argument('port', '0'));
const user = argument('user', '');
const password = argument('password', '');

const PouchDB = require('pouchdb-core')
  .plugin(require('pouchdb-adapter-memory'))
  .plugin(require('pouchdb-mapreduce'))
  .plugin(require('pouchdb-replication'));
const expressPouchDB = require('express-pouchdb');

const InMemory = PouchDB.defaults({ adapter: 'memory' });
const application = expressPouchDB(InMemory, { inMemoryConfig: true, mode: 'minimumForPouchDB' });

// The back end: the application on a loopback port of its own.
const backend = http.createServer(application);

// "/db/doc" of a document (not "/_x", "/db/_design/x", "/db/_local/x").
function isDocumentPath(path) {
  const parts = path.split('?')[0].split('/');
  return parts.length === 3 && parts[1] !== '' && parts[2] !== '' && !parts[1].startsWith('_') &&
         !parts[2].startsWith('_');
}

function authorized(request) {
  if (!user)
    return true;
  const expected = 'Basic ' + Buffer.from(user + ':' + password, 'utf8').toString('base64');
  return request.headers.authorization === expected;
}

// CouchDB takes a database path with a slash at its end ("/db/") as the
// database itself; the application does not.
function normalized(url) {
  const [path, query] = url.split('?');
  const trimmed = /^\/[^/_][^/]*\/$/.test(path) ? path.slice(0, -1) : path;
  return query === undefined ? trimmed : trimmed + '?' + query;
}

function forward(request, response, backendPort) {
  const options = {
    host: '127.0.0.1',
    port: backendPort,
    method: request.method,
    path: normalized(request.url),
    headers: request.headers,
  };
  const documentRead = (request.method === 'GET' || request.method === 'HEAD') && isDocumentPath(request.url);
  if (documentRead)
    options.method = 'GET'; // the revision is in the body
  const upstream = http.request(options, (answer) => {
    if (!documentRead) {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
      return;
    }
    const chunks = [];
    answer.on('data', (chunk) => chunks.push(chunk));
    answer.on('end', () => {
      const body = Buffer.concat(chunks);
      const headers = Object.assign({}, answer.headers);
      delete headers.etag;
      if (answer.statusCode === 200) {
        try {
          const revision = JSON.parse(body.toString('utf8'))._rev;
          if (typeof revision === 'string')
            headers.etag = '"' + revision + '"';
        } catch (error) {
          // Not a document: no entity tag.
        }
      }
      headers['content-length'] = String(body.length);
      response.writeHead(answer.statusCode, headers);
      response.end(request.method === 'HEAD' ? undefined : body);
    });
  });
  upstream.on('error', (error) => {
    response.writeHead(502, { 'content-type': 'text/plain' });
    response.end(String(error));
  });
  request.pipe(upstream);
}

backend.listen(0, '127.0.0.1', () => {
  const backendPort = backend.address().port;
  const front = http.createServer((request, response) => {
    if (!authorized(request)) {
      response.writeHead(401, { 'content-type': 'application/json', 'www-authenticate': 'Basic realm="test"' });
      response.end('{"error":"unauthorized","reason":"Name or password is incorrect."}\n');
      return;
    }
    forward(request, response, backendPort);
  });
  front.listen(port, '127.0.0.1', () => {
    process.stdout.write('listening on ' + front.address().port + '\n');
  });
  front.on('error', (error) => {
    process.stderr.write('cannot listen: ' + error + '\n');
    process.exit(2);
  });
});

function end() {
  process.exit(0);
}
process.on('SIGTERM', end);
process.on('SIGINT', end);
process.stdin.on('end', end);
process.stdin.on('close', end);
process.stdin.resume();
