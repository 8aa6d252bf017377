import { useCallback, useEffect, useState } from "react";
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
import { useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useStatus } from "../../providers/StatusProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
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

/** The keys scanned so far and the cursor that continues the scan. */
interface Scanned {
  keys: string[];
  cursor: string;
}
const NO_KEYS: Scanned = { keys: [], cursor: "0" };

const text = (v: Json | undefined) => (typeof v === "string" ? v : "");

export function MarrowView() {
  const toast = useToast();
  const { status } = useStatus();
  const fail = toastError(toast);
  // The detail of the server connected to, or null while there is none.
  const { value: server, load: findServer, reset: setServer } = useLoad<string | null>(null);
  const [host, setHost] = useState(() => initialHost(status.detail));
  const [port, setPort] = useState(DEFAULT_PORT);
  const [pattern, setPattern] = useState(DEFAULT_PATTERN);
  const { value: scanned, loading: scanning, load: scanLoad, reset: resetKeys, setValue: setScanned } = useLoad(NO_KEYS, {
    onError: fail,
  });
  const { keys, cursor } = scanned;
  const [chosen, setChosen] = useState<string | null>(null);
  // Only the reply for the key chosen last is shown.
  const { value: shown, load: read, reset: resetShown } = useLoad<Shown | null>(null, { onError: fail });
  // The string being edited, for the detail it was edited from: a newly read
  // detail shows its own text again.
  const [edited, setEdited] = useState<{ of: KeyDetail; text: string } | null>(null);
  const { busy, run } = useAction({ onError: fail });
  const [ttlField, setTtlField] = useState("");
  const [newKeyOpen, setNewKeyOpen] = useState(false);
  const [renameOpen, setRenameOpen] = useState(false);

  // A connection held by the backend from an earlier visit is found again;
  // a failure to ask is not shown.
  useEffect(() => {
    void findServer(async (current) => {
      const reply = await marrowStatus();
      return isJsonObject(reply) && reply.connected === true ? text(reply.detail) : current;
    });
  }, [findServer]);

  const loadKey = useCallback(
    (key: string) => read(async () => ({ key, detail: readKeyDetail(await marrowGet(key)) })),
    [read],
  );

  const choose = (key: string) => {
    setChosen(key);
    void loadKey(key);
  };

  const forgetKey = () => {
    setChosen(null);
    resetShown(null);
  };

  const connect = () =>
    run(async () => {
      const reply = await marrowConnect(host, parseInt(port, 10));
      const detail = isJsonObject(reply) ? reply.detail : undefined;
      setServer(typeof detail === "string" && detail !== "" ? detail : `${host}:${port}`);
      resetKeys(NO_KEYS);
    });

  const disconnect = async () => {
    try {
      await marrowDisconnect();
    } catch {
      return;
    }
    setServer(null);
    resetKeys(NO_KEYS);
    forgetKey();
  };

  const scan = (afresh: boolean) =>
    scanLoad(async (before) => {
      const reply = await marrowScan(afresh ? "0" : before.cursor, pattern);
      const o = isJsonObject(reply) ? reply : {};
      const found = Array.isArray(o.keys) ? o.keys.map(text) : [];
      return { keys: afresh ? found : [...before.keys, ...found], cursor: typeof o.cursor === "string" ? o.cursor : "0" };
    });
  const setKeys = (change: (list: string[]) => string[]) => setScanned((s) => ({ ...s, keys: change(s.keys) }));

  // The key actions work on the key whose detail is shown.
  const current = shown?.key ?? null;

  const setTtl = async () => {
    if (current === null) return;
    const { args, notice } = ttlCommand(current, ttlField);
    if (!(await run(() => marrowExec(args)))) return;
    toast(notice, "success");
    setTtlField("");
    void loadKey(current);
  };

  const persist = async () => {
    if (current === null) return;
    setTtlField("");
    if (!(await run(() => marrowExec(["PERSIST", current])))) return;
    toast("TTL removed", "success");
    void loadKey(current);
  };

  const rename = async (newName: string) => {
    setRenameOpen(false);
    const old = current;
    if (old === null || newName === "" || newName === old) return;
    if (!(await run(() => marrowExec(["RENAME", old, newName])))) return;
    toast("Renamed", "success");
    setKeys((list) => renameInList(list, old, newName));
    choose(newName);
  };

  const remove = async () => {
    if (current === null) return;
    const key = current;
    if (!(await run(() => marrowDel(key)))) return;
    toast("Deleted", "success");
    setKeys((list) => list.filter((k) => k !== key));
    forgetKey();
  };

  const created = (key: string) => {
    setNewKeyOpen(false);
    void scan(true);
    choose(key);
  };

  if (server === null) {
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
          <span className="muted mono">{server}</span>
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
                text={edited?.of === detail ? edited.text : (detail.text ?? "")}
                onText={(t) => setEdited({ of: detail, text: t })}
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
