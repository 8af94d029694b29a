// Runs DingTalk's own stream SDK (the npm package dingtalk-stream) against the test's fake
// platform: it registers at the fake open API, opens the fake gateway, answers what the gateway
// sends, prints each bot message it reads, and exits once the gateway closes the stream.
// Arguments: the folder whose node_modules hold the SDK, the fake open API's base URL.
'use strict';
const { createRequire } = require('node:module');
const path = require('node:path');

const [peers, apiBase] = process.argv.slice(2);
const load = createRequire(path.join(peers, 'package.json'));
const axios = load('axios');
const { DWClient, TOPIC_ROBOT } = load('dingtalk-stream');

// A guard only: a peer that never hears from the fake ends instead of hanging the test.
setTimeout(() => {
  process.stderr.write('the fake gateway never closed the stream\n');
  process.exit(2);
}, 120000).unref();

// The SDK knows only the platform's own open API; the fake stands in for it.
axios.interceptors.request.use((config) => {
  config.url = String(config.url).replace('https://api.dingtalk.com', apiBase);
  return config;
});

const client = new DWClient({ clientId: 'sdk-key', clientSecret: 'sdk-secret' });
client.registerCallbackListener(TOPIC_ROBOT, (message) => {
  const data = JSON.parse(message.data);
  process.stdout.write(`MESSAGE ${data.conversationId} ${data.msgtype} ${data.text.content}\n`);
  client.socketCallBackResponse(message.headers.messageId, null);
});
client.connect().then(() => {
  client.socket.on('close', () => process.exit(0));
});
