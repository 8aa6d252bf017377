import { useId, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { darkStyles, defaultStyles } from "react-json-view-lite";
import "react-json-view-lite/dist/index.css";
import { isJsonNumeric } from "../api/replyJson";
import { useTheme } from "../providers/ThemeProvider";

// The tree is drawn here with the class names and the markup of
// react-json-view-lite, so it looks and behaves as that library's tree does;
// the library's own renderer writes a long integer (a BigInt) with a trailing
// "n" and cannot show a number kept with its text ("2.0"), while a document's
// numbers are shown as they were read.

type Style = typeof darkStyles;

// The library's own styles, on the interface's panel colour instead of the
// library's backgrounds.
const DARK: Style = { ...darkStyles, container: "json-view-tree" };
const LIGHT: Style = { ...defaultStyles, container: "json-view-tree" };

interface NodeProps {
  field?: string;
  value: unknown;
  style: Style;
  last: boolean;
  level: number;
  tree: RefObject<HTMLDivElement | null>;
}

const isContainer = (v: unknown): v is object => typeof v === "object" && v !== null && !isJsonNumeric(v);

/** A member name as the tree shows it: as it is, an empty one as "". */
const fieldText = (field: string) => (field ? field : '""');

/** A leaf's text and the style class of its kind. */
function leaf(value: unknown, style: Style): [string, string] {
  if (value === null) return ["null", style.nullValue];
  if (value === undefined) return ["undefined", style.undefinedValue];
  if (typeof value === "string") return [`"${value}"`, style.stringValue];
  if (typeof value === "boolean") return [String(value), style.booleanValue];
  if (isJsonNumeric(value)) return [String(value), style.numberValue];
  return [String(value), style.otherValue];
}

function Label({ field, style }: { field?: string; style: Style }) {
  return field === undefined ? null : <span className={style.label}>{fieldText(field)}:</span>;
}

function Comma({ last, style }: { last: boolean; style: Style }) {
  return last ? null : <span className={style.punctuation}>,</span>;
}

function Node(props: NodeProps) {
  const { field, value, style, last } = props;
  if (!isContainer(value)) {
    const [text, kind] = leaf(value, style);
    return (
      <div className={style.basicChildStyle} role="treeitem">
        <Label field={field} style={style} />
        <span className={kind}>{text}</span>
        <Comma last={last} style={style} />
      </div>
    );
  }
  return <Expandable {...props} value={value} />;
}

function Expandable({ field, value, style, last, level, tree }: NodeProps & { value: object }) {
  const [expanded, setExpanded] = useState(true);
  const button = useRef<HTMLSpanElement>(null);
  const contentsId = useId();
  const array = Array.isArray(value);
  const [open, close] = array ? ["[", "]"] : ["{", "}"];
  const entries: [string | undefined, unknown][] = array
    ? (value as unknown[]).map((v) => [undefined, v])
    : Object.entries(value);

  if (entries.length === 0) {
    return (
      <div className={style.basicChildStyle} role="treeitem">
        <Label field={field} style={style} />
        <span className={style.punctuation}>{open}</span>
        <span className={style.punctuation}>{close}</span>
        <Comma last={last} style={style} />
      </div>
    );
  }

  // Left and right fold and unfold; up and down move the focus through the
  // tree's fold buttons.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      e.preventDefault();
      setExpanded(e.key === "ArrowRight");
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      const buttons = [...(tree.current?.querySelectorAll<HTMLElement>("[role=button]") ?? [])];
      const current = buttons.findIndex((b) => b.tabIndex === 0);
      if (current < 0) return;
      const next = (current + (e.key === "ArrowUp" ? -1 : 1) + buttons.length) % buttons.length;
      buttons[current].tabIndex = -1;
      buttons[next].tabIndex = 0;
      buttons[next].focus();
    }
  };
  const toggle = () => {
    setExpanded(!expanded);
    const self = button.current;
    if (!self) return;
    const focused = tree.current?.querySelector<HTMLElement>('[role=button][tabindex="0"]');
    if (focused) focused.tabIndex = -1;
    self.tabIndex = 0;
    self.focus();
  };

  return (
    <div className={style.basicChildStyle} role="treeitem" aria-expanded={expanded}>
      <span
        ref={button}
        className={expanded ? style.collapseIcon : style.expandIcon}
        role="button"
        aria-label={expanded ? style.ariaLables.collapseJson : style.ariaLables.expandJson}
        aria-expanded={expanded}
        aria-controls={expanded ? contentsId : undefined}
        tabIndex={level === 0 ? 0 : -1}
        onClick={toggle}
        onKeyDown={onKeyDown}
      />
      <Label field={field} style={style} />
      <span className={style.punctuation}>{open}</span>
      {expanded ? (
        <ul id={contentsId} role="group" className={style.childFieldsContainer}>
          {entries.map(([key, v], i) => (
            <Node
              key={key ?? i}
              field={key}
              value={v}
              style={style}
              last={i === entries.length - 1}
              level={level + 1}
              tree={tree}
            />
          ))}
        </ul>
      ) : (
        <span className={style.collapsedContent} onClick={toggle} onKeyDown={onKeyDown} />
      )}
      <span className={style.punctuation}>{close}</span>
      <Comma last={last} style={style} />
    </div>
  );
}

/** A JSON tree with every node expanded; a number shows the text it was read
 *  with (a long integer all its digits, 2.0 as "2.0"). */
export function JsonView({ data }: { data: unknown }) {
  const { theme } = useTheme();
  const tree = useRef<HTMLDivElement>(null);
  const style = theme === "dark" ? DARK : LIGHT;
  const root = isContainer(data) ? data : { value: data };
  return (
    <div className="json-view">
      <div aria-label="JSON view" className={style.container} ref={tree} role="tree">
        <Node value={root} style={style} last level={0} tree={tree} />
      </div>
    </div>
  );
}
