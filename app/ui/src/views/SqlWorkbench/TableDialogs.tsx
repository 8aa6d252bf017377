// The schema tree's table dialogs: create a table, change one, manage its
// indexes. Each names the database it was opened for and sends every
// statement there, over the connection it was opened over, whatever database
// is current when it is confirmed.

import { useCallback, useEffect, useState } from "react";
import { runSql, targetDb, type DbTarget } from "../../api";
import { Modal } from "../../components/Modal";
import { Spinner } from "../../components/Spinner";
import { failsAs, useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { toastError, useToast } from "../../providers/ToastProvider";
import {
  COLUMN_TYPES,
  changeColumn,
  createIndexSql,
  createTableSql,
  dropIndexSql,
  editTableSql,
  newAddedColumn,
  newColumn,
  showIndexesSql,
  suggestedIndexName,
  type AddedColumn,
  type ExistingColumn,
  type NewColumn,
} from "./schema";
import { acceptedReply, displayText, firstRowSet, readReply, rowsByName } from "../../shared/sql";
import { describeColumns, describeSql } from "./sql";

interface DialogProps {
  target: DbTarget;
  onClose: () => void;
  onDone: () => void;
}

function TypeSelect({ value, onChange, label }: { value: string; onChange: (v: string) => void; label: string }) {
  return (
    <select className="select" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {(COLUMN_TYPES.includes(value) ? COLUMN_TYPES : [...COLUMN_TYPES, value]).map((t) => (
        <option key={t}>{t}</option>
      ))}
    </select>
  );
}

function Box({ checked, disabled, title, onChange, label }: { checked: boolean; disabled?: boolean; title?: string; onChange: (v: boolean) => void; label: string }) {
  return (
    <input
      type="checkbox"
      aria-label={label}
      title={title}
      checked={checked}
      disabled={disabled}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

export function CreateTableDialog({ target, onClose, onDone }: DialogProps) {
  const database = targetDb(target);
  const toast = useToast();
  const [name, setName] = useState("");
  const [cols, setCols] = useState<NewColumn[]>([{ ...newColumn(), name: "id", primaryKey: true, autoInc: true }]);
  const { busy, error, run } = useAction({ onError: toastError(toast) });
  const sql = createTableSql(name, cols);
  const change = (i: number, c: Partial<NewColumn>) => setCols((rows) => changeColumn(rows, i, c));

  const create = async () => {
    if (!sql) return;
    const created = name.trim();
    if (!(await run(failsAs(`Create table ${created} in ${database}`, async () => acceptedReply(await runSql(target, sql), "create failed"))))) return;
    toast(`Table ${created} created in ${database}`, "success");
    onClose();
    onDone();
  };

  return (
    <Modal
      title={`Create Table in ${database}`}
      width={720}
      onCancel={onClose}
      footer={
        <>
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button className="btn btn-primary" disabled={!sql || busy} onClick={() => void create()}>
            {busy && <Spinner small />}
            Create Table
          </button>
        </>
      }
    >
      <label className="field-label">Table name</label>
      <input className="input mono" aria-label="Table name" autoFocus placeholder="my_table" value={name} onChange={(e) => setName(e.target.value)} />
      <table className="editor-table">
        <thead>
          <tr>
            <th>Column</th>
            <th>Type</th>
            <th title="Primary key">PK</th>
            <th title="Not null">NN</th>
            <th title="Unique">UQ</th>
            <th title="Auto increment (INT PK only)">AI</th>
            <th>Default</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {cols.map((c, i) => (
            <tr key={i}>
              <td>
                <input className="input mono" aria-label={`Column ${i + 1} name`} placeholder="name" value={c.name} onChange={(e) => change(i, { name: e.target.value })} />
              </td>
              <td>
                <TypeSelect label={`Column ${i + 1} type`} value={c.type} onChange={(type) => change(i, { type })} />
              </td>
              <td>
                <Box label={`Column ${i + 1} PK`} checked={c.primaryKey} onChange={(v) => change(i, { primaryKey: v })} />
              </td>
              <td>
                <Box label={`Column ${i + 1} NN`} checked={c.primaryKey || c.notNull} disabled={c.primaryKey} onChange={(v) => change(i, { notNull: v })} />
              </td>
              <td>
                <Box label={`Column ${i + 1} UQ`} checked={c.primaryKey || c.unique} disabled={c.primaryKey} onChange={(v) => change(i, { unique: v })} />
              </td>
              <td>
                <Box
                  label={`Column ${i + 1} AI`}
                  checked={c.autoInc}
                  disabled={!(c.primaryKey && c.type === "INT")}
                  onChange={(v) => change(i, { autoInc: v })}
                />
              </td>
              <td>
                <input className="input mono" aria-label={`Column ${i + 1} default`} placeholder="—" value={c.def} onChange={(e) => change(i, { def: e.target.value })} />
              </td>
              <td>
                <button className="btn-icon" title="Remove column" disabled={cols.length <= 1} onClick={() => setCols((rows) => rows.filter((_, j) => j !== i))}>
                  ✕
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button className="btn btn-small" onClick={() => setCols((rows) => [...rows, newColumn()])}>
        + Add column
      </button>
      <pre className="sql-preview">{sql ?? "-- fill in a table name and at least one column"}</pre>
      {error !== null && <div className="form-error">Create failed — see toast for the engine error.</div>}
    </Modal>
  );
}

export function EditTableDialog({ target, table, onClose, onDone }: DialogProps & { table: string }) {
  const database = targetDb(target);
  const toast = useToast();
  const { value: existing, error, load, setValue: setExisting } = useLoad<ExistingColumn[] | null>(null);
  const [added, setAdded] = useState<AddedColumn[]>([]);
  const { busy, run } = useAction({ onError: toastError(toast) });

  useEffect(() => {
    void load(async () => {
      const reply = readReply(await runSql(target, describeSql(table)));
      const set = firstRowSet(reply);
      if (!set) throw (!reply.ok && reply.error) || "could not read columns";
      return describeColumns(set).map((c) => ({ orig: c.name, name: c.name, type: c.type, primaryKey: c.primaryKey, drop: false }));
    });
  }, [target, table, load]);

  const stmts = existing ? editTableSql(table, existing, added) : [];
  const edit = (i: number, c: Partial<ExistingColumn>) => setExisting((rows) => rows && rows.map((r, j) => (j === i ? { ...r, ...c } : r)));
  const editAdded = (i: number, c: Partial<AddedColumn>) => setAdded((rows) => rows.map((r, j) => (j === i ? { ...r, ...c } : r)));

  // A refused step ends the run; the steps before it stay applied, so the
  // tree reloads either way.
  const apply = async () => {
    const applied = await run(
      failsAs(`Change of table ${table} in ${database}`, async () => {
        for (let i = 0; i < stmts.length; i++) {
          const reply = readReply(await runSql(target, stmts[i]));
          if (!reply.ok) {
            onDone();
            throw `Step ${i + 1}/${stmts.length}: ${reply.error ?? ""}`;
          }
        }
      }),
    );
    if (!applied) return;
    toast(`Applied ${stmts.length} change(s) to ${table} in ${database}`, "success");
    onClose();
    onDone();
  };

  return (
    <Modal
      title={`Edit Table ${table} · ${database}`}
      width={720}
      onCancel={onClose}
      footer={
        <>
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button className="btn btn-primary" disabled={stmts.length === 0 || busy} onClick={() => void apply()}>
            {stmts.length > 0 ? `Apply (${stmts.length})` : "Apply"}
          </button>
        </>
      }
    >
      {error !== null ? (
        <pre className="sql-error">{error}</pre>
      ) : !existing ? (
        <div className="muted">Loading columns…</div>
      ) : (
        <>
          <h4 className="dialog-section">Existing columns</h4>
          <table className="editor-table">
            <tbody>
              {existing.map((c, i) => (
                <tr key={c.orig} className={c.drop ? "faded" : undefined}>
                  <td>
                    <input
                      className={`input mono${c.name !== c.orig ? " renamed" : ""}`}
                      aria-label={`Name of ${c.orig}`}
                      value={c.name}
                      disabled={c.drop}
                      onChange={(e) => edit(i, { name: e.target.value })}
                    />
                  </td>
                  <td className="mono muted">
                    {c.type}
                    {c.primaryKey ? " · PK" : ""}
                  </td>
                  <td>
                    <label className="checkbox" title={c.primaryKey ? "Dropping the primary key column" : "Drop this column"}>
                      <input type="checkbox" aria-label={`Drop ${c.orig}`} checked={c.drop} onChange={(e) => edit(i, { drop: e.target.checked })} />
                      Drop
                    </label>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <h4 className="dialog-section">Add columns</h4>
          <table className="editor-table">
            <tbody>
              {added.map((c, i) => (
                <tr key={i}>
                  <td>
                    <input className="input mono" aria-label={`New column ${i + 1} name`} placeholder="name" value={c.name} onChange={(e) => editAdded(i, { name: e.target.value })} />
                  </td>
                  <td>
                    <TypeSelect label={`New column ${i + 1} type`} value={c.type} onChange={(type) => editAdded(i, { type })} />
                  </td>
                  <td>
                    <label className="checkbox" title="Not null">
                      <input type="checkbox" aria-label={`New column ${i + 1} NN`} checked={c.notNull} onChange={(e) => editAdded(i, { notNull: e.target.checked })} />
                      NN
                    </label>
                  </td>
                  <td>
                    <input className="input mono" aria-label={`New column ${i + 1} default`} placeholder="—" value={c.def} onChange={(e) => editAdded(i, { def: e.target.value })} />
                  </td>
                  <td>
                    <button className="btn-icon" title="Remove" onClick={() => setAdded((rows) => rows.filter((_, j) => j !== i))}>
                      ✕
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <button className="btn btn-small" onClick={() => setAdded((rows) => [...rows, newAddedColumn()])}>
            + Add column
          </button>
          <pre className="sql-preview">
            {stmts.length ? stmts.join("\n") : "-- no changes yet (rename a column, tick Drop, or add a column)"}
          </pre>
          <div className="hint block-note">
            A NOT NULL column added to a non-empty table needs a DEFAULT. Column type changes aren't supported — drop and re-add
            instead.
          </div>
        </>
      )}
    </Modal>
  );
}

/** A table's secondary indexes and the names of its columns. */
interface TableIndexes {
  indexes: { name: string; columns: string }[];
  columns: string[];
}

export function IndexesDialog({ target, table, onClose, onDone }: DialogProps & { table: string }) {
  const database = targetDb(target);
  const toast = useToast();
  const {
    value: { indexes, columns },
    loading,
    load: read,
  } = useLoad<TableIndexes>({ indexes: [], columns: [] }, { loading: true, onError: toastError(toast) });
  const [chosen, setChosen] = useState<string[]>([]);
  const [name, setName] = useState("");
  const [typed, setTyped] = useState(false);
  const [unique, setUnique] = useState(false);
  const { busy, run } = useAction({ onError: toastError(toast) });

  const load = useCallback(
    () =>
      read(async (before) => {
        const idx = firstRowSet(readReply(await runSql(target, showIndexesSql(table))));
        const cols = firstRowSet(readReply(await runSql(target, describeSql(table))));
        return {
          indexes: idx ? rowsByName(idx).map((r) => ({ name: displayText(r.index), columns: displayText(r.columns) })) : [],
          columns: cols ? describeColumns(cols).map((c) => c.name) : before.columns,
        };
      }),
    [read, target, table],
  );

  useEffect(() => {
    void load();
  }, [load]);

  const shownName = typed ? name : suggestedIndexName(table, chosen);
  const sql = createIndexSql(table, shownName, typed, chosen, unique);

  const change = (statement: string, what: string, success: string, created: boolean) =>
    run(failsAs(what, async () => {
      acceptedReply(await runSql(target, statement), "failed");
      toast(success, "success");
      onDone();
      if (created) {
        setChosen([]);
        setUnique(false);
        setName("");
        setTyped(false);
      }
      await load();
    }));

  return (
    <Modal
      title={`Indexes on ${table} · ${database}`}
      width={640}
      onCancel={onClose}
      footer={
        <>
          <button className="btn" onClick={onClose}>
            Close
          </button>
          <button
            className="btn btn-primary"
            disabled={!sql || busy}
            onClick={() => sql && void change(sql, `Create index ${shownName} on ${table} in ${database}`, `Index ${shownName} created on ${table}`, true)}
          >
            Create Index
          </button>
        </>
      }
    >
      {loading && indexes.length === 0 && columns.length === 0 ? (
        <div className="muted">Loading…</div>
      ) : (
        <>
          <h4 className="dialog-section">Existing indexes</h4>
          {indexes.length === 0 ? (
            <div className="muted">No secondary indexes</div>
          ) : (
            <table className="editor-table">
              <thead>
                <tr>
                  <th>Index</th>
                  <th>Columns</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {indexes.map((ix) => (
                  <tr key={ix.name}>
                    <td className="mono">{ix.name}</td>
                    <td className="mono">{ix.columns}</td>
                    <td>
                      <button className="btn-icon" title="Drop index" disabled={busy} onClick={() => void change(dropIndexSql(ix.name), `Drop index ${ix.name} from ${table} in ${database}`, `Index ${ix.name} dropped from ${table}`, false)}>
                        ✕
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <h4 className="dialog-section">Create index</h4>
          <label className="field-label">Columns (click in order)</label>
          <div className="chips">
            {columns.map((c) => {
              const pos = chosen.indexOf(c);
              return (
                <button
                  key={c}
                  className={`chip${pos >= 0 ? " chosen" : ""}`}
                  onClick={() => setChosen((list) => (list.includes(c) ? list.filter((x) => x !== c) : [...list, c]))}
                >
                  {pos >= 0 && <span className="chip-pos">{pos + 1}</span>}
                  {c}
                </button>
              );
            })}
          </div>
          <div className="row index-name-row">
            <div className="grow-1">
              <label className="field-label">Index name</label>
              <input
                className="input mono"
                aria-label="Index name"
                placeholder="idx_name"
                value={shownName}
                onChange={(e) => {
                  setTyped(true);
                  setName(e.target.value);
                }}
              />
            </div>
            <label className="checkbox">
              <input type="checkbox" checked={unique} onChange={(e) => setUnique(e.target.checked)} />
              Unique
            </label>
          </div>
          <pre className="sql-preview">{sql ?? "-- pick one or more columns and name the index"}</pre>
        </>
      )}
    </Modal>
  );
}
