// Stored procedure dialogs: the viewer, the Gannet editor (compiled by the
// external Gannet compiler, deployed with source) and the SQL editor.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { gannetCompile, gannetDetect, runSql, targetDb, type DbTarget } from "../../api";
import { Modal } from "../../components/Modal";
import { Spinner } from "../../components/Spinner";
import { readText, writeText } from "../../providers/storage";
import { failsAs, useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { errorText, toastError, useToast } from "../../providers/ToastProvider";
import { formatSql } from "./formatSql";
import {
  COLUMN_TYPES,
  SQL_BODY_TEMPLATE,
  callText,
  gannetDeploySql,
  gannetPreview,
  gannetSkeleton,
  hasSource,
  isGannet,
  newParam,
  paramParts,
  paramRows,
  splitParams,
  sqlBodyForEdit,
  sqlProcedureSql,
  type ParamRow,
  type Procedure,
} from "./schema";
import { acceptedReply, readReply } from "../../shared/sql";
import { SqlEditor } from "./SqlEditor";

export const GANNET_PATH_KEY = "halden-gannet-path";

export interface ProcedureInitial {
  name: string;
  params: ParamRow[];
  /** the Gannet source or the SQL body */
  text: string;
}

/** A dialog filling most of the window that closes on Escape, taking the key
 *  before any other handler sees it (the editor's included). */
function BigDialog({ title, onClose, footer, children }: { title: ReactNode; onClose: () => void; footer: ReactNode; children: ReactNode }) {
  return (
    <Modal title={title} width="min(1500px, 96vw)" className="big-dialog" footer={footer} onCancel={onClose} escapeFirst>
      {children}
    </Modal>
  );
}

/** The procedure's name: focused when new, read-only and faded when editing
 *  (a rename is a new procedure). */
function NameField({ editing, placeholder, value, onChange }: { editing: boolean; placeholder: string; value: string; onChange: (v: string) => void }) {
  return (
    <>
      <label className="field-label">Name</label>
      <input
        className={`input mono${editing ? " faded" : ""}`}
        aria-label="Name"
        placeholder={placeholder}
        autoFocus={!editing}
        readOnly={editing}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </>
  );
}

function ParamEditor({ rows, onChange }: { rows: ParamRow[]; onChange: (rows: ParamRow[]) => void }) {
  const set = (i: number, c: Partial<ParamRow>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...c } : r)));
  return (
    <div className="param-rows">
      {rows.map((r, i) => (
        <div key={i} className="row param-row">
          <input className="input mono" aria-label={`Parameter ${i + 1} name`} placeholder="name" value={r.name} onChange={(e) => set(i, { name: e.target.value })} />
          <select className="select" aria-label={`Parameter ${i + 1} type`} value={r.type} onChange={(e) => set(i, { type: e.target.value })}>
            {(COLUMN_TYPES.includes(r.type) ? COLUMN_TYPES : [...COLUMN_TYPES, r.type]).map((t) => (
              <option key={t}>{t}</option>
            ))}
          </select>
          <button className="btn-icon" title="Remove" onClick={() => onChange(rows.filter((_, j) => j !== i))}>
            ✕
          </button>
        </div>
      ))}
      <button className="btn btn-small" onClick={() => onChange([...rows, newParam()])}>
        + Add parameter
      </button>
    </div>
  );
}

export function ProcedureViewer({
  procedure: p,
  database,
  onClose,
  onInsert,
  onEdit,
  onDrop,
}: {
  procedure: Procedure;
  /** The database the procedure was listed in, named in the title. */
  database: string;
  onClose: () => void;
  onInsert: (text: string) => void;
  onEdit: (initial: ProcedureInitial, gannet: boolean) => void;
  onDrop: (p: Procedure) => void;
}) {
  const gannet = isGannet(p);
  const source = hasSource(p);
  const decls = splitParams(p.params);
  const editTitle = gannet
    ? source
      ? "Edit source and recompile"
      : "No source stored — paste new source to replace"
    : "Edit the procedure body";
  const edit = () => {
    onClose();
    const params = paramRows(p.params);
    if (gannet) onEdit({ name: p.name, params, text: source ? p.definition : "" }, true);
    else onEdit({ name: p.name, params, text: sqlBodyForEdit(p.definition, params) }, false);
  };
  return (
    <BigDialog
      title={
        <>
          Procedure {p.name} · {database}
          {gannet && <span className="badge badge-gannet-big">GANNET (compiled)</span>}
        </>
      }
      onClose={onClose}
      footer={
        <>
          <button className="btn btn-danger" onClick={() => onDrop(p)}>
            Drop procedure
          </button>
          <span className="spacer" />
          <button className="btn" title={editTitle} onClick={edit}>
            Edit…
          </button>
          <button className="btn" onClick={onClose}>
            Close
          </button>
          <button
            className="btn btn-primary"
            onClick={() => {
              onInsert(callText(p.name, p.params));
              onClose();
            }}
          >
            Insert CALL
          </button>
        </>
      }
    >
      <h4 className="dialog-section">Parameters</h4>
      {decls.length === 0 ? (
        <div className="muted">No parameters</div>
      ) : (
        <table className="editor-table params-table">
          <thead>
            <tr>
              <th>#</th>
              <th>Name</th>
              <th>Type</th>
            </tr>
          </thead>
          <tbody>
            {decls.map((d, i) => {
              const [name, type] = paramParts(d);
              return (
                <tr key={i}>
                  <td className="mono">${i + 1}</td>
                  <td className="mono">{name}</td>
                  <td className="mono">{type}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <h4 className="dialog-section">{source ? "Source (.gannet)" : "Body"}</h4>
      <div className="proc-editor">
        <SqlEditor
          readOnly
          value={gannet ? p.definition : formatSql(p.definition)}
          language={source ? "python" : "sql"}
        />
      </div>
    </BigDialog>
  );
}

interface EditorProps {
  /** The connection and database the editor was opened for: the deploy
   *  goes there. */
  target: DbTarget;
  initial?: ProcedureInitial;
  onClose: () => void;
  onCreated: () => void;
}

/** The state both procedure editors share: new or editing, name, parameters. */
function useProcedureForm(initial?: ProcedureInitial) {
  const [name, setName] = useState(initial?.name ?? "");
  const [params, setParams] = useState<ParamRow[]>(initial?.params ?? []);
  return { toast: useToast(), editing: initial !== undefined, name, setName, params, setParams };
}

/** Where a deploy of a Gannet procedure stopped, and why. */
class DeployFailure {
  constructor(
    readonly where: "form" | "compile" | "deploy",
    readonly message: string,
  ) {}
}

export function GannetProcedureEditor({ target, initial, onClose, onCreated }: EditorProps) {
  const database = targetDb(target);
  const { toast, editing, name, setName, params, setParams } = useProcedureForm(initial);
  const [source, setSource] = useState(initial ? initial.text : gannetSkeleton([]));
  const [edited, setEdited] = useState(editing);
  const [path, setPath] = useState(() => readText(GANNET_PATH_KEY) ?? "");
  // The compiler found for the path typed; a newer path's answer wins.
  const { value: detected, load: detect } = useLoad<string | null>(null);
  // The procedure a deploy under way sends, named in its failure.
  const deploying = useRef("");
  const { busy, error, run } = useAction<DeployFailure>({
    read: (e) => (e instanceof DeployFailure ? e : new DeployFailure("deploy", errorText(e))),
    onError: ({ where, message }) =>
      toast(
        where === "form"
          ? message
          : `${where === "compile" ? "Compile of" : "Deploy of"} procedure ${deploying.current} in ${database} failed: ${message}`,
        "error",
      ),
  });

  useEffect(() => {
    void detect(() => gannetDetect(path || undefined));
  }, [path, detect]);

  const changeParams = (rows: ParamRow[]) => {
    setParams(rows);
    if (!edited) setSource(gannetSkeleton(rows));
  };

  const deploy = async () => {
    deploying.current = name.trim();
    const deployed = await run(async () => {
      if (!name.trim()) throw new DeployFailure("form", "Enter a procedure name");
      let compiled: string;
      try {
        compiled = await gannetCompile(source, path || undefined);
        writeText(GANNET_PATH_KEY, path);
      } catch (e) {
        throw new DeployFailure("compile", errorText(e));
      }
      const reply = readReply(await runSql(target, gannetDeploySql(name, params, compiled, source, editing)));
      if (!reply.ok) throw new DeployFailure("deploy", reply.error ?? "create failed");
    });
    if (!deployed) return;
    toast(`Procedure ${name.trim()} ${editing ? "updated" : "created"} in ${database}`, "success");
    onCreated();
    onClose();
  };

  return (
    <BigDialog
      title={`${editing ? "Edit Gannet Procedure" : "New Gannet Procedure"} · ${database}`}
      onClose={onClose}
      footer={
        <>
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button className="btn btn-primary" disabled={busy} onClick={() => void deploy()}>
            {busy && <Spinner small />}
            {editing ? "Recompile & Update" : "Compile & Deploy"}
          </button>
        </>
      }
    >
      <div className="proc-layout">
        <div className="proc-side">
          <NameField editing={editing} placeholder="transfer" value={name} onChange={setName} />
          <h4 className="dialog-section">Parameters (the run() signature is db + these)</h4>
          <ParamEditor rows={params} onChange={changeParams} />
          <div className="compiler-box">
            <div className="field-label">
              gannet compiler{" "}
              {detected ? (
                <span className="success-text">found: {detected}</span>
              ) : (
                <span className="danger-text">not found — build it or set the path</span>
              )}
            </div>
            <input
              className="input mono"
              aria-label="Compiler path"
              placeholder="auto-detect (leave blank), or /path/to/gannet"
              value={path}
              onChange={(e) => setPath(e.target.value)}
            />
          </div>
          <pre className="sql-preview">{gannetPreview(name, params, editing)}</pre>
          {error && (
            <div className="error-box">
              <div className="error-box-title">
                {error.where === "compile" ? "Compile error" : error.where === "deploy" ? "Deploy error (server validation)" : "Error"}
              </div>
              <pre>{error.message}</pre>
            </div>
          )}
        </div>
        <div className="proc-main">
          <h4 className="dialog-section">
            Source (.gannet)
            {!edited && <span className="muted"> — auto-synced to params until you edit</span>}
          </h4>
          <div className="proc-editor">
            <SqlEditor
              value={source}
              language="python"
              tabSize={4}
              onChange={(text) => {
                setSource(text);
                setEdited(true);
              }}
            />
          </div>
        </div>
      </div>
    </BigDialog>
  );
}

export function SqlProcedureEditor({ target, initial, onClose, onCreated }: EditorProps) {
  const database = targetDb(target);
  const { toast, editing, name, setName, params, setParams } = useProcedureForm(initial);
  const [body, setBody] = useState(initial ? initial.text : SQL_BODY_TEMPLATE);
  const { busy, run } = useAction({ onError: toastError(toast) });
  const sql = sqlProcedureSql(name, params, body, editing);

  const create = async () => {
    if (!sql) {
      toast("Enter a procedure name", "error");
      return;
    }
    const named = name.trim();
    if (!(await run(failsAs(`Deploy of procedure ${named} in ${database}`, async () => acceptedReply(await runSql(target, sql), "create failed"))))) return;
    toast(`Procedure ${named} ${editing ? "updated" : "created"} in ${database}`, "success");
    onCreated();
    onClose();
  };

  return (
    <BigDialog
      title={`${editing ? "Edit SQL Procedure" : "New SQL Procedure"} · ${database}`}
      onClose={onClose}
      footer={
        <>
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button className="btn btn-primary" disabled={busy} onClick={() => void create()}>
            {editing ? "Update" : "Create"}
          </button>
        </>
      }
    >
      <div className="proc-layout">
        <div className="proc-side">
          <NameField editing={editing} placeholder="bump_prices" value={name} onChange={setName} />
          <h4 className="dialog-section">Parameters (referenced by name in the body)</h4>
          <ParamEditor rows={params} onChange={setParams} />
          <pre className="sql-preview">{sql ?? "-- name the procedure to see the CREATE"}</pre>
        </div>
        <div className="proc-main">
          <h4 className="dialog-section">Body (DML / SELECT statements)</h4>
          <div className="proc-editor">
            <SqlEditor value={body} onChange={setBody} />
          </div>
        </div>
      </div>
    </BigDialog>
  );
}
