// A local object store for the tests: the npm S3 server (it checks signature version 4) behind
// a thin front that can fail, stall or refuse requests on demand and counts what it served.
// Usage: node s3_server.js <npm folder> <data folder> <bucket>...
// The credentials come as the first line of standard input, {"accessKey":..,"secretKey":..},
// so no process listing shows them. Prints {"port":N} once it listens on 127.0.0.1; exits when
// its standard input closes.
'use strict'
const http = require('node:http')
const path = require('node:path')
const readline = require('node:readline')
const { createRequire } = require('node:module')

const [npmDir, dataDir, ...buckets] = process.argv.slice(2)
const npmRequire = createRequire(path.resolve(npmDir, 'package.json'))
const S3rver = npmRequire('@20minutes/s3rver')

const store = new S3rver({
  silent: true,
  directory: dataDir,
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name })),
})
const handle = store.callback()

// Faults armed through /__control/: each applies to the next object request(s).
const faults = [] // {kind: 'fail'|'stall'|'hold', status}
const stats = { requests: 0, puts: 0, inFlight: 0, maxInFlight: 0, bytesReceived: 0 } // bytes of faulted requests
const stalled = []
const held = [] // requests passed on to the store at the next release

function control(req, res, url) {
  const q = url.searchParams
  if (['/__control/fail', '/__control/stall', '/__control/hold'].includes(url.pathname)) {
    const kind = url.pathname.slice('/__control/'.length)
    for (let i = 0; i < Number(q.get('count') || 1); i++) faults.push({ kind, status: Number(q.get('status') || 503) })
  } else if (url.pathname === '/__control/down') {
    // Nothing listens from the answer on (connections are refused, open ones closed) until
    // the port is taken again ms later: a store that restarts.
    const port = server.address().port
    server.close()
    res.on('finish', () => server.closeAllConnections())
    setTimeout(() => server.listen(port, '127.0.0.1'), Number(q.get('ms') || 1000))
  } else if (url.pathname === '/__control/release') {
    for (const go of held.splice(0)) go()
  } else if (url.pathname === '/__control/reset') {
    faults.length = 0
    Object.assign(stats, { requests: 0, puts: 0, maxInFlight: stats.inFlight, bytesReceived: 0 })
  }
  res.setHeader('content-type', 'application/json')
  res.end(JSON.stringify(stats))
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://local')
  if (url.pathname.startsWith('/__control/')) return control(req, res, url)
  stats.requests++
  if (req.method === 'PUT') stats.puts++
  stats.inFlight++
  stats.maxInFlight = Math.max(stats.maxInFlight, stats.inFlight)
  let ended = false
  const end = () => {
    if (!ended) stats.inFlight--
    ended = true
  }
  res.on('finish', end)
  res.on('close', end)
  const fault = faults.shift()
  if (!fault) return handle(req, res)
  if (fault.kind === 'hold') return held.push(() => handle(req, res))
  // Only a faulted request is read here: a listener on a passed-on request would drain it.
  req.on('data', (chunk) => (stats.bytesReceived += chunk.length))
  req.on('end', () => {
    if (fault.kind === 'stall') return stalled.push(res) // read everything, never answer
    res.statusCode = fault.status
    res.setHeader('content-type', 'application/xml')
    res.end('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>ServiceUnavailable</Code><Message>injected fault</Message></Error>')
  })
})

const input = readline.createInterface({ input: process.stdin })
input.once('line', (line) => {
  const { accessKey, secretKey } = JSON.parse(line)
  npmRequire('@20minutes/s3rver/lib/models/account').DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey)
  store.configureBuckets().then(() =>
    server.listen(0, '127.0.0.1', () => {
      process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n')
    })
  )
})
input.on('close', () => process.exit(0))
