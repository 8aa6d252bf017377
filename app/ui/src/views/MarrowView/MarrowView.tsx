import { useCallback, useEffect, useRef, useState } from "react";
import {
  marrowConnect,
  marrowDel,
  marrowDisconnect,
  marrowGet,
  marrowScan,
  marrowStatus,
  NO_MARROW_CONNECTION,
  type Json,
  type MarrowConnection,
} from "../../api";
import { PromptDialog } from "../../components/PromptDialog";
import { CenteredSpinner, Spinner } from "../../components/Spinner";
import { failsAs, useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useOpen, useStatus } from "../../providers/StatusProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
import { editClosed } from "./edits";
import { MarrowKeyEditor } from "./MarrowKeyEditor";
import {
  DEFAULT_PATTERN,
  DEFAULT_PORT,
  keyGoneNotice,
  VALUE_PAGE_SIZE,
  hasTtl,
  initialHost,
  keyCountLabel,
  keyId,
  readKeyDetail,
  readScan,
  renameable,
  renameInList,
  sameKey,
  sendCommand,
  stringEditable,
  ttlCommand,
  ttlRemoved,
  expiryFoundNoKey,
  isZero,
  noSuchKey,
  type Arg,
  type KeyDetail,
  type KeyName,
} from "./marrow";
import { NewKeyDialog } from "./NewKeyDialog";

/** A key's detail together with the key it belongs to and, for a big
 *  value, the page of it that the detail holds. */
interface Shown {
  key: KeyName;
  detail: KeyDetail;
  at: ValuePage;
  /** The connection the key was read over: the detail shows only while it
   *  is the view's. */
  conn: MarrowConnection;
}

/** The keys scanned so far and the cursor that continues the scan. */
interface Scanned {
  keys: KeyName[];
  cursor: string;
}
const NO_KEYS: Scanned = { keys: [], cursor: "0" };

/** Which page of a big value is shown, and how many elements a page holds. */
interface ValuePage {
  page: number;
  size: number;
}

export function MarrowView() {
  const toast = useToast();
  const { status } = useStatus();
  const fail = toastError(toast);
  // The Marrow connection, or null while there is none: every key shown was
  // read over it and every change goes over it.
  const { value: server, load: findServer, reset: setServer } = useLoad<MarrowConnection | null>(null);
  // Closed (by a Disconnect) it is no connection; calls on it are refused.
  const connected = useOpen(server);
  const conn = connected && server !== null ? server : NO_MARROW_CONNECTION;
  const exec = (args: readonly Arg[]) => sendCommand(conn, args);
  const [host, setHost] = useState(() => initialHost(status.detail));
  const [port, setPort] = useState(DEFAULT_PORT);
  const [pattern, setPattern] = useState(DEFAULT_PATTERN);
  const { value: scanned, loading: scanning, load: scanLoad, reset: resetKeys, setValue: setScanned } = useLoad(NO_KEYS, {
    onError: fail,
  });
  const { keys, cursor } = scanned;
  const [chosen, setChosen] = useState<KeyName | null>(null);
  // The string being edited, for the key (over the connection) it was edited
  // from, with the value it was edited from as read (`base`), which a save
  // compares. It outlasts a reload of the key (after a change of its time to
  // live) and ends when a save is done, the text is discarded or another key
  // is chosen. A save refused because the value changed keeps the text
  // (`refused`), and `base` becomes the value that the read after the
  // refusal brings (null until it does), shown beside the text: the next
  // save compares that value, whatever a later reload (after a change of the
  // time to live) brings, so it writes over the value shown or nothing.
  const [edited, setEdited] = useState<{
    key: KeyName;
    conn: MarrowConnection;
    base: string | null;
    text: string;
    refused: boolean;
  } | null>(null);
  const editedRef = useRef(edited);
  editedRef.current = edited;
  // The key chosen in the list as it is now, for work that ends later.
  const chosenRef = useRef<KeyName | null>(null);
  const pick = (key: KeyName | null) => {
    chosenRef.current = key;
    setChosen(key);
    setEdited(null);
  };
  const isChosen = (key: KeyName) => sameKey(chosenRef.current, key);
  // The elements on a page of a big value, as last chosen.
  const [pageSize, setPageSize] = useState(VALUE_PAGE_SIZE);
  // Only the reply for the key chosen last is shown.
  const { value: shown, loading: reading, load: read, reset: resetShown } = useLoad<Shown | null>(null, { onError: fail });
  const { busy, run } = useAction({ onError: fail });
  const [ttlField, setTtlField] = useState("");
  // The dialogs keep the connection (and key) they were opened for, and show
  // only while it is the view's. Each opening of New key is an object of its
  // own: a create ends in the dialog it began in, never in one opened after
  // that one was cancelled.
  const [newKeyOpen, setNewKeyOpen] = useState<{ conn: MarrowConnection } | null>(null);
  const newKeyRef = useRef(newKeyOpen);
  newKeyRef.current = newKeyOpen;
  const [renameOpen, setRenameOpen] = useState<{ conn: MarrowConnection; key: KeyName } | null>(null);

  // A connection held by the backend from an earlier visit is found again;
  // a failure to ask is not shown.
  useEffect(() => {
    void findServer(() => marrowStatus());
  }, [findServer]);

  // Big values come a page at a time; a page past the end (after removals)
  // gives way to the last one. Resolves with what it shows, or null when
  // it failed or a newer load overtook it.
  const loadKey = useCallback(
    async (key: KeyName, at: ValuePage) => {
      let loaded = null as Shown | null;
      const taken = await read(async () => {
        const get = (page: number) =>
          marrowGet(conn, key.text, { keyBase64: key.bytes, offset: page * at.size, count: at.size }).then(readKeyDetail);
        let detail = await get(at.page);
        if (detail.total !== null && detail.total > 0 && detail.offset >= detail.total) {
          at = { page: Math.ceil(detail.total / at.size) - 1, size: at.size };
          detail = await get(at.page);
        }
        loaded = { key, detail, at, conn };
        return loaded;
      });
      return taken ? loaded : null;
    },
    [read, conn],
  );
  // After a change: the key again, at the page shown, while it is still the
  // one chosen. A change that ends after another key was chosen (an in-place
  // edit ended by the click on that key) loads nothing, so the other key's
  // reply is the one shown. The first read after a refused save gives the
  // value that the next save compares.
  const reload = async (key: KeyName) => {
    if (!isChosen(key)) return;
    const loaded = await loadKey(key, shown !== null && sameKey(shown.key, key) ? shown.at : { page: 0, size: pageSize });
    if (loaded === null) return;
    // A string's edit that the value read now leaves nowhere to be shown
    // (another client made the key another type, or a value that cannot be
    // edited here) is closed, and the text typed is told.
    const open = editedRef.current;
    if (open !== null && open.conn === loaded.conn && sameKey(open.key, key) && !stringEditable(loaded.detail)) {
      setEdited(null);
      toast(editClosed(open.text, open.key), "error");
      return;
    }
    setEdited((e) =>
      e !== null && e.refused && e.base === null && e.conn === loaded.conn && sameKey(e.key, key) ? { ...e, base: loaded.detail.text ?? "" } : e,
    );
  };

  // A key chosen, or another page, is shown from its top.
  const detailPane = useRef<HTMLDivElement>(null);
  const toTop = () => detailPane.current?.scrollTo?.({ top: 0 });

  const choose = (key: KeyName) => {
    pick(key);
    toTop();
    void loadKey(key, { page: 0, size: pageSize });
  };

  const turnPage = (at: ValuePage) => {
    if (shown === null || !isChosen(shown.key)) return;
    toTop();
    setPageSize(at.size);
    void loadKey(shown.key, at);
  };

  const forgetKey = () => {
    pick(null);
    resetShown(null);
  };

  const connect = () =>
    run(async () => {
      setServer(await marrowConnect(host, parseInt(port, 10)));
      resetKeys(NO_KEYS);
      forgetKey();
    });

  // The connection is closed before the request goes, so a failure shows
  // nothing and still leaves nothing read over it on the page.
  const disconnect = async () => {
    try {
      await marrowDisconnect();
    } catch {
      // Nothing to show: the view is disconnected either way.
    }
    setServer(null);
    resetKeys(NO_KEYS);
    forgetKey();
  };

  const scan = (afresh: boolean) =>
    scanLoad(async (before) => {
      const found = readScan(await marrowScan(conn, afresh ? "0" : before.cursor, pattern));
      return { keys: afresh ? found.keys : [...before.keys, ...found.keys], cursor: found.cursor };
    });
  const setKeys = (change: (list: KeyName[]) => KeyName[]) => setScanned((s) => ({ ...s, keys: change(s.keys) }));

  // The detail of the key chosen in the list; none while the reply for a
  // newly chosen key is awaited. The key actions work on this key only.
  const showing = shown !== null && shown.conn === conn && sameKey(shown.key, chosen) ? shown : null;
  const current = showing?.key ?? null;

  // A key deleted, or found gone, leaves the list and the detail.
  const dropKey = (key: KeyName) => {
    setKeys((list) => list.filter((k) => !sameKey(k, key)));
    if (isChosen(key)) forgetKey();
  };
  const keyGone = (key: KeyName) => {
    toast(keyGoneNotice(key), "error");
    dropKey(key);
  };

  // Sends an expiry command; a reply that found no key (another client
  // deleted it) is reported as such, never as done. A time to live of 0
  // (`removes`) deletes the key. A string's unsaved edit is kept. False when
  // it failed.
  const expiry = async (key: KeyName, args: Arg[], notice: string, removes = false) => {
    let gone = false;
    const sent = await run(
      failsAs(`Expiry of key ${key.text}`, async () => {
        gone = await expiryFoundNoKey(args, await exec(args), exec);
      }),
    );
    if (!sent) return false;
    if (gone) keyGone(key);
    else {
      toast(notice, "success");
      if (removes) dropKey(key);
      else void reload(key);
    }
    return true;
  };

  const setTtl = async () => {
    if (current === null) return;
    const built = ttlCommand(current, ttlField);
    if ("error" in built) {
      toast(built.error, "error");
      return;
    }
    if (await expiry(current, built.args, built.notice, built.removes)) setTtlField("");
  };

  const persist = async () => {
    if (current === null) return;
    setTtlField("");
    await expiry(current, ["PERSIST", current], ttlRemoved(current));
  };

  // The new name as typed: key names may begin or end with blanks, so the
  // name is not trimmed, and the name unchanged sends nothing.
  const rename = async (newName: string) => {
    const opened = renameOpen;
    setRenameOpen(null);
    if (opened === null) return;
    const old = opened.key;
    if (!renameable(old) || newName.trim() === "" || newName === old.text) return;
    // Another client may have deleted the key: RENAME then fails with "no
    // such key", which is reported as for every other action on a gone key.
    let gone = false;
    const renamed = await run(
      failsAs(`Rename of key ${old.text} to ${newName}`, async () => {
        try {
          await sendCommand(opened.conn, ["RENAME", old, newName]);
        } catch (e) {
          if (!noSuchKey(e)) throw e;
          gone = true;
        }
      }),
    );
    if (!renamed) return;
    if (gone) {
      keyGone(old);
      return;
    }
    toast(`Renamed ${old.text} to ${newName}`, "success");
    setKeys((list) => renameInList(list, old, newName));
    if (isChosen(old)) choose({ text: newName });
  };

  const remove = async () => {
    if (current === null) return;
    const key = current;
    let reply: Json = null;
    const sent = await run(
      failsAs(`Delete of key ${key.text}`, async () => {
        reply = await marrowDel(conn, key.text, key.bytes);
      }),
    );
    if (!sent) return;
    // DEL answers 0 when another client deleted the key first.
    if (isZero(reply)) {
      keyGone(key);
      return;
    }
    toast(`Deleted ${key.text}`, "success");
    dropKey(key);
  };

  // The new key is listed and chosen when its dialog is still open; after
  // the dialog was cancelled the notice alone tells of it, and what is
  // shown now stays.
  const created = (opened: { conn: MarrowConnection }) => (key: string) => {
    if (newKeyRef.current !== opened) return;
    setNewKeyOpen(null);
    void scan(true);
    choose({ text: key });
  };

  if (!connected) {
    return (
      <div className="marrow-connect centered">
        <div className="connect-box marrow-box">
          <h1 className="connect-title">Marrow</h1>
          <p className="connect-subtitle">Connect to the Marrow port (RESP / Redis protocol)</p>
          {server?.lost != null && (
            <p className="marrow-note" role="alert">
              {server.detail !== "" ? `Disconnected from ${server.detail}: ${server.lost}` : `Disconnected: ${server.lost}`}
            </p>
          )}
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

  const detail = showing?.detail;
  const edit = showing !== null && edited !== null && edited.conn === conn && sameKey(edited.key, showing.key) ? edited : null;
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
          <button className="btn" title="New key" onClick={() => setNewKeyOpen({ conn })}>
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
                className={sameKey(k, chosen) ? "key-row mono active" : "key-row mono"}
                title={k.bytes === undefined ? k.text : `${k.text} (name not valid UTF-8)`}
                onClick={() => choose(k)}
              >
                {k.text}
                {k.bytes !== undefined && <span className="key-tag">binary</span>}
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
          <span className="muted mono">{conn.detail}</span>
          <span className="spacer" />
          <button className="btn" onClick={() => void disconnect()}>
            Disconnect
          </button>
        </div>
        <div className="marrow-detail" ref={detailPane}>
          {showing === null || detail === undefined ? (
            chosen !== null && reading ? (
              <CenteredSpinner />
            ) : (
              <div className="empty-state">Select a key</div>
            )
          ) : (
            <>
              <div className="key-header">
                <span className="mono key-name" title={showing.key.text}>
                  {showing.key.text}
                </span>
                <span className="badge badge-muted">{detail.type}</span>
                {hasTtl(detail) && <span className="badge badge-muted">TTL {detail.ttl}s</span>}
                <span className="spacer" />
                <button
                  className="btn"
                  disabled={busy || !renameable(showing.key)}
                  title={renameable(showing.key) ? undefined : "This key's name cannot be renamed here"}
                  onClick={() => setRenameOpen({ conn, key: showing.key })}
                >
                  Rename
                </button>
                <button className="btn btn-danger" disabled={busy} onClick={() => void remove()}>
                  Delete key
                </button>
              </div>
              {!renameable(showing.key) && (
                <p className="marrow-note" role="note">
                  {showing.key.bytes !== undefined
                    ? "This key's name is not valid UTF-8: it is shown with � in place of the bytes that are not, and cannot be renamed here. Every other action uses the name's own bytes."
                    : "This key's name holds a line break, which the rename field cannot keep: it cannot be renamed here."}
                </p>
              )}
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
                key={keyId(showing.key)}
                conn={conn}
                keyName={showing.key}
                detail={detail}
                text={edit?.text ?? detail.text ?? ""}
                shownText={edit?.base ?? detail.text ?? ""}
                onText={(t) =>
                  setEdited({
                    key: showing.key,
                    conn,
                    base: edit !== null ? edit.base : (detail.text ?? ""),
                    text: t,
                    refused: edit?.refused ?? false,
                  })
                }
                refused={edit?.refused ?? false}
                keepRefused={() => {
                  const key = showing.key;
                  setEdited((e) => (e !== null && e.conn === conn && sameKey(e.key, key) ? { ...e, refused: true, base: null } : e));
                }}
                endEdit={(saved) => {
                  const key = showing.key;
                  // After a save: an edit of another key begun since is left
                  // alone, and one typed on since compares the text saved.
                  setEdited((e) =>
                    saved === undefined || e === null
                      ? null
                      : e.conn !== conn || !sameKey(e.key, key)
                        ? e
                        : e.text === saved
                          ? null
                          : { ...e, base: saved, refused: false },
                  );
                }}
                reload={() => reload(showing.key)}
                onGone={() => keyGone(showing.key)}
                page={showing.at}
                onPage={turnPage}
              />
            </>
          )}
        </div>
      </section>

      {newKeyOpen?.conn === conn && (
        <NewKeyDialog conn={newKeyOpen.conn} onCreated={created(newKeyOpen)} onCancel={() => setNewKeyOpen(null)} />
      )}
      {renameOpen !== null && renameOpen.conn === conn && (
        <PromptDialog
          title="Rename key"
          label="New key name"
          initial={renameOpen.key.text}
          confirmLabel="Rename"
          exact
          onConfirm={(name) => void rename(name)}
          onCancel={() => setRenameOpen(null)}
        />
      )}
    </div>
  );
}
