// The workbench's schema tree: databases, their tables (columns, indexes) and
// stored procedures from the server's catalogue statements, with the context
// menus and dialogs that change the schema.

import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { runSql, type DbTarget } from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { closeOnly } from "../../components/Modal";
import { DatabaseIcon, FunctionIcon, KeyIcon, TableIcon } from "../../components/Icons";
import { PromptDialog } from "../../components/PromptDialog";
import { actionKey, failsAs, useChange } from "../../data/useAction";
import { useDatabase, useDatabaseChanges } from "../../providers/DatabaseProvider";
import { errorText, useToast } from "../../providers/ToastProvider";
import { ContextMenu, type MenuItem, type MenuState } from "./ContextMenu";
import { ImportDialog } from "./ImportDialog";
import { GannetProcedureEditor, ProcedureViewer, SqlProcedureEditor, type ProcedureInitial } from "./Procedures";
import {
  callSql,
  countSql,
  describeMenuSql,
  dropProcedureSql,
  dropTableSql,
  selectSql,
  showIndexesMenuSql,
  showIndexesSql,
  truncateSql,
  type Procedure,
} from "./schema";
import { acceptedReply, displayText, firstRowSet, readReply, rowsByName } from "../../shared/sql";
import { describeColumns, describeSql, type ColumnInfo } from "./sql";
import { CreateTableDialog, EditTableDialog, IndexesDialog } from "./TableDialogs";

interface TableEntry {
  name: string;
  rows?: number;
}

interface DbNode {
  expanded: boolean;
  loaded: boolean;
  error: string | null;
  tables: TableEntry[];
  procedures: Procedure[];
}

interface TableNode {
  /** null once a change through the tree dropped the cached list */
  columns?: ColumnInfo[] | null;
  indexes?: { name: string; columns: string }[];
}

interface Confirm {
  title: string;
  message: string;
  sql: string;
  database: string;
  /** The statement and what it changes, named in its failure. */
  what: string;
  /** The notice of the statement done, naming what it changed. */
  done: string;
}

/** An open dialog. Each but "New database" keeps the database it was opened
 *  for and sends its statements there. Each opening is an object of its
 *  own: a dialog's write that ends after the dialog was cancelled closes no
 *  dialog opened since. */
type Dialog =
  | { kind: "create"; database: string }
  | { kind: "edit" | "indexes"; database: string; table: string }
  | { kind: "gannet" | "sqlproc"; database: string; initial?: ProcedureInitial }
  | { kind: "viewer"; database: string; procedure: Procedure }
  | { kind: "import"; database: string }
  | { kind: "newdb" };

const BUILT_IN = ["halden", "postgres"];
const emptyDb = (): DbNode => ({ expanded: false, loaded: false, error: null, tables: [], procedures: [] });

export interface SchemaTreeProps {
  onInsert: (text: string) => void;
  onQuery: (sql: string) => void;
  onBrowse: (target: DbTarget, table: string) => void;
  refreshKey: number;
}

export function SchemaTree({ onInsert, onQuery, onBrowse, refreshKey }: SchemaTreeProps) {
  // The tree lives for one connection (its parent makes a new one for the
  // next): every list, dialog and statement of it belongs to this one.
  const { connection, databases, db: current, setDb, reload } = useDatabase();
  // One target object per database, so that a dialog's effects see the same
  // one at every render.
  const targets = useRef(new Map<string, DbTarget>());
  const on = useCallback(
    (database: string): DbTarget => {
      let t = targets.current.get(database);
      if (!t || t.connection !== connection) targets.current.set(database, (t = { connection, db: database }));
      return t;
    },
    [connection],
  );
  const toast = useToast();
  const [nodes, setNodes] = useState<Record<string, DbNode>>({});
  const [tableNodes, setTableNodes] = useState<Record<string, TableNode>>({});
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [loadingDb, setLoadingDb] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const nodesRef = useRef(nodes);
  nodesRef.current = nodes;
  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const patch = useCallback((name: string, change: Partial<DbNode>) => {
    setNodes((all) => ({ ...all, [name]: { ...(all[name] ?? emptyDb()), ...change } }));
  }, []);

  const toggle = (key: string) =>
    setOpen((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const loadDb = useCallback(
    async (name: string) => {
      setLoadingDb(name);
      patch(name, { error: null });
      try {
        const t = readReply(await runSql(on(name), "SHOW TABLES"));
        const change: Partial<DbNode> = {};
        if (!t.ok) {
          change.error = t.error ?? "error";
          change.tables = [];
        } else {
          change.tables = (firstRowSet(t)?.rows ?? []).map((r) => ({
            name: displayText(r[0]),
            rows: typeof r[1] === "number" ? r[1] : undefined,
          }));
        }
        const p = firstRowSet(readReply(await runSql(on(name), "SHOW PROCEDURES")));
        change.procedures = p
          ? rowsByName(p).map((r) => ({
              name: displayText(r.procedure),
              params: displayText(r.params),
              definition: displayText(r.definition),
              language: r.language === undefined || r.language === null ? "sql" : displayText(r.language),
            }))
          : [];
        patch(name, change);
      } catch (e) {
        patch(name, { error: errorText(e) });
      }
      patch(name, { loaded: true, expanded: true });
      setLoadingDb(null);
    },
    [patch, on],
  );

  /** Drops the cached column lists of a database's tables, then reloads it. */
  const reloadChanged = useCallback(
    (name: string) => {
      setTableNodes((all) => {
        const out: Record<string, TableNode> = {};
        for (const [k, v] of Object.entries(all)) out[k] = k.startsWith(`${name}::`) ? { ...v, columns: null } : v;
        return out;
      });
      void loadDb(name);
    },
    [loadDb],
  );

  const firstKey = useRef(refreshKey);
  useEffect(() => {
    if (refreshKey === firstKey.current) return;
    firstKey.current = refreshKey;
    if (current && nodesRef.current[current]?.loaded) void loadDb(current);
  }, [refreshKey, current, loadDb]);

  const refreshAll = async () => {
    await reload();
    await Promise.all(
      Object.entries(nodesRef.current)
        .filter(([, n]) => n.loaded)
        .map(([name]) => loadDb(name)),
    );
  };

  const describe = async (database: string, table: string) => {
    const key = `${database}::${table}`;
    try {
      const cols = firstRowSet(readReply(await runSql(on(database), describeSql(table))));
      if (cols) setTableNodes((all) => ({ ...all, [key]: { ...all[key], columns: describeColumns(cols) } }));
      const idx = firstRowSet(readReply(await runSql(on(database), showIndexesSql(table))));
      if (idx) {
        const indexes = rowsByName(idx).map((r) => ({ name: displayText(r.index), columns: displayText(r.columns) }));
        setTableNodes((all) => ({ ...all, [key]: { ...all[key], indexes } }));
      }
    } catch {
      // The lists stay as they were.
    }
  };

  const clickDb = (name: string) => {
    setDb(name);
    const node = nodes[name];
    if (!node?.loaded) {
      patch(name, { expanded: true });
      void loadDb(name);
    }
    else patch(name, { expanded: !node.expanded });
  };

  const toggleTable = (database: string, table: string) => {
    const key = `${database}::${table}`;
    const wasOpen = open.has(key);
    toggle(key);
    if (!wasOpen && !tableNodes[key]?.columns) void describe(database, table);
  };

  const openProcedure = async (database: string, p: Procedure) => {
    setDb(database);
    setDialog({ kind: "viewer", database, procedure: p });
    try {
      const set = firstRowSet(readReply(await runSql(on(database), "SHOW PROCEDURES")));
      const fresh = set && rowsByName(set).find((r) => displayText(r.procedure) === p.name);
      if (!fresh) return;
      const proc: Procedure = {
        name: p.name,
        params: displayText(fresh.params),
        definition: displayText(fresh.definition),
        language: fresh.language === undefined || fresh.language === null ? "sql" : displayText(fresh.language),
      };
      setDialog((d) =>
        d?.kind === "viewer" && d.database === database && d.procedure.name === p.name ? { ...d, procedure: proc } : d,
      );
      setNodes((all) => {
        const node = all[database];
        if (!node) return all;
        return { ...all, [database]: { ...node, procedures: node.procedures.map((x) => (x.name === p.name ? proc : x)) } };
      });
    } catch {
      // The viewer keeps the procedure as listed.
    }
  };

  // The confirm and prompt dialogs close as they are confirmed, and the
  // tree stays usable meanwhile: a change runs once at a time for what it
  // changes (a statement in a database, a database made or dropped), while
  // changes of other things may run beside it.
  const { change } = useChange();
  const databaseChanges = useDatabaseChanges();
  const runConfirmed = (c: Confirm) => {
    setConfirm(null);
    void change(
      failsAs(c.what, async () => acceptedReply(await runSql(on(c.database), c.sql), "statement failed")),
      c.done,
      () => reloadChanged(c.database),
      actionKey("statement", connection.id, c.database, c.sql),
    );
  };

  const showMenu = (e: ReactMouseEvent, items: MenuItem[]) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, items });
  };

  const dbMenu = (e: ReactMouseEvent, name: string) => {
    const use = (f: () => void) => () => {
      setDb(name);
      f();
    };
    const builtIn = BUILT_IN.includes(name);
    showMenu(e, [
      { label: "New table…", action: use(() => setDialog({ kind: "create", database: name })) },
      { label: "New SQL procedure…", action: use(() => setDialog({ kind: "sqlproc", database: name })) },
      { label: "New Gannet procedure…", action: use(() => setDialog({ kind: "gannet", database: name })) },
      { label: "Import CSV / JSON…", action: use(() => setDialog({ kind: "import", database: name })) },
      { label: "Refresh", action: () => void loadDb(name) },
      "separator",
      {
        label: builtIn ? "Drop database (built-in)" : "Drop database",
        danger: true,
        action: () => {
          if (builtIn) toast("The built-in halden/postgres database can't be dropped", "error");
          else
            setConfirm({
              title: `Drop ${name}?`,
              message: `This permanently removes the database "${name}" and everything in it.`,
              sql: "",
              database: name,
              what: `Drop database ${name}`,
              done: `Database ${name} dropped`,
            });
        },
      },
    ]);
  };

  const tableMenu = (e: ReactMouseEvent, database: string, table: string) => {
    const use = (f: () => void) => () => {
      setDb(database);
      f();
    };
    showMenu(e, [
      { label: "Browse & edit data", action: use(() => onBrowse(on(database), table)) },
      { label: "SELECT * (100 rows)", action: use(() => onQuery(selectSql(table))) },
      { label: "SELECT COUNT(*)", action: use(() => onQuery(countSql(table))) },
      { label: "Describe columns", action: use(() => onQuery(describeMenuSql(table))) },
      { label: "Show indexes", action: use(() => onQuery(showIndexesMenuSql(table))) },
      "separator",
      { label: "Edit table…", action: use(() => setDialog({ kind: "edit", database, table })) },
      { label: "Manage indexes…", action: use(() => setDialog({ kind: "indexes", database, table })) },
      { label: "Insert name into editor", action: () => onInsert(table) },
      "separator",
      {
        label: "Truncate (delete all rows)",
        danger: true,
        action: use(() =>
          setConfirm({
            title: `Truncate ${table} in ${database}?`,
            message: `This deletes every row in "${table}". The table itself stays.`,
            sql: truncateSql(table),
            database,
            what: `Truncate of table ${table} in ${database}`,
            done: `Done: table ${table} truncated in ${database}`,
          }),
        ),
      },
      {
        label: "Drop table",
        danger: true,
        action: use(() =>
          setConfirm({
            title: `Drop ${table} from ${database}?`,
            message: `This permanently removes the table "${table}" and all its data.`,
            sql: dropTableSql(table),
            database,
            what: `Drop table ${table} from ${database}`,
            done: `Done: table ${table} dropped from ${database}`,
          }),
        ),
      },
    ]);
  };

  /** What follows a change made through a dialog: its database reloads. */
  const doneIn = (database: string) => () => reloadChanged(database);
  /** Closes the dialog `d`, and no dialog opened after it. */
  const closeOf = (d: Dialog) => () => closeOnly(setDialog, d);

  return (
    <div className="schema-tree">
      <div className="tree-head">
        <span className="tree-label">DATABASES</span>
        <span className="spacer" />
        <button className="btn-icon" title="New database" onClick={() => setDialog({ kind: "newdb" })}>
          +
        </button>
        <button className="btn-icon" title="Refresh" disabled={loadingDb !== null} onClick={() => void refreshAll()}>
          {loadingDb !== null ? "…" : "⟳"}
        </button>
      </div>
      <div className="tree-body">
        {databases.length === 0 && <div className="empty-list">No databases</div>}
        {databases.map((name) => {
          const node = nodes[name] ?? emptyDb();
          return (
            <div key={name} className="tree-db">
              <div
                className={`tree-row tree-db-row${name === current ? " current" : ""}`}
                title="Click to expand · right-click for menu (new table, drop database…)"
                onClick={() => clickDb(name)}
                onContextMenu={(e) => dbMenu(e, name)}
              >
                <span className="caret">{node.expanded ? "▾" : "▸"}</span>
                <DatabaseIcon size={14} />
                <span className="tree-name">{name}</span>
                {loadingDb === name && <span className="muted">…</span>}
              </div>
              {node.expanded && (
                <div className="tree-children">
                  {node.error !== null && <div className="tree-error">{node.error}</div>}
                  {node.error === null && !node.loaded && <div className="tree-note">Loading…</div>}
                  {node.error === null && node.loaded && (
                    <>
                      <Group
                        label="Tables"
                        count={node.tables.length}
                        collapsed={open.has(`${name}::tables`)}
                        onToggle={() => toggle(`${name}::tables`)}
                        empty="No tables"
                      >
                        {node.tables.map((t) => {
                          const key = `${name}::${t.name}`;
                          const info = tableNodes[key];
                          const expanded = open.has(key);
                          return (
                            <div key={t.name} className="tree-table">
                              <div className="tree-row" onContextMenu={(e) => tableMenu(e, name, t.name)}>
                                <button className="caret caret-btn" aria-label="expand" onClick={() => toggleTable(name, t.name)}>
                                  {expanded ? "▾" : "▸"}
                                </button>
                                <TableIcon size={14} />
                                <span
                                  className="tree-name"
                                  title="Click to expand columns · double-click to browse & edit · right-click for menu"
                                  onClick={() => toggleTable(name, t.name)}
                                  onDoubleClick={() => {
                                    setDb(name);
                                    onBrowse(on(name), t.name);
                                  }}
                                >
                                  {t.name}
                                </span>
                                {t.rows !== undefined && <span className="tree-count">{t.rows.toLocaleString()}</span>}
                              </div>
                              {expanded && (
                                <div className="tree-children">
                                  {!info?.columns ? (
                                    <div className="tree-note">…</div>
                                  ) : (
                                    info.columns.map((c) => (
                                      <div
                                        key={c.name}
                                        className="tree-row tree-leaf"
                                        title={`${c.type} · ${c.nullable ? "nullable" : "not null"}`}
                                        onClick={() => onInsert(c.name)}
                                      >
                                        {c.primaryKey ? (
                                          <span className="key-icon" title="primary key">
                                            <KeyIcon size={12} />
                                          </span>
                                        ) : (
                                          <span className="leaf-pad" />
                                        )}
                                        <span className="tree-name">{c.name}</span>
                                        <span className="tree-type">{c.type}</span>
                                      </div>
                                    ))
                                  )}
                                  {info?.indexes && info.indexes.length > 0 && (
                                    <>
                                      <div className="tree-note">Indexes</div>
                                      {info.indexes.map((ix) => (
                                        <div
                                          key={ix.name}
                                          className="tree-row tree-leaf"
                                          title={`index on (${ix.columns})`}
                                          onClick={() => onInsert(ix.columns)}
                                        >
                                          <span className="leaf-pad" />
                                          <span className="tree-name">{ix.name}</span>
                                          <span className="tree-type">{ix.columns}</span>
                                        </div>
                                      ))}
                                    </>
                                  )}
                                </div>
                              )}
                            </div>
                          );
                        })}
                      </Group>
                      <Group
                        label="Stored Procedures"
                        count={node.procedures.length}
                        collapsed={open.has(`${name}::procs`)}
                        onToggle={() => toggle(`${name}::procs`)}
                        empty="No procedures"
                      >
                        {node.procedures.map((p) => (
                          <div
                            key={p.name}
                            className="tree-row tree-proc"
                            onClick={(e) => {
                              if (e.detail > 1) return;
                              // A second click within the double-click time
                              // inserts a CALL instead of opening the viewer.
                              clickTimer.current = setTimeout(() => void openProcedure(name, p), 250);
                            }}
                            onDoubleClick={() => {
                              if (clickTimer.current) clearTimeout(clickTimer.current);
                              setDb(name);
                              onQuery(callSql(p.name, p.params));
                            }}
                          >
                            <span className="caret invisible">▸</span>
                            <FunctionIcon size={14} />
                            <span className="tree-name" title="Click to view · double-click to insert CALL">
                              {p.name}
                            </span>
                            {p.language === "gannet" && <span className="badge-gannet">gannet</span>}
                          </div>
                        ))}
                      </Group>
                    </>
                  )}
                </div>
              )}
            </div>
          );
        })}
      </div>

      {menu && <ContextMenu menu={menu} onClose={() => setMenu(null)} />}
      {confirm && (
        <ConfirmDialog
          title={confirm.title}
          message={confirm.message}
          confirmLabel={confirm.sql ? "Yes, do it" : "Drop database"}
          danger
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            if (confirm.sql) runConfirmed(confirm);
            else {
              const name = confirm.database;
              setConfirm(null);
              void databaseChanges.drop(connection, name);
            }
          }}
        />
      )}
      {dialog?.kind === "newdb" && (
        <PromptDialog
          title="New database"
          label="Database name"
          placeholder="my_database"
          confirmLabel="Create"
          onCancel={() => setDialog(null)}
          onConfirm={(value) => {
            const name = value.trim();
            setDialog(null);
            void databaseChanges.create(connection, name);
          }}
        />
      )}
      {dialog?.kind === "create" && (
        <CreateTableDialog target={on(dialog.database)} onClose={closeOf(dialog)} onDone={doneIn(dialog.database)} />
      )}
      {dialog?.kind === "edit" && (
        <EditTableDialog
          target={on(dialog.database)}
          table={dialog.table}
          onClose={closeOf(dialog)}
          onDone={doneIn(dialog.database)}
        />
      )}
      {dialog?.kind === "indexes" && (
        <IndexesDialog
          target={on(dialog.database)}
          table={dialog.table}
          onClose={closeOf(dialog)}
          onDone={doneIn(dialog.database)}
        />
      )}
      {dialog?.kind === "import" && (
        <ImportDialog
          dbTarget={on(dialog.database)}
          tables={nodes[dialog.database]?.tables.map((t) => t.name) ?? []}
          onClose={closeOf(dialog)}
          onDone={doneIn(dialog.database)}
        />
      )}
      {dialog?.kind === "viewer" && (
        <ProcedureViewer
          procedure={dialog.procedure}
          database={dialog.database}
          onClose={closeOf(dialog)}
          onInsert={onInsert}
          onEdit={(initial, gannet) => setDialog({ kind: gannet ? "gannet" : "sqlproc", database: dialog.database, initial })}
          onDrop={(p) => {
            setDialog(null);
            setConfirm({
              title: `Drop ${p.name} from ${dialog.database}?`,
              message: `This permanently removes the stored procedure "${p.name}".`,
              sql: dropProcedureSql(p.name),
              database: dialog.database,
              what: `Drop procedure ${p.name} from ${dialog.database}`,
              done: `Done: procedure ${p.name} dropped from ${dialog.database}`,
            });
          }}
        />
      )}
      {dialog?.kind === "gannet" && (
        <GannetProcedureEditor
          target={on(dialog.database)}
          initial={dialog.initial}
          onClose={closeOf(dialog)}
          onCreated={doneIn(dialog.database)}
        />
      )}
      {dialog?.kind === "sqlproc" && (
        <SqlProcedureEditor
          target={on(dialog.database)}
          initial={dialog.initial}
          onClose={closeOf(dialog)}
          onCreated={doneIn(dialog.database)}
        />
      )}
    </div>
  );
}

function Group({
  label,
  count,
  collapsed,
  onToggle,
  empty,
  children,
}: {
  label: string;
  count: number;
  collapsed: boolean;
  onToggle: () => void;
  empty: string;
  children: React.ReactNode;
}) {
  return (
    <div className="tree-group">
      <div className="tree-row tree-group-row" title={label} onClick={onToggle}>
        <span className="caret">{collapsed ? "▸" : "▾"}</span>
        <span className="tree-group-label">
          {label} ({count})
        </span>
      </div>
      {!collapsed && <div className="tree-children">{count === 0 ? <div className="tree-note">{empty}</div> : children}</div>}
    </div>
  );
}
