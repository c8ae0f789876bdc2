// An aedes broker on one loopback port, for running the end-to-end tests
// against a second server. Usage: node aedes_broker.js PORT PREFIX, where
// PREFIX is the npm prefix aedes was installed into. Writes one line per
// event to standard output, so that tests can wait for them.
'use strict'

const net = require('node:net')
const { pathToFileURL } = require('node:url')

const [port, prefix] = process.argv.slice(2)

function log (line) {
  process.stdout.write(line + '\n')
}

async function main () {
  const { Aedes } = await import(pathToFileURL(require.resolve('aedes', { paths: [prefix] })).href)
  const broker = await Aedes.createBroker()
  broker.on('client', (client) => log(`connected ${client.id}`))
  broker.on('clientDisconnect', (client) => log(`disconnected ${client.id}`))
  broker.on('clientError', (client, err) => log(`error ${client.id} ${err.message}`))
  broker.on('subscribe', (subscriptions, client) => {
    for (const s of subscriptions) log(`subscribed ${client.id} ${s.topic} ${s.qos}`)
  })
  const server = net.createServer(broker.handle)
  server.listen(Number(port), '127.0.0.1', () => log(`listening ${port}`))
  // Nothing is kept across runs: a stop is an exit, which resets every client.
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0))
}

main().catch((err) => {
  log(`failed ${err.message}`)
  process.exit(1)
})
