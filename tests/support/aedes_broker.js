// An aedes broker on one loopback port, for running the end-to-end tests
// against a second server. Usage:
//   node aedes_broker.js PORT PREFIX [ws | wss CERT KEY [CLIENT_CA] | mqtts CERT KEY]
// where PREFIX is the npm prefix aedes was installed into. ws takes MQTT
// over WebSockets (aedes-server-factory), wss the same behind node's TLS,
// asking for a client certificate of CLIENT_CA when one is named, mqtts
// MQTT on node's TLS. Writes one line per event to standard output, so
// that tests (and the benchmark) can wait for them.
'use strict'

const fs = require('node:fs')
const net = require('node:net')
const { pathToFileURL } = require('node:url')

const [port, prefix, kind, cert, key, clientCa] = process.argv.slice(2)

function log (line) {
  process.stdout.write(line + '\n')
}

function listener (broker) {
  if (!kind) return net.createServer(broker.handle)
  const { createServer } = require(require.resolve('aedes-server-factory', { paths: [prefix] }))
  if (kind === 'ws') return createServer(broker, { ws: true })
  const https = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) }
  if (kind === 'mqtts') return createServer(broker, { tls: https })
  if (clientCa) Object.assign(https, { ca: fs.readFileSync(clientCa), requestCert: true, rejectUnauthorized: true })
  return createServer(broker, { ws: true, https })
}

// aedes starts each connection's packet ids at a random number, while the
// unacknowledged messages of a kept session keep theirs: a new message can
// get the id of an old one, and its PUBACK then removes the old one from the
// session, which is never sent again. One counter per client id, shared by
// all its connections, keeps the ids of a session apart.
function sharedPacketIds () {
  const next = new Map()
  return (client, packet, done) => {
    const id = packet.clientId
    if (id) {
      if (!next.has(id)) next.set(id, client._nextId)
      Object.defineProperty(client, '_nextId', { get: () => next.get(id), set: (value) => next.set(id, value) })
    }
    done(null, true)
  }
}

async function main () {
  const { Aedes } = await import(pathToFileURL(require.resolve('aedes', { paths: [prefix] })).href)
  const broker = await Aedes.createBroker({ preConnect: sharedPacketIds() })
  broker.on('client', (client) => log(`connected ${client.id}`))
  broker.on('clientDisconnect', (client) => log(`disconnected ${client.id}`))
  broker.on('clientError', (client, err) => log(`error ${client.id} ${err.message}`))
  broker.on('subscribe', (subscriptions, client) => {
    for (const s of subscriptions) log(`subscribed ${client.id} ${s.topic} ${s.qos}`)
  })
  const server = listener(broker)
  server.on('tlsClientError', (err) => log(`tls error ${err.message}`))
  server.listen(Number(port), '127.0.0.1', () => log(`listening ${port}`))
  // Nothing is kept across runs: a stop is an exit, which resets every client.
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0))
}

main().catch((err) => {
  log(`failed ${err.message}`)
  process.exit(1)
})
