// aedes, an MQTT broker that is not mosquitto, for boatd's end-to-end smoke:
// on 127.0.0.1:PORT, taking only the user AEDES_USER with AEDES_PASSWORD
// (from the environment, not the command line, which others can read).
//
//   AEDES_USER=boat AEDES_PASSWORD=secret node broker.js PORT
//
// With AEDES_REFUSE_TOPIC and AEDES_REFUSE_UNTIL set, a subscription to that
// topic is refused (SUBACK 0x80) until the file AEDES_REFUSE_UNTIL exists.
'use strict'

const fs = require('node:fs')
const net = require('node:net')
const aedes = require('aedes')()

const port = Number(process.argv[2])
const user = process.env.AEDES_USER
const password = process.env.AEDES_PASSWORD
if (!Number.isInteger(port) || !user || password === undefined) {
  console.error('usage: AEDES_USER=NAME AEDES_PASSWORD=PASSWORD node broker.js PORT')
  process.exit(2)
}

aedes.authenticate = (client, username, given, done) => {
  if (username === user && given !== undefined && given.toString() === password) return done(null, true)
  const refused = new Error('bad user name or password')
  refused.returnCode = 4
  console.log(`refused ${client.id}`)
  done(refused, false)
}
const refusedTopic = process.env.AEDES_REFUSE_TOPIC
const refuseUntil = process.env.AEDES_REFUSE_UNTIL
aedes.authorizeSubscribe = (client, subscription, done) => {
  if (refusedTopic !== undefined && subscription.topic === refusedTopic && !fs.existsSync(refuseUntil)) {
    console.log(`refused subscription ${client.id} ${subscription.topic}`)
    return done(null, null)
  }
  done(null, subscription)
}
aedes.on('client', (client) => console.log(`connected ${client.id}`))
aedes.on('clientDisconnect', (client) => console.log(`disconnected ${client.id}`))

const server = net.createServer(aedes.handle)
server.listen(port, '127.0.0.1', () => console.log(`listening on 127.0.0.1:${port}`))

function stop () {
  server.close()
  aedes.close(() => process.exit(0))
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
