// Independent TDS client (tedious) run against the scripted peer: prints what it reads, one
// line per fact, so the proof script can compare it with what the peer was told to send.
// Usage: node tedious_client.js PORT MODE [CA_FILE]
//   MODE: plain | tls | tls-ca | token | bad-password | bad-token
'use strict';
const fs = require('fs');
const { Connection, Request, TYPES } = require('tedious');

const [port, mode, caFile] = process.argv.slice(2);
const USER = 'tester', PASSWORD = 'Pw-tds-peer-1', TOKEN = 'peer-access-token-1';

function config() {
  const options = { port: Number(port), encrypt: mode !== 'plain', trustServerCertificate: true,
                    connectTimeout: 5000, requestTimeout: 5000 };
  if (mode === 'tls-ca') {
    options.trustServerCertificate = false;
    options.cryptoCredentialsDetails = { ca: fs.readFileSync(caFile) };
  }
  let authentication = { type: 'default', options: { userName: USER, password: PASSWORD } };
  if (mode === 'bad-password') authentication.options.password = 'wrong';
  if (mode === 'token' || mode === 'bad-token') {
    authentication = { type: 'azure-active-directory-access-token',
                       options: { token: mode === 'token' ? TOKEN : 'wrong-token' } };
  }
  // tls-ca checks the certificate's name: the peer's certificate names localhost.
  return { server: mode === 'tls-ca' ? 'localhost' : '127.0.0.1', authentication, options };
}

function text(v) {
  if (v === null) return 'NULL';
  if (v instanceof Date) return v.toISOString();
  if (Buffer.isBuffer(v)) return '0x' + v.toString('hex').toUpperCase();
  return String(v);
}

function connect() {
  return new Promise((resolve, reject) => {
    const c = new Connection(config());
    c.on('error', (e) => console.log(`connection error: ${e.message}`));
    c.connect((err) => (err ? reject(err) : resolve(c)));
  });
}

// Runs one request; prints its rows as name=value lists and resolves with the error, if any.
function run(c, sql, { rpc = false, params = [], onRow, timeout } = {}) {
  return new Promise((resolve) => {
    const req = new Request(sql, (err, rowCount) => {
      if (err) console.log(`error ${err.number ?? err.code}: ${err.message}`);
      else console.log(`done rows=${rowCount}`);
      resolve(err);
    });
    if (timeout) req.setTimeout(timeout);
    for (const [name, type, value, opts] of params) req.addParameter(name, type, value, opts);
    req.on('row', (columns) => {
      console.log('row ' + columns.map((col) => `${col.metadata.colName}=${text(col.value)}`).join(' | '));
      if (onRow) onRow(req);
    });
    if (rpc) c.execSql(req); else c.execSqlBatch(req);
  });
}

async function main() {
  let c;
  try {
    c = await connect();
  } catch (e) {
    console.log(`login error: ${e.message}`);
    return;
  }
  console.log('logged in');
  await run(c, 'SELECT 1');
  if (mode === 'token' || mode === 'tls-ca') {
    c.close();
    return;
  }
  await run(c, 'SELECT * FROM peer_numbers');
  await run(c, 'SELECT * FROM peer_times');
  await run(c, 'SELECT * FROM peer_texts');
  await run(c, 'UPDATE peer_t SET a = 1');
  await run(c, 'SELECT name FROM people WHERE id = @id', {
    rpc: true,
    params: [['id', TYPES.Int, 7], ['big', TYPES.BigInt, '-9007199254740993'],
             ['price', TYPES.Decimal, 1234.5, { precision: 10, scale: 2 }],
             ['label', TYPES.NVarChar, 'Zoë ’'], ['flag', TYPES.Bit, true],
             ['at', TYPES.DateTime2, new Date(Date.UTC(2024, 4, 1, 10, 0, 0, 123)), { scale: 3 }],
             ['guid', TYPES.UniqueIdentifier, '6f9619ff-8b86-d011-b42d-00c04fc964ff'],
             ['blob', TYPES.VarBinary, Buffer.from([0, 255, 16])], ['nothing', TYPES.Int, null]],
  });
  await run(c, 'SELECT * FROM missing_table');
  await run(c, 'BEGIN TRANSACTION');
  await run(c, 'SELECT 1');
  await run(c, 'COMMIT');
  let seen = 0;
  await run(c, 'SELECT * FROM peer_slow', { onRow: () => { if (++seen === 20) c.cancel(); } });
  await run(c, 'SELECT 1');  // the connection is usable again after the acknowledgement
  await run(c, 'SELECT * FROM peer_many');
  await run(c, `SELECT '${'x'.repeat(5000)}' AS long_text`);  // spans several packets
  await run(c, "WAITFOR DELAY '00:00:10'", { timeout: 300 });  // timed out: attention
  await run(c, 'SELECT 1');
  await run(c, 'SELECT * FROM peer_drop');
  c.close();
}

main().then(() => console.log('end'), (e) => { console.log(`failure: ${e.stack}`); process.exitCode = 1; });
