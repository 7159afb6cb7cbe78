// Preloaded (node --import) into a server: every TCP connection one of its listeners
// accepts is printed as "tvr-peer: connection N", and every HTTP request as
// "tvr-peer: METHOD on connection N", so a test can count what a client opened.
import net from 'node:net';

let count = 0;
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  this.on('connection', (socket) => {
    count += 1;
    socket.tvrConnection = count;
    process.stderr.write(`tvr-peer: connection ${count}\n`);
  });
  this.on('request', (req) => {
    process.stderr.write(`tvr-peer: ${req.method} on connection ${req.socket.tvrConnection}\n`);
  });
  return listen.apply(this, args);
};
