// Preloaded (node --import) into example servers that hard-code port 3000: their listen
// goes to 127.0.0.1:$TVR_PEER_PORT instead, so tests never collide on a fixed port.
import net from 'node:net';

const port = Number(process.env.TVR_PEER_PORT || 0);
if (port) {
  const listen = net.Server.prototype.listen;
  net.Server.prototype.listen = function (...args) {
    if (args[0] === 3000 || args[0] === '3000') {
      const callback = typeof args[args.length - 1] === 'function' ? args[args.length - 1] : undefined;
      return callback ? listen.call(this, port, '127.0.0.1', callback) : listen.call(this, port, '127.0.0.1');
    }
    return listen.apply(this, args);
  };
}
