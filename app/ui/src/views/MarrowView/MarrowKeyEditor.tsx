import { useEffect, useRef, useState, type ReactNode } from "react";
import type { MarrowConnection } from "../../api";
import { Pager } from "../../components/Pager";
import { failsAs, useAction } from "../../data/useAction";
import { toastError, useToast } from "../../providers/ToastProvider";
import { editableText, type Arg, type KeyDetail, type KeyName } from "./marrow";
import { editClosed, edits, outcomeNotice, sendEdit, type EditKind, type EditOutcome } from "./edits";

/** A cell that shows its text and turns into an input on a double-click.
 *  Enter or leaving the input ends the edit and passes a changed text on,
 *  with the text the cell showed when the edit began (`shown`), to the
 *  `onCommit` given then: the cell may be shown again meanwhile with another
 *  value read (a reload), even of a key that another client replaced by one
 *  of another type, which the user never saw. Escape ends it without passing
 *  anything. A reload that no longer shows the cell for editing (the key
 *  became another type, the value grew too long or is no longer UTF-8, the
 *  row left the page) takes the input away with it: the text typed is then
 *  passed to `onClosed`, with nothing written, so that the user hears of it. */
export function InlineEdit({
  text,
  onCommit,
  onClosed,
  disabled,
}: {
  text: string;
  onCommit: (t: string, shown: string) => void;
  onClosed?: (typed: string) => void;
  disabled?: boolean;
}) {
  // The text shown when the edit began and where it goes; null while not
  // editing.
  const [begun, setBegun] = useState<{ shown: string; commit: (t: string, shown: string) => void } | null>(null);
  const [draft, setDraft] = useState(text);
  // One edit ends once: Enter unmounts the input, which may also blur it.
  const ended = useRef(false);
  // What the cell's removal finds: the text of an edit still open, and
  // whom to tell.
  const open = useRef<string | null>(null);
  open.current = begun !== null && !ended.current ? draft : null;
  const closed = useRef(onClosed);
  closed.current = onClosed;
  useEffect(
    () => () => {
      if (open.current !== null && !ended.current) {
        ended.current = true;
        closed.current?.(open.current);
      }
    },
    [],
  );

  const end = (commit: boolean) => {
    if (ended.current || begun === null) return;
    ended.current = true;
    setBegun(null);
    if (commit && draft !== begun.shown) begun.commit(draft, begun.shown);
  };

  if (begun === null) {
    return (
      <span
        className="inline-edit"
        title="Double-click to edit"
        onDoubleClick={() => {
          if (disabled) return;
          ended.current = false;
          setDraft(text);
          setBegun({ shown: text, commit: onCommit });
        }}
      >
        {text}
      </span>
    );
  }
  return (
    <input
      className="input mono inline-edit-input"
      autoFocus
      aria-label="Edit value"
      value={draft}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={() => end(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") end(true);
        else if (e.key === "Escape") end(false);
      }}
    />
  );
}

interface EditorProps {
  /** The Marrow connection the key was read over: every change goes there. */
  conn: MarrowConnection;
  keyName: KeyName;
  detail: KeyDetail;
  /** The string being edited (kind "string"), and the value it was edited
   *  from as read: a save changes the string only while it holds that. */
  text: string;
  shownText: string;
  onText: (t: string) => void;
  /** Whether a save of the text was refused because the value had changed:
   *  `shownText` is then the value read after the refusal, shown beside the
   *  text, which the next save compares. */
  refused: boolean;
  /** Keeps the text after a refused save. */
  keepRefused: () => void;
  /** Drops the string's edit, once a save has been answered. Given the text
   *  a save stored, an edit typed on since then is kept, compared with that
   *  text on its next save. */
  endEdit: (saved?: string) => void;
  /** Reloads the key after a change. */
  reload: () => Promise<unknown>;
  /** Called when a change finds that the key no longer exists. */
  onGone: () => void;
  /** The page of a big value that is shown, and the way to another. */
  page: { page: number; size: number };
  onPage: (at: { page: number; size: number }) => void;
}

const countLabel = (n: number, what: string) => `${n.toLocaleString()} ${what}${n === 1 ? "" : "s"}`;
const bytesLabel = (n: number) => countLabel(n, "byte");

/** The note of a value of which only the start is shown. */
const cutNote = (bytes: number) => `Showing the start of a value of ${bytesLabel(bytes)}: a value this long cannot be edited here.`;

/** A string of the value as a cell: a binary one by its length; a long one
 *  (`cut`) by its start, marked, as plain text; one that a one-line input
 *  cannot hold (a line break) as plain text; any other as an `InlineEdit`
 *  when `onCommit` is given. */
function Cell({
  text,
  binary,
  cut,
  onCommit,
  onClosed,
  disabled,
}: {
  text: string;
  binary?: number;
  cut?: { start: string; bytes: number };
  onCommit?: (t: string, shown: string) => void;
  onClosed?: (typed: string) => void;
  disabled?: boolean;
}) {
  if (binary !== undefined) {
    return (
      <span className="binary-cell" title="Not valid UTF-8: shown by its length, and not editable here">
        binary · {bytesLabel(binary)}
      </span>
    );
  }
  if (cut !== undefined) {
    return (
      <span title={cutNote(cut.bytes)}>
        <span className="binary-cell">start of {bytesLabel(cut.bytes)} · </span>
        {cut.start}
      </span>
    );
  }
  if (onCommit === undefined) return <span title={text}>{text}</span>;
  if (!editableText(text, false)) {
    return (
      <span className="inline-edit" title="Holds a line break: not editable in place">
        {text}
      </span>
    );
  }
  return <InlineEdit text={text} disabled={disabled} onCommit={onCommit} onClosed={onClosed} />;
}

/** Edits a key's value by its kind. Every change (a string saved, or a
 *  change to a list, hash, set or sorted set) is one script that changes the
 *  value or element shown or nothing (edits.ts). On success the key
 *  reloads; on failure the error shows and nothing clears. A change that
 *  found the key gone, of another type, or without the value or element
 *  shown says so and shows the key as it is now (or leaves it, when gone);
 *  a string's save refused so keeps the text typed, beside the value read
 *  since, for the user to save again over that value or discard.
 *  A string the page cannot show exactly (not UTF-8, cut, or with carriage
 *  returns) is never written back: it is not editable, and Save is off. Big
 *  values show a page at a time. Every command goes over `conn`, the
 *  connection the key was read over. */
export function MarrowKeyEditor({
  conn,
  keyName,
  detail,
  text,
  shownText,
  onText,
  refused,
  keepRefused,
  endEdit,
  reload,
  onGone,
  page,
  onPage,
}: EditorProps) {
  const toast = useToast();
  const { busy, run } = useAction({ onError: toastError(toast) });
  const [addFirst, setAddFirst] = useState("");
  const [addSecond, setAddSecond] = useState("");

  // A change: done only when the script says so; `answered` runs whatever
  // the script did, and `reloaded` once the key was read again after it.
  const change = (
    kind: EditKind,
    args: Arg[],
    done?: () => void,
    answered?: (outcome: EditOutcome) => void,
    reloaded?: (outcome: EditOutcome) => void,
  ) =>
    run(failsAs(`Change of key ${keyName.text}`, async () => {
      const outcome = await sendEdit(conn, args);
      answered?.(outcome);
      if (outcome === "gone") {
        onGone();
        return;
      }
      if (outcome === "done") done?.();
      else toast(outcomeNotice(outcome, kind, keyName), "error");
      await reload();
      reloaded?.(outcome);
    }));
  // An in-place edit that a reload took away is told, never dropped unsaid;
  // one that goes with the connection (a failure closed it) is not, since
  // the view then says why it is disconnected.
  const closedEdit = (typed: string) => {
    if (!conn.closed) toast(editClosed(typed, keyName), "error");
  };
  const clearAdds = () => {
    setAddFirst("");
    setAddSecond("");
  };
  const removeButton = (title: string, kind: EditKind, args: Arg[], refused?: string) => (
    <button className="btn-icon" title={refused ?? title} disabled={busy || refused !== undefined} onClick={() => void change(kind, args)}>
      ✕
    </button>
  );
  const binaryAt = (pointer: string) => detail.binary.get(pointer);
  const cutAt = (pointer: string) => detail.long.get(pointer);
  // A cell's whole text as its title, unless only its start is shown.
  const titleAt = (pointer: string, text: string) => (cutAt(pointer) === undefined ? text : undefined);
  const NOT_REMOVABLE = "Not valid UTF-8: cannot be removed here";
  // A field is removed only while it holds the value shown, which the page
  // cannot send back when it is not UTF-8.
  const VALUE_NOT_REMOVABLE = "Its value is not valid UTF-8: cannot be removed here";
  const pager =
    detail.total !== null && detail.total > page.size ? (
      <Pager
        page={page.page}
        pageSize={page.size}
        total={detail.total}
        currentCount={detail.kind === "hash" || detail.kind === "zset" ? detail.pairs.length : detail.items.length}
        onPage={(p) => onPage({ page: p, size: page.size })}
        onPageSize={(size) => onPage({ page: 0, size })}
        busy={busy}
      />
    ) : null;
  const withPager = (table: ReactNode) => (
    <>
      {pager}
      {table}
      {detail.total !== null && pager === null && (
        <div className="muted kv-total">{countLabel(detail.total, detail.kind === "hash" ? "field" : detail.kind === "list" ? "element" : "member")}</div>
      )}
    </>
  );

  switch (detail.kind) {
    case "string": {
      const binary = binaryAt("");
      const note =
        binary !== undefined
          ? `Binary value of ${bytesLabel(binary)}: it is not valid UTF-8 text, so it is shown by its length and cannot be edited here.`
          : detail.cut && detail.length !== null
            ? cutNote(detail.length)
            : !editableText(detail.text ?? "", true)
              ? "This value holds carriage returns, which a text box cannot keep: it is shown read-only."
              : null;
      return (
        <div className="key-editor">
          {binary !== undefined ? (
            <div className="binary-value mono" aria-label="String value">
              binary · {bytesLabel(binary)}
            </div>
          ) : (
            <textarea
              className="input mono string-editor"
              aria-label="String value"
              spellCheck={false}
              readOnly={note !== null}
              value={note !== null ? (detail.text ?? "") : text}
              onChange={(e) => onText(e.target.value)}
            />
          )}
          {note !== null && (
            <p className="marrow-note" role="note">
              {note}
            </p>
          )}
          {note === null && refused && (
            <div className="marrow-refused">
              <p className="marrow-note" role="alert">
                Not saved: the value changed since it was read. Your text is kept above; Save writes it over the value stored now, shown
                here.
              </p>
              <textarea className="input mono stored-value" aria-label="Value stored now" spellCheck={false} readOnly value={shownText} />
            </div>
          )}
          <div className="key-editor-actions">
            <button
              className="btn btn-primary"
              disabled={busy || note !== null}
              onClick={() => {
                // A saved text stays in the box until the key is read again:
                // ending the edit at once would show the value read before
                // the save (the one it wrote over) until the read comes.
                const saved = text;
                void change(
                  "string",
                  edits.stringSave(keyName, shownText, saved),
                  undefined,
                  (outcome) => (outcome === "value" ? keepRefused() : outcome !== "done" ? endEdit() : undefined),
                  (outcome) => outcome === "done" && endEdit(saved),
                );
              }}
            >
              Save
            </button>
            {note === null && refused && (
              <button className="btn" disabled={busy} onClick={() => endEdit()}>
                Discard my text
              </button>
            )}
          </div>
        </div>
      );
    }

    case "hash":
    case "zset": {
      const hash = detail.kind === "hash";
      const kind = detail.kind;
      const [first, second] = hash ? ["field", "value"] : ["member", "score"];
      return (
        <div className="key-editor">
          {withPager(
            <table className="data-table kv-table">
              <thead>
                <tr>
                  <th>{first}</th>
                  <th>{second}</th>
                  <th className="x-col" aria-label="Remove" />
                </tr>
              </thead>
              <tbody>
                {detail.pairs.map(([a, b], i) => {
                  const firstBinary = binaryAt(`/${i}/0`);
                  return (
                    <tr key={`${detail.offset + i}:${a}`}>
                      <td className="mono" title={titleAt(`/${i}/0`, a)}>
                        <Cell text={a} binary={firstBinary} cut={cutAt(`/${i}/0`)} />
                      </td>
                      <td className="mono">
                        <Cell
                          text={b}
                          binary={binaryAt(`/${i}/1`)}
                          cut={cutAt(`/${i}/1`)}
                          disabled={busy}
                          onClosed={closedEdit}
                          onCommit={
                            firstBinary !== undefined
                              ? undefined
                              : (t, shown) =>
                                  void change(kind, hash ? edits.hashValue(keyName, a, shown, t) : edits.zsetScore(keyName, a, shown, t))
                          }
                        />
                      </td>
                      <td className="x-col">
                        {removeButton(
                          hash ? "Delete field" : "Remove member",
                          kind,
                          hash ? edits.hashRemove(keyName, a, b) : edits.zsetRemove(keyName, a, b),
                          firstBinary !== undefined ? NOT_REMOVABLE : binaryAt(`/${i}/1`) !== undefined ? VALUE_NOT_REMOVABLE : undefined,
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>,
          )}
          <div className="add-row">
            <input className="input mono" placeholder={first} aria-label={`New ${first}`} value={addFirst} onChange={(e) => setAddFirst(e.target.value)} />
            <input className="input mono" placeholder={second} aria-label={`New ${second}`} value={addSecond} onChange={(e) => setAddSecond(e.target.value)} />
            <button
              className="btn"
              disabled={busy || addFirst === ""}
              onClick={() =>
                void change(kind, hash ? edits.hashAdd(keyName, addFirst, addSecond) : edits.zsetAdd(keyName, addFirst, addSecond), clearAdds)
              }
            >
              Add
            </button>
          </div>
        </div>
      );
    }

    case "list": {
      // The page shown, which an edit or removal finds unchanged or refuses:
      // an edit compares the page shown when it began.
      const rows = { offset: detail.offset, items: detail.items, binary: detail.binary, long: detail.long };
      return (
        <div className="key-editor">
          {withPager(
            <table className="data-table kv-table">
              <thead>
                <tr>
                  <th className="pos-col">#</th>
                  <th>value</th>
                  <th className="x-col" aria-label="Remove" />
                </tr>
              </thead>
              <tbody>
                {detail.items.map((v, i) => {
                  const at = detail.offset + i;
                  const length = detail.total ?? detail.items.length;
                  const binary = binaryAt(`/${i}`);
                  return (
                    <tr key={at}>
                      <td className="mono pos-col">{at}</td>
                      <td className="mono">
                        <Cell
                          text={v}
                          binary={binary}
                          cut={cutAt(`/${i}`)}
                          disabled={busy}
                          onClosed={closedEdit}
                          onCommit={(t, shown) => void change("list", edits.listSet(keyName, at, shown, length, rows, t))}
                        />
                      </td>
                      <td className="x-col">
                        {removeButton(
                          "Remove element",
                          "list",
                          edits.listRemove(keyName, at, v, length, rows),
                          binary !== undefined ? NOT_REMOVABLE : undefined,
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>,
          )}
          <div className="add-row">
            <input className="input mono" placeholder="value" aria-label="New element" value={addFirst} onChange={(e) => setAddFirst(e.target.value)} />
            <button className="btn" disabled={busy || addFirst === ""} onClick={() => void change("list", edits.listPush(keyName, "front", addFirst), clearAdds)}>
              Push front
            </button>
            <button className="btn" disabled={busy || addFirst === ""} onClick={() => void change("list", edits.listPush(keyName, "back", addFirst), clearAdds)}>
              Push back
            </button>
          </div>
        </div>
      );
    }

    case "set":
      return (
        <div className="key-editor">
          {withPager(
            <table className="data-table kv-table">
              <thead>
                <tr>
                  <th>member</th>
                  <th className="x-col" aria-label="Remove" />
                </tr>
              </thead>
              <tbody>
                {detail.items.map((m, i) => {
                  const binary = binaryAt(`/${i}`);
                  return (
                    <tr key={`${detail.offset + i}:${m}`}>
                      <td className="mono" title={titleAt(`/${i}`, m)}>
                        <Cell text={m} binary={binary} cut={cutAt(`/${i}`)} />
                      </td>
                      <td className="x-col">
                        {removeButton("Remove member", "set", edits.setRemove(keyName, m), binary !== undefined ? NOT_REMOVABLE : undefined)}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>,
          )}
          <div className="add-row">
            <input className="input mono" placeholder="member" aria-label="New member" value={addFirst} onChange={(e) => setAddFirst(e.target.value)} />
            <button className="btn" disabled={busy || addFirst === ""} onClick={() => void change("set", edits.setAdd(keyName, addFirst), clearAdds)}>
              Add
            </button>
          </div>
        </div>
      );

    default:
      return <div className="empty-state">Unsupported type</div>;
  }
}
