// MQTT.js (npm "mqtt") as a peer of our programs on the same broker, over
// any URL it takes (ws://, wss://, mqtt://). Usage:
//   node mqttjs_peer.js PREFIX sub URL TOPIC QOS COUNT [CA]
//     writes "subscribed", then "LENGTH QOS HEX" for each message, and
//     exits after COUNT of them
//   node mqttjs_peer.js PREFIX pub URL TOPIC QOS HEX... [--ca CA]
//     publishes each payload (given in hex), exits once all went out
// where PREFIX is the npm prefix mqtt was installed into, and CA the file
// of the CA that signed the server's certificate.
'use strict'

const fs = require('node:fs')

const [prefix, mode, url, topic, qosText, ...rest] = process.argv.slice(2)
const mqtt = require(require.resolve('mqtt', { paths: [prefix] }))
const qos = Number(qosText)

function options (ca) {
  return { clientId: `mqttjs-${mode}-${process.pid}`, reconnectPeriod: 0, ...(ca ? { ca: fs.readFileSync(ca) } : {}) }
}

// Set once the peer has done its part: a connection that breaks while it
// closes is no failure of the programs under test.
let done = false

function fail (err) {
  if (done) process.exit(0)
  process.stdout.write(`error ${err.message}\n`)
  process.exit(1)
}

function finish (client) {
  done = true
  client.end(() => process.exit(0))
}

function subscribe () {
  const [countText, ca] = rest
  let left = Number(countText)
  const client = mqtt.connect(url, options(ca))
  client.on('error', fail)
  client.on('message', (_topic, payload, packet) => {
    process.stdout.write(`${payload.length} ${packet.qos} ${payload.toString('hex')}\n`)
    if (--left === 0) finish(client)
  })
  client.on('connect', () => {
    client.subscribe(topic, { qos }, (err) => err ? fail(err) : process.stdout.write('subscribed\n'))
  })
}

function publish () {
  const at = rest.indexOf('--ca')
  const payloads = at < 0 ? rest : rest.slice(0, at)
  const client = mqtt.connect(url, options(at < 0 ? undefined : rest[at + 1]))
  client.on('error', fail)
  client.on('connect', async () => {
    for (const hex of payloads) await client.publishAsync(topic, Buffer.from(hex, 'hex'), { qos })
    finish(client)
  })
}

if (mode === 'sub') subscribe()
else if (mode === 'pub') publish()
else fail(new Error(`unknown mode ${mode}`))
