// Live refresh: the agent pushes a message on every change through its web
// socket (same host name as the page, the port from the login object's
// "websocketUrl", which reads ":<port>"); when the socket cannot be used the
// server-sent events of /sse carry the same news. Bursts of changes are
// gathered into one refresh.

const quietMs = 500;
const retryMs = 5000;

export class LiveChannel {
  constructor(websocketUrl, onChange) {
    this.websocketUrl = websocketUrl || '';
    this.onChange = onChange;
    this.socket = null;
    this.events = null;
    this.timer = null;
    this.retry = null;
    this.closed = false;
    this.socketFailures = 0;
  }

  socketAddress() {
    const match = /^:(\d+)$/.exec(this.websocketUrl);
    if (!match) {
      return null;
    }
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + location.hostname.replace(/^([^[].*:.*)$/, '[$1]') + ':' + match[1] + '/';
  }

  open() {
    const address = this.socketAddress();
    if (address && this.socketFailures < 3) {
      this.openSocket(address);
    } else {
      this.openEvents();
    }
  }

  openSocket(address) {
    let opened = false;
    const socket = new WebSocket(address);
    this.socket = socket;
    socket.addEventListener('open', () => {
      opened = true;
      this.socketFailures = 0;
    });
    socket.addEventListener('message', () => this.changed());
    socket.addEventListener('close', () => {
      if (this.socket !== socket || this.closed) {
        return;
      }
      this.socket = null;
      if (!opened) {
        this.socketFailures += 1;
      }
      this.retry = setTimeout(() => this.open(), retryMs);
    });
  }

  openEvents() {
    const events = new EventSource('/sse', { withCredentials: false });
    this.events = events;
    events.addEventListener('message', () => this.changed());
  }

  changed() {
    if (this.timer !== null) {
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.closed) {
        this.onChange();
      }
    }, quietMs);
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    clearTimeout(this.retry);
    if (this.socket) {
      this.socket.close();
      this.socket = null;
    }
    if (this.events) {
      this.events.close();
      this.events = null;
    }
  }
}
