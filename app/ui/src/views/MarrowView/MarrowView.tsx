import { useCallback, useEffect, useRef, useState } from "react";
import {
  isJsonObject,
  marrowConnect,
  marrowDel,
  marrowDisconnect,
  marrowExec,
  marrowGet,
  marrowScan,
  marrowStatus,
  type Json,
} from "../../api";
import { PromptDialog } from "../../components/PromptDialog";
import { Spinner } from "../../components/Spinner";
import { useStatus } from "../../providers/StatusProvider";
import { errorText, useToast } from "../../providers/ToastProvider";
import { MarrowKeyEditor } from "./MarrowKeyEditor";
import {
  DEFAULT_PATTERN,
  DEFAULT_PORT,
  hasTtl,
  initialHost,
  keyCountLabel,
  readKeyDetail,
  renameInList,
  ttlCommand,
  type KeyDetail,
} from "./marrow";
import { NewKeyDialog } from "./NewKeyDialog";

/** A key's detail together with the key it belongs to. */
interface Shown {
  key: string;
  detail: KeyDetail;
}

const text = (v: Json | undefined) => (typeof v === "string" ? v : "");

export function MarrowView() {
  const toast = useToast();
  const { status } = useStatus();
  const [connected, setConnected] = useState(false);
  const [serverDetail, setServerDetail] = useState("");
  const [host, setHost] = useState(() => initialHost(status.detail));
  const [port, setPort] = useState(DEFAULT_PORT);
  const [pattern, setPattern] = useState(DEFAULT_PATTERN);
  const [keys, setKeys] = useState<string[]>([]);
  const [cursor, setCursor] = useState("0");
  const [scanning, setScanning] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  const [shown, setShown] = useState<Shown | null>(null);
  const [editString, setEditString] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [ttlField, setTtlField] = useState("");
  const [newKeyOpen, setNewKeyOpen] = useState(false);
  const [renameOpen, setRenameOpen] = useState(false);

  const fail = useCallback((e: unknown) => toast(errorText(e), "error"), [toast]);

  // Only the reply for the key chosen last is shown.
  const getSeq = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // A connection held by the backend from an earlier visit is found again;
  // a failure to ask is not shown.
  useEffect(() => {
    marrowStatus().then(
      (reply) => {
        if (alive.current && isJsonObject(reply) && reply.connected === true) {
          setConnected(true);
          setServerDetail(text(reply.detail));
        }
      },
      () => {},
    );
  }, []);

  const loadKey = useCallback(
    async (key: string) => {
      const seq = ++getSeq.current;
      try {
        const detail = readKeyDetail(await marrowGet(key));
        if (seq !== getSeq.current || !alive.current) return;
        setShown({ key, detail });
        if (detail.kind === "string") setEditString(detail.text ?? "");
      } catch (e) {
        if (seq === getSeq.current) fail(e);
      }
    },
    [fail],
  );

  const choose = (key: string) => {
    setChosen(key);
    setEditString(null);
    void loadKey(key);
  };

  const forgetKey = () => {
    getSeq.current++;
    setChosen(null);
    setShown(null);
    setEditString(null);
  };

  const connect = async () => {
    setBusy(true);
    try {
      const reply = await marrowConnect(host, parseInt(port, 10));
      setConnected(true);
      const detail = isJsonObject(reply) ? reply.detail : undefined;
      setServerDetail(typeof detail === "string" && detail !== "" ? detail : `${host}:${port}`);
      setKeys([]);
      setCursor("0");
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const disconnect = async () => {
    try {
      await marrowDisconnect();
    } catch {
      return;
    }
    setConnected(false);
    setKeys([]);
    forgetKey();
  };

  const scan = useCallback(
    async (afresh: boolean) => {
      setScanning(true);
      try {
        const reply = await marrowScan(afresh ? "0" : cursor, pattern);
        const o = isJsonObject(reply) ? reply : {};
        const found = Array.isArray(o.keys) ? o.keys.map(text) : [];
        setKeys((list) => (afresh ? found : [...list, ...found]));
        setCursor(typeof o.cursor === "string" ? o.cursor : "0");
      } catch (e) {
        fail(e);
      } finally {
        setScanning(false);
      }
    },
    [cursor, pattern, fail],
  );

  // Runs one server command for the chosen key with the view busy; resolves
  // whether it succeeded.
  const keyCommand = async (args: string[]): Promise<boolean> => {
    setBusy(true);
    try {
      await marrowExec(args);
      return true;
    } catch (e) {
      fail(e);
      return false;
    } finally {
      setBusy(false);
    }
  };

  // The key actions work on the key whose detail is shown.
  const current = shown?.key ?? null;

  const setTtl = async () => {
    if (current === null) return;
    const { args, notice } = ttlCommand(current, ttlField);
    if (!(await keyCommand(args))) return;
    toast(notice, "success");
    setTtlField("");
    void loadKey(current);
  };

  const persist = async () => {
    if (current === null) return;
    setTtlField("");
    if (!(await keyCommand(["PERSIST", current]))) return;
    toast("TTL removed", "success");
    void loadKey(current);
  };

  const rename = async (newName: string) => {
    setRenameOpen(false);
    const old = current;
    if (old === null || newName === "" || newName === old) return;
    if (!(await keyCommand(["RENAME", old, newName]))) return;
    toast("Renamed", "success");
    setKeys((list) => renameInList(list, old, newName));
    choose(newName);
  };

  const remove = async () => {
    if (current === null) return;
    const key = current;
    setBusy(true);
    try {
      await marrowDel(key);
    } catch (e) {
      fail(e);
      return;
    } finally {
      setBusy(false);
    }
    toast("Deleted", "success");
    setKeys((list) => list.filter((k) => k !== key));
    forgetKey();
  };

  const created = (key: string) => {
    setNewKeyOpen(false);
    void scan(true);
    choose(key);
  };

  if (!connected) {
    return (
      <div className="marrow-connect centered">
        <div className="connect-box marrow-box">
          <h1 className="connect-title">Marrow</h1>
          <p className="connect-subtitle">Connect to the Marrow port (RESP / Redis protocol)</p>
          <div className="row">
            <div className="field grow-2">
              <label className="field-label" htmlFor="marrow-host">
                Host
              </label>
              <input id="marrow-host" className="input" value={host} onChange={(e) => setHost(e.target.value)} />
            </div>
            <div className="field grow-1">
              <label className="field-label" htmlFor="marrow-port">
                Port
              </label>
              <input id="marrow-port" className="input" type="number" value={port} onChange={(e) => setPort(e.target.value)} />
            </div>
          </div>
          <button className="btn btn-primary wide" disabled={busy} onClick={() => void connect()}>
            {busy && <Spinner small />}
            Connect
          </button>
        </div>
      </div>
    );
  }

  const detail = shown?.detail;
  return (
    <div className="marrow-view fill-height">
      <aside className="marrow-keys">
        <div className="toolbar">
          <input
            className="input mono"
            aria-label="Pattern"
            placeholder="pattern e.g. user:*"
            value={pattern}
            onChange={(e) => setPattern(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void scan(true)}
          />
          <button className="btn" disabled={scanning} onClick={() => void scan(true)}>
            Scan
          </button>
          <button className="btn" title="New key" onClick={() => setNewKeyOpen(true)}>
            +
          </button>
        </div>
        <div className="key-list" role="list" aria-label="Keys">
          {keys.length === 0 ? (
            <div className="empty-state">{scanning ? "Scanning…" : "No keys — press Scan"}</div>
          ) : (
            keys.map((k, i) => (
              <div
                key={i}
                role="listitem"
                className={k === chosen ? "key-row mono active" : "key-row mono"}
                title={k}
                onClick={() => choose(k)}
              >
                {k}
              </div>
            ))
          )}
        </div>
        <div className="key-footer">
          <span className="muted" data-testid="key-count">
            {keyCountLabel(keys.length)}
          </span>
          {cursor !== "0" && (
            <button className="btn btn-small" disabled={scanning} onClick={() => void scan(false)}>
              Load more
            </button>
          )}
        </div>
      </aside>

      <section className="marrow-main">
        <div className="toolbar">
          <span className="muted mono">{serverDetail}</span>
          <span className="spacer" />
          <button className="btn" onClick={() => void disconnect()}>
            Disconnect
          </button>
        </div>
        <div className="marrow-detail">
          {chosen === null || shown === null || detail === undefined ? (
            <div className="empty-state">Select a key</div>
          ) : (
            <>
              <div className="key-header">
                <span className="mono key-name" title={shown.key}>
                  {shown.key}
                </span>
                <span className="badge badge-muted">{detail.type}</span>
                {hasTtl(detail) && <span className="badge badge-muted">TTL {detail.ttl}s</span>}
                <span className="spacer" />
                <button className="btn" disabled={busy} onClick={() => setRenameOpen(true)}>
                  Rename
                </button>
                <button className="btn btn-danger" disabled={busy} onClick={() => void remove()}>
                  Delete key
                </button>
              </div>
              <div className="ttl-row">
                <span className="field-label">TTL</span>
                <input
                  className="input ttl-input"
                  type="number"
                  aria-label="TTL seconds"
                  placeholder={hasTtl(detail) ? `${detail.ttl}s` : "no expiry"}
                  value={ttlField}
                  onChange={(e) => setTtlField(e.target.value)}
                />
                <button className="btn" disabled={busy} onClick={() => void setTtl()}>
                  Set (s)
                </button>
                <button className="btn" disabled={busy} onClick={() => void persist()}>
                  Persist
                </button>
              </div>
              <MarrowKeyEditor
                key={shown.key}
                keyName={shown.key}
                detail={detail}
                text={editString ?? ""}
                onText={setEditString}
                reload={() => loadKey(shown.key)}
              />
            </>
          )}
        </div>
      </section>

      {newKeyOpen && <NewKeyDialog onCreated={created} onCancel={() => setNewKeyOpen(false)} />}
      {renameOpen && shown !== null && (
        <PromptDialog
          title="Rename key"
          label="New key name"
          initial={shown.key}
          confirmLabel="Rename"
          onConfirm={(name) => void rename(name)}
          onCancel={() => setRenameOpen(false)}
        />
      )}
    </div>
  );
}
