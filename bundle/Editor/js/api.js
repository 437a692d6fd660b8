// The page's side of the launcher's plugin API: the session token, the
// gated POST calls and the keep-alive pings.
//
// The launcher opens the page at /?desktop=1#tolmar=<64 hex digits>. The token
// travels only in the fragment (never sent to the server); it is taken from
// there and the fragment is removed at once, so the token is neither shown in
// the address bar nor kept in history or bookmarks. A copy in sessionStorage
// (this window only, gone when it closes) lets a reload keep working.

const TOKEN_PATTERN = /^[0-9a-f]{64}$/;
const STORAGE_KEY = 'tolmar.session';
const KEEP_ALIVE_MS = 2 * 60 * 1000; // the launcher gives up after 15 idle minutes
const RECONNECT_MS = 5 * 1000;       // while the launcher does not answer

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
    this.offline = false; // no answer at all: the launcher is gone or unreachable
  }
}

// A random mark of 32 hex digits, for this page's runs and its window.
export function randomMark() {
  return [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function takeSessionToken() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  let token = fragment.get('tolmar');
  if (fragment.has('tolmar')) {
    history.replaceState(history.state, '', location.pathname + location.search);
  }
  if (token !== null && TOKEN_PATTERN.test(token)) {
    try { sessionStorage.setItem(STORAGE_KEY, token); } catch { /* storage may be off */ }
    return token;
  }
  try { token = sessionStorage.getItem(STORAGE_KEY); } catch { token = null; }
  return token !== null && TOKEN_PATTERN.test(token) ? token : null;
}

export class PluginApi {
  // onReach(true | false): whether the launcher answered the last call at all.
  constructor(token, onReach) {
    this.token = token;
    this.onReach = onReach;
  }

  get available() { return this.token !== null; }

  // POST /__tolmar_plugins/<action>; resolves with the JSON answer, or
  // rejects with an ApiError carrying the launcher's {"error"} text.
  async call(action, body = {}) {
    if (!this.available) throw new ApiError('Нет ключа сеанса. Откройте редактор из приложения TOLMAR.', 0);
    let response;
    try {
      response = await fetch(`/__tolmar_plugins/${action}`, {
        method: 'POST',
        headers: { 'X-TOLMAR-UI': this.token, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        cache: 'no-store',
        credentials: 'same-origin',
        redirect: 'error',
      });
    } catch {
      this.onReach?.(false);
      throw Object.assign(new ApiError('Нет связи с TOLMAR. Запущено ли приложение?', 0), { offline: true });
    }
    this.onReach?.(true);
    let answer = null;
    try { answer = await response.json(); } catch { /* reported below */ }
    if (!response.ok) {
      const message = typeof answer?.error === 'string' ? answer.error : `HTTP ${response.status}`;
      throw new ApiError(message, response.status);
    }
    if (answer === null || typeof answer !== 'object') {
      throw new ApiError(`Непонятный ответ TOLMAR (HTTP ${response.status})`, response.status);
    }
    return answer;
  }
}

// GET requests are what keeps the launcher alive; POSTs do not count. While
// the launcher does not answer, the page asks again every few seconds, so the
// indicator turns back as soon as it is there again.
export function startKeepAlive(onResult) {
  let timer = null;
  const ping = async () => {
    clearTimeout(timer);
    let alive = false;
    try {
      const response = await fetch('/__tolmar_active', { cache: 'no-store' });
      // Read to its (empty) end: a response left unread is cancelled by the
      // browser when it is collected, and shows up as a failed request.
      await response.arrayBuffer();
      alive = response.status === 204;
    } catch {
      alive = false;
    }
    onResult?.(alive);
    clearTimeout(timer);
    timer = setTimeout(ping, alive ? KEEP_ALIVE_MS : RECONNECT_MS);
  };
  ping();
  document.addEventListener('visibilitychange', () => { if (!document.hidden) ping(); });
  return () => clearTimeout(timer);
}
