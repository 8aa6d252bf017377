// The page Halden shows until the web interface is built: the connection
// status, read through the same bridge the interface uses, and a count of the
// run shortcuts (F5) the shell has sent.

const TOKEN_KEY = "halden-test-token";

function testHostToken() {
  const url = new URL(window.location.href);
  const token = url.searchParams.get("token");
  if (token !== null) {
    sessionStorage.setItem(TOKEN_KEY, token);
    url.searchParams.delete("token");
    history.replaceState(null, "", url.pathname + url.search + url.hash);
  }
  return sessionStorage.getItem(TOKEN_KEY) ?? "";
}

// Calls a command and resolves with its data or rejects with its error text.
async function invoke(cmd, args = {}) {
  const bridge = window.webkit?.messageHandlers?.halden;
  let envelope;
  if (bridge) {
    envelope = await bridge.postMessage({ cmd, args });
  } else {
    const response = await fetch("/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Halden-Token": testHostToken() },
      body: JSON.stringify({ cmd, args }),
    });
    envelope = await response.json();
  }
  if (envelope.ok) return envelope.data;
  throw envelope.error;
}

const listeners = new Map();
window.__haldenEmit = (name, payload) => {
  for (const callback of listeners.get(name) ?? []) callback(payload);
};
function listenEvent(name, callback) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(callback);
  return () => listeners.get(name).delete(callback);
}

function render(root) {
  root.innerHTML = "";
  const h1 = document.createElement("h1");
  h1.textContent = "Halden";
  const note = document.createElement("p");
  note.className = "note";
  note.textContent = "The interface is not built yet; this page checks the bridge.";
  const status = document.createElement("p");
  status.id = "status";
  status.textContent = "Connection: asking…";
  const shortcut = document.createElement("p");
  shortcut.id = "shortcut";
  shortcut.textContent = "Run shortcut (F5) received: 0";
  root.append(h1, note, status, shortcut);
  return { status, shortcut };
}

async function showStatus(view) {
  try {
    const s = await invoke("get_connection_status");
    view.status.textContent = s.connected
      ? `Connection: ${s.mode} — ${s.detail}`
      : `Connection: ${s.mode}`;
    view.status.dataset.state = s.connected ? "connected" : "disconnected";
  } catch (error) {
    view.status.textContent = `Connection: error — ${error}`;
    view.status.dataset.state = "error";
  }
}

const view = render(document.getElementById("root"));
let shortcuts = 0;
listenEvent("run-sql-shortcut", () => {
  shortcuts += 1;
  view.shortcut.textContent = `Run shortcut (F5) received: ${shortcuts}`;
  showStatus(view);
});
showStatus(view);
