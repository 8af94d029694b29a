// Starts the telegram-test-api emulator on an ephemeral loopback port, prints "listening {port}"
// and runs until its standard input closes (the test that started it has gone).
const TelegramServer = require('telegram-test-api');

const server = new TelegramServer({ host: '127.0.0.1', port: 1 });
// The emulator reads a port of 0 as its default; the listening port is taken from the socket.
server.config.port = 0;
server.start().then(() => {
  process.stdout.write(`listening ${server.server.address().port}\n`);
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
