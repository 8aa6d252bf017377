// The visual query designer: tables of the current database on a canvas,
// joins drawn between their columns, output and sort marks, a WHERE text, and
// the SELECT built from them, which opens in the SQL workbench as a new tab.
// A change of the current database (or connection) empties the canvas: its
// tables belong to the database they were described in, and their SELECT
// would run on the new one.

import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { useNavigate } from "react-router-dom";
import { runSql, type DbTarget } from "../../api";
import { useLoad } from "../../data/useLoad";
import { useDatabase } from "../../providers/DatabaseProvider";
import { newQueryTab, useSqlSession } from "../../providers/SqlSessionProvider";
import { useToast } from "../../providers/ToastProvider";
import { displayText, firstRowSet, quoteIdent, readReply, rowsByName } from "../../shared/sql";
import {
  BOX_WIDTH,
  EMPTY_DESIGN_TEXT,
  anchor,
  colKey,
  designerSql,
  joinPath,
  type CanvasTable,
  type Join,
} from "./designer";
import "./designer.css";

// Table uids and join ids share one counter for the life of the interface.
let counter = 1;
const nextNumber = () => counter++;

type Point = { x: number; y: number };
type ColumnRef = { uid: string; column: string };

export function QueryDesigner() {
  const { db, target: current } = useDatabase();
  const toast = useToast();
  const navigate = useNavigate();
  const { tabs, setTabs, setActiveIdx, allocId } = useSqlSession();
  // The tables of the current database; a failure to list them empties the
  // palette and says why (the old list belongs to the old database).
  const { value: palette, error: paletteError, load: listTables, reset: resetPalette } = useLoad<string[]>([]);
  const [tables, setTables] = useState<CanvasTable[]>([]);
  const [joins, setJoins] = useState<Join[]>([]);
  const [output, setOutput] = useState<Set<string>>(new Set());
  const [sort, setSort] = useState<Map<string, "ASC" | "DESC">>(new Map());
  const [where, setWhere] = useState("");
  const [distinct, setDistinct] = useState(false);
  const [armed, setArmed] = useState<ColumnRef | null>(null);
  const [line, setLine] = useState<{ from: ColumnRef; start: Point; end: Point } | null>(null);
  const [target, setTarget] = useState<ColumnRef | null>(null);
  const canvas = useRef<HTMLDivElement>(null);
  const targetRef = useRef(target);
  targetRef.current = target;
  const currentRef = useRef(current);
  currentRef.current = current;

  // The canvas's connection and database: those its tables were described in.
  const [canvasOf, setCanvasOf] = useState<DbTarget>(current);
  if (canvasOf !== current) {
    setCanvasOf(current);
    setTables([]);
    setJoins([]);
    setOutput(new Set());
    setSort(new Map());
    setWhere("");
    setDistinct(false);
    setArmed(null);
    setLine(null);
    setTarget(null);
  }

  useEffect(() => {
    resetPalette([]);
    void listTables(async () => {
      const reply = readReply(await runSql(current, "SHOW TABLES"));
      const set = firstRowSet(reply);
      if (!set) throw (!reply.ok && reply.error) || "could not list the tables";
      return (set.rows ?? []).map((r) => displayText(r[0]));
    });
  }, [current, listTables, resetPalette]);

  const sql = useMemo(
    () => designerSql({ tables, joins, output, sort, where, distinct }),
    [tables, joins, output, sort, where, distinct],
  );

  const addTable = async (name: string) => {
    const target = current;
    if (tables.some((t) => t.name === name)) {
      toast(`${name} is already on the canvas`, "error");
      return;
    }
    try {
      const reply = readReply(await runSql(target, `DESCRIBE ${quoteIdent(name)}`));
      // The current database changed meanwhile: the table is not the new
      // one's, and the canvas was emptied.
      if (currentRef.current !== target) return;
      if (!reply.ok) {
        toast(reply.error ?? "could not describe table", "error");
        return;
      }
      const set = firstRowSet(reply);
      if (!set) {
        toast("could not describe table", "error");
        return;
      }
      const columns = rowsByName(set).map((r) => ({ name: displayText(r.column), type: displayText(r.type), pk: r.primary_key === true }));
      setTables((list) => {
        if (list.some((t) => t.name === name)) return list;
        const n = list.length;
        return [...list, { uid: `t${nextNumber()}`, name, x: 30 + 30 * n, y: 20 + 30 * n, columns }];
      });
    } catch {
      // A rejected command adds nothing.
    }
  };

  const removeTable = (uid: string) => {
    setTables((list) => list.filter((t) => t.uid !== uid));
    setJoins((list) => list.filter((j) => j.a.uid !== uid && j.b.uid !== uid));
    setOutput((s) => new Set([...s].filter((k) => !k.startsWith(`${uid}::`))));
    setSort((m) => new Map([...m].filter(([k]) => !k.startsWith(`${uid}::`))));
    if (armed?.uid === uid) setArmed(null);
  };

  const addJoin = useCallback((a: ColumnRef, b: ColumnRef) => {
    setJoins((list) => [...list, { id: `j${nextNumber()}`, a, b, kind: "INNER" }]);
  }, []);

  const clickColumn = (ref: ColumnRef) => {
    if (!armed || armed.uid === ref.uid) setArmed(ref);
    else {
      addJoin(armed, ref);
      setArmed(null);
    }
  };

  const canvasPoint = (e: MouseEvent | ReactMouseEvent): Point => {
    const box = canvas.current!.getBoundingClientRect();
    return { x: e.clientX - box.left + canvas.current!.scrollLeft, y: e.clientY - box.top + canvas.current!.scrollTop };
  };

  const startMove = (e: ReactMouseEvent, uid: string) => {
    e.preventDefault();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const t = tables.find((x) => x.uid === uid)!;
    const move = (m: MouseEvent) =>
      setTables((list) =>
        list.map((x) => (x.uid === uid ? { ...x, x: Math.max(0, t.x + m.clientX - x0), y: Math.max(0, t.y + m.clientY - y0) } : x)),
      );
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const startJoinDrag = (e: ReactMouseEvent, table: CanvasTable, column: string) => {
    e.preventDefault();
    e.stopPropagation();
    const from = { uid: table.uid, column };
    const start = anchor(table, column, "right");
    setLine({ from, start, end: canvasPoint(e) });
    const move = (m: MouseEvent) => setLine((l) => l && { ...l, end: canvasPoint(m) });
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      const to = targetRef.current;
      if (to && to.uid !== from.uid) addJoin(from, to);
      setLine(null);
      setTarget(null);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const cycleSort = (k: string) =>
    setSort((m) => {
      const next = new Map(m);
      const cur = m.get(k);
      if (!cur) next.set(k, "ASC");
      else if (cur === "ASC") next.set(k, "DESC");
      else next.delete(k);
      return next;
    });

  const openInEditor = () => {
    const tab = { ...newQueryTab(allocId()), name: "Designer", sql };
    const idx = tabs.length;
    setTabs((list) => [...list, tab]);
    setActiveIdx(idx);
    navigate("/sql");
  };

  const nameOf = (uid: string) => tables.find((t) => t.uid === uid)?.name ?? "";
  const extent = tables.reduce(
    (m, t) => ({ w: Math.max(m.w, t.x + BOX_WIDTH + 200), h: Math.max(m.h, t.y + 30 + 24 * t.columns.length + 200) }),
    { w: 0, h: 0 },
  );

  return (
    <div className="designer fill-height">
      <div className="designer-palette">
        <div className="palette-head">
          Tables{db ? ` · ${db}` : ""}
        </div>
        {paletteError !== null ? (
          <div className="palette-error" role="alert">{paletteError}</div>
        ) : palette.length === 0 ? (
          <div className="empty-list">No tables</div>
        ) : (
          palette.map((t) => (
            <button key={t} className="palette-item" title="Add to canvas" onClick={() => void addTable(t)}>
              + {t}
            </button>
          ))
        )}
        <div className="hint palette-hint">
          Click a column, then a column on another table to join. Tick a column to output it; click ⇅ to sort.
        </div>
      </div>
      <div className="designer-right">
        <div className="designer-canvas" ref={canvas}>
          <div className="canvas-inner" style={{ width: extent.w || "100%", height: extent.h || "100%" }}>
            {tables.map((t) => (
              <div key={t.uid} className="design-table" style={{ left: t.x, top: t.y, width: BOX_WIDTH }} data-table={t.name}>
                <div className="design-table-head" onMouseDown={(e) => startMove(e, t.uid)}>
                  <span className="design-table-name">{t.name}</span>
                  <button
                    className="btn-icon design-remove"
                    title="Remove"
                    onMouseDown={(e) => e.stopPropagation()}
                    onClick={() => removeTable(t.uid)}
                  >
                    ×
                  </button>
                </div>
                {t.columns.map((c) => {
                  const k = colKey(t.uid, c.name);
                  const isArmed = armed?.uid === t.uid && armed.column === c.name;
                  const isTarget = target?.uid === t.uid && target.column === c.name;
                  const dir = sort.get(k);
                  return (
                    <div
                      key={c.name}
                      className={`design-col${isArmed ? " armed" : ""}${isTarget ? " drop-target" : ""}`}
                      data-column={c.name}
                      onMouseEnter={() => line && line.from.uid !== t.uid && setTarget({ uid: t.uid, column: c.name })}
                      onMouseLeave={() => setTarget((x) => (x?.uid === t.uid && x.column === c.name ? null : x))}
                    >
                      <input
                        type="checkbox"
                        title="Output this column"
                        aria-label={`Output ${t.name}.${c.name}`}
                        checked={output.has(k)}
                        onChange={() =>
                          setOutput((s) => {
                            const next = new Set(s);
                            if (next.has(k)) next.delete(k);
                            else next.add(k);
                            return next;
                          })
                        }
                      />
                      <span
                        className="design-col-name"
                        title="Drag the ● to another column to join (or click two columns)"
                        onClick={() => clickColumn({ uid: t.uid, column: c.name })}
                      >
                        {c.pk && "🔑"}
                        {c.name}
                      </span>
                      <button className="sort-btn" title="Sort (none → ASC → DESC)" onClick={() => cycleSort(k)}>
                        {dir === "ASC" ? "↑" : dir === "DESC" ? "↓" : "⇅"}
                      </button>
                      <span
                        className="port"
                        title="Drag to another column to create a join"
                        onMouseDown={(e) => startJoinDrag(e, t, c.name)}
                      >
                        ●
                      </span>
                    </div>
                  );
                })}
              </div>
            ))}
            <svg className="join-layer" width="100%" height="100%">
              <defs>
                <marker id="join-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
                  <path d="M 0 0 L 10 5 L 0 10 z" fill="currentColor" />
                </marker>
              </defs>
              {joins.map((j) => {
                const p = joinPath(tables, j);
                if (!p) return null;
                return (
                  <g key={j.id} className="join-curve">
                    <path d={p.d} fill="none" stroke="currentColor" strokeWidth={1.6} markerEnd="url(#join-arrow)" />
                    <circle cx={p.start.x} cy={p.start.y} r={3} fill="currentColor" />
                  </g>
                );
              })}
              {line && (
                <line
                  className="join-drag-line"
                  x1={line.start.x}
                  y1={line.start.y}
                  x2={line.end.x}
                  y2={line.end.y}
                  stroke="currentColor"
                  strokeWidth={1.6}
                  markerEnd="url(#join-arrow)"
                />
              )}
            </svg>
          </div>
        </div>
        <div className="designer-bottom">
          <div className="designer-controls">
            {joins.map((j) => (
              <div key={j.id} className="join-line row">
                <select
                  className="select"
                  aria-label="Join kind"
                  value={j.kind}
                  onChange={(e) =>
                    setJoins((list) => list.map((x) => (x.id === j.id ? { ...x, kind: e.target.value as Join["kind"] } : x)))
                  }
                >
                  <option>INNER</option>
                  <option>LEFT</option>
                </select>
                <span className="mono">
                  {nameOf(j.a.uid)}.{j.a.column} = {nameOf(j.b.uid)}.{j.b.column}
                </span>
                <button className="btn-icon" title="Remove join" onClick={() => setJoins((list) => list.filter((x) => x.id !== j.id))}>
                  ×
                </button>
              </div>
            ))}
            <label className="field-label">WHERE</label>
            <input
              className="input mono"
              aria-label="WHERE"
              placeholder="e.g. amount > 100 AND status = 'paid'"
              value={where}
              onChange={(e) => setWhere(e.target.value)}
            />
            <label className="checkbox">
              <input type="checkbox" checked={distinct} onChange={(e) => setDistinct(e.target.checked)} />
              DISTINCT
            </label>
          </div>
          <div className="designer-sql">
            <div className="row designer-sql-head">
              <span className="toolbar-title">Generated SQL</span>
              <span className="spacer" />
              <button className="btn btn-primary btn-small" disabled={!sql} onClick={openInEditor}>
                Open in editor →
              </button>
            </div>
            <pre className="sql-preview designer-output">{sql || EMPTY_DESIGN_TEXT}</pre>
          </div>
        </div>
      </div>
    </div>
  );
}
