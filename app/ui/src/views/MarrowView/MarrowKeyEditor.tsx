import { useRef, useState } from "react";
import { marrowExec } from "../../api";
import { useAction } from "../../data/useAction";
import { toastError, useToast } from "../../providers/ToastProvider";
import type { KeyDetail } from "./marrow";

/** A cell that shows its text and turns into an input on a double-click.
 *  Enter or leaving the input ends the edit and passes a changed text on;
 *  Escape ends it without passing anything. */
export function InlineEdit({ text, onCommit, disabled }: { text: string; onCommit: (t: string) => void; disabled?: boolean }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(text);
  // One edit ends once: Enter unmounts the input, which may also blur it.
  const ended = useRef(false);

  const end = (commit: boolean) => {
    if (ended.current) return;
    ended.current = true;
    setEditing(false);
    if (commit && draft !== text) onCommit(draft);
  };

  if (!editing) {
    return (
      <span
        className="inline-edit"
        title="Double-click to edit"
        onDoubleClick={() => {
          if (disabled) return;
          ended.current = false;
          setDraft(text);
          setEditing(true);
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
  keyName: string;
  detail: KeyDetail;
  /** The string being edited (kind "string"). */
  text: string;
  onText: (t: string) => void;
  /** Reloads the key after a change. */
  reload: () => Promise<unknown>;
}

/** Edits a key's value by its kind. Every change is one server command;
 *  on success the key reloads, on failure the error shows and nothing
 *  clears. */
export function MarrowKeyEditor({ keyName, detail, text, onText, reload }: EditorProps) {
  const toast = useToast();
  const { busy, run } = useAction({ onError: toastError(toast) });
  const [addFirst, setAddFirst] = useState("");
  const [addSecond, setAddSecond] = useState("");

  const send = (args: string[], done?: () => void) =>
    run(async () => {
      await marrowExec(args);
      done?.();
      await reload();
    });
  const clearAdds = () => {
    setAddFirst("");
    setAddSecond("");
  };
  const remove = (title: string, args: string[]) => (
    <button className="btn-icon" title={title} disabled={busy} onClick={() => void send(args)}>
      ✕
    </button>
  );

  switch (detail.kind) {
    case "string":
      return (
        <div className="key-editor">
          <textarea
            className="input mono string-editor"
            aria-label="String value"
            spellCheck={false}
            value={text}
            onChange={(e) => onText(e.target.value)}
          />
          <div className="key-editor-actions">
            <button className="btn btn-primary" disabled={busy} onClick={() => void send(["SET", keyName, text])}>
              Save
            </button>
          </div>
        </div>
      );

    case "hash":
    case "zset": {
      const hash = detail.kind === "hash";
      const [first, second] = hash ? ["field", "value"] : ["member", "score"];
      return (
        <div className="key-editor">
          <table className="data-table kv-table">
            <thead>
              <tr>
                <th>{first}</th>
                <th>{second}</th>
                <th className="x-col" aria-label="Remove" />
              </tr>
            </thead>
            <tbody>
              {detail.pairs.map(([a, b], i) => (
                <tr key={`${i}:${a}`}>
                  <td className="mono" title={a}>
                    {a}
                  </td>
                  <td className="mono">
                    <InlineEdit
                      text={b}
                      disabled={busy}
                      onCommit={(t) => void send(hash ? ["HSET", keyName, a, t] : ["ZADD", keyName, t, a])}
                    />
                  </td>
                  <td className="x-col">{remove(hash ? "Delete field" : "Remove member", [hash ? "HDEL" : "ZREM", keyName, a])}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <div className="add-row">
            <input className="input mono" placeholder={first} aria-label={`New ${first}`} value={addFirst} onChange={(e) => setAddFirst(e.target.value)} />
            <input className="input mono" placeholder={second} aria-label={`New ${second}`} value={addSecond} onChange={(e) => setAddSecond(e.target.value)} />
            <button
              className="btn"
              disabled={busy || addFirst === ""}
              onClick={() =>
                void send(
                  hash ? ["HSET", keyName, addFirst, addSecond] : ["ZADD", keyName, addSecond === "" ? "0" : addSecond, addFirst],
                  clearAdds,
                )
              }
            >
              Add
            </button>
          </div>
        </div>
      );
    }

    case "list":
      return (
        <div className="key-editor">
          <table className="data-table kv-table">
            <thead>
              <tr>
                <th className="pos-col">#</th>
                <th>value</th>
                <th className="x-col" aria-label="Remove" />
              </tr>
            </thead>
            <tbody>
              {detail.items.map((v, i) => (
                <tr key={i}>
                  <td className="mono pos-col">{i}</td>
                  <td className="mono">
                    <InlineEdit text={v} disabled={busy} onCommit={(t) => void send(["LSET", keyName, String(i), t])} />
                  </td>
                  {/* Removes the first element equal to this one, whichever row it is. */}
                  <td className="x-col">{remove("Remove element", ["LREM", keyName, "1", v])}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <div className="add-row">
            <input className="input mono" placeholder="value" aria-label="New element" value={addFirst} onChange={(e) => setAddFirst(e.target.value)} />
            <button className="btn" disabled={busy || addFirst === ""} onClick={() => void send(["LPUSH", keyName, addFirst], clearAdds)}>
              Push front
            </button>
            <button className="btn" disabled={busy || addFirst === ""} onClick={() => void send(["RPUSH", keyName, addFirst], clearAdds)}>
              Push back
            </button>
          </div>
        </div>
      );

    case "set":
      return (
        <div className="key-editor">
          <table className="data-table kv-table">
            <thead>
              <tr>
                <th>member</th>
                <th className="x-col" aria-label="Remove" />
              </tr>
            </thead>
            <tbody>
              {detail.items.map((m, i) => (
                <tr key={`${i}:${m}`}>
                  <td className="mono" title={m}>
                    {m}
                  </td>
                  <td className="x-col">{remove("Remove member", ["SREM", keyName, m])}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <div className="add-row">
            <input className="input mono" placeholder="member" aria-label="New member" value={addFirst} onChange={(e) => setAddFirst(e.target.value)} />
            <button className="btn" disabled={busy || addFirst === ""} onClick={() => void send(["SADD", keyName, addFirst], clearAdds)}>
              Add
            </button>
          </div>
        </div>
      );

    default:
      return <div className="empty-state">Unsupported type</div>;
  }
}
