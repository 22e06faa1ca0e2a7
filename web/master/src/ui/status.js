// The bar's line about the connection to the server: this browser's name and ID when online,
// else what is going on ("connecting", "offline", or "elsewhere" while another tab holds the
// connection). body's data-broker holds the state for the style (and for tests).
import { BrokerError } from '../broker.js';
import { formatId } from '../identity.js';
import { text } from '../text.js';

function why(error) {
  if (error instanceof BrokerError) return text.brokerRefused(error.code, error.message);
  if (error?.message === 'broker: unexpected welcome') return text.wrongWelcome;
  return text.lostConnection;
}

export function showConnection(node, { state, deviceId, error }, name) {
  document.body.dataset.broker = state;
  if (state === 'online') node.textContent = text.online(name, formatId(deviceId));
  else if (state === 'connecting') node.textContent = text.connecting;
  else if (state === 'elsewhere') node.textContent = text.elsewhere;
  else node.textContent = text.offline(why(error));
}
