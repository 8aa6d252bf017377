import { useState } from "react";
import type { MarrowConnection } from "../../api";
import { Modal } from "../../components/Modal";
import { Spinner } from "../../components/Spinner";
import { failsAs, useAction } from "../../data/useAction";
import { toastError, useToast } from "../../providers/ToastProvider";
import { createKey } from "./edits";
import { NEW_KEY_TYPES, newKeyCommand, newKeyLabels, type NewKeyType } from "./marrow";

/** Creates a key of a chosen type with its first value, on the server of
 *  `conn` (the connection the dialog was opened over); `onCreated` gets the
 *  trimmed key name once the server has made it. A name already in use is
 *  refused and the dialog stays open. */
export function NewKeyDialog({
  conn,
  onCreated,
  onCancel,
}: {
  conn: MarrowConnection;
  onCreated: (key: string) => void;
  onCancel: () => void;
}) {
  const toast = useToast();
  const [type, setType] = useState<NewKeyType>("string");
  const [key, setKey] = useState("");
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const { busy, run } = useAction({ onError: toastError(toast) });
  const [firstLabel, secondLabel] = newKeyLabels(type);
  const name = key.trim();

  const create = async () => {
    if (busy || name === "") return;
    const built = newKeyCommand(type, name, first, second);
    if ("error" in built) {
      toast(built.error, "error");
      return;
    }
    if (!(await run(failsAs(`Create key ${name}`, () => createKey(conn, name, built.args))))) return;
    toast(`Key ${name} created`, "success");
    onCreated(name);
  };

  return (
    <Modal
      title="New key"
      width={460}
      onCancel={onCancel}
      footer={
        <>
          <button className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button className="btn btn-primary" disabled={busy || name === ""} onClick={() => void create()}>
            {busy && <Spinner small />}
            Create
          </button>
        </>
      }
    >
      <div className="type-buttons" role="group" aria-label="Type">
        {NEW_KEY_TYPES.map((t) => (
          <button key={t} className={`btn btn-small ${t === type ? "btn-primary" : ""}`} aria-pressed={t === type} onClick={() => setType(t)}>
            {t}
          </button>
        ))}
      </div>
      <label className="field-label" htmlFor="new-key-name">
        Key
      </label>
      <input
        id="new-key-name"
        className="input mono field-control"
        autoFocus
        placeholder="my:key"
        value={key}
        onChange={(e) => setKey(e.target.value)}
      />
      <div className="row">
        <div className="grow-1">
          <label className="field-label" htmlFor="new-key-first">
            {firstLabel}
          </label>
          <input id="new-key-first" className="input mono" value={first} onChange={(e) => setFirst(e.target.value)} />
        </div>
        {secondLabel !== null && (
          <div className="grow-1">
            <label className="field-label" htmlFor="new-key-second">
              {secondLabel}
            </label>
            <input id="new-key-second" className="input mono" value={second} onChange={(e) => setSecond(e.target.value)} />
          </div>
        )}
      </div>
    </Modal>
  );
}
