// A Sparkplug B edge node for the end-to-end tests, made with the npm
// package sparkplug-client (its payload encoder is independent of the
// host's schema file). Usage: node edge_node.js <broker url> <group> <node>
//
// It publishes its birth on connect, prints "ready", prints every NCMD it
// receives as "ncmd <json>", and takes orders on the MQTT topic
// test/edge/<group>/<node> (JSON):
//   {"op":"data","metrics":[{"name":"temp","type":"Int32","value":7}]}
//   {"op":"death","bdSeq":6}    an NDEATH with that bdSeq
//   {"op":"birth"}              a new NBIRTH
//   {"op":"burst","count":N}    N data messages as fast as it can
const sparkplug = require('sparkplug-client');
const payloads = require('sparkplug-payload').get('spBv1.0');
const mqtt = require('mqtt');

const [url, group, node] = process.argv.slice(2);
const client = sparkplug.newClient({
  serverUrl: url,
  username: '',
  password: '',
  groupId: group,
  edgeNode: node,
  clientId: 'edge-' + group + '-' + node,
  version: 'spBv1.0',
  publishDeath: false,
});

function birth() {
  client.publishNodeBirth({
    timestamp: Date.now(),
    metrics: [
      // The properties a task reply carries must be declared at birth.
      { name: 'temp', type: 'Int32', value: 1, properties: { taskId: { type: 'String', value: '' }, code: { type: 'Int32', value: 0 } } },
      { name: 'label', type: 'String', value: 'start' },
    ],
  });
}

// Orders come through a connection of their own: the edge node's client
// decodes everything it receives as a Sparkplug payload.
const orders = mqtt.connect(url, { clientId: 'orders-' + group + '-' + node });
let subscribed = false;
let born = false;
const announce = () => { if (subscribed && born) console.log('ready'); };
orders.on('connect', () => {
  orders.subscribe('test/edge/' + group + '/' + node, { qos: 0 }, () => { subscribed = true; announce(); });
});

client.on('birth', () => {
  birth();
  born = true;
  announce();
});

client.on('ncmd', (payload) => {
  console.log('ncmd ' + JSON.stringify(payload, (k, v) => (v && v.low !== undefined && v.high !== undefined ? Number(v.toString()) : v)));
});

orders.on('message', (topic, message) => {
  if (topic !== 'test/edge/' + group + '/' + node) return;
  const order = JSON.parse(message.toString());
  if (order.op === 'data') {
    client.publishNodeData({ timestamp: Date.now(), metrics: order.metrics });
    console.log('sent data');
  } else if (order.op === 'death') {
    const death = payloads.encodePayload({
      timestamp: Date.now(),
      metrics: [{ name: 'bdSeq', type: 'UInt64', value: order.bdSeq }],
    });
    client.client.publish('spBv1.0/' + group + '/NDEATH/' + node, Buffer.from(death));
    console.log('sent death');
  } else if (order.op === 'birth') {
    birth();
    console.log('sent birth');
  } else if (order.op === 'burst') {
    for (let i = 0; i < order.count; i++) {
      client.publishNodeData({ timestamp: Date.now(), metrics: [{ name: 'temp', type: 'Int32', value: i }] });
    }
    console.log('sent burst');
  }
});
