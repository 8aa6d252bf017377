// The one CodeMirror editor of the interface, behind JsonEditor and SqlEditor:
// JSON, SQL or Python mode, the interface's theme and font size, read-only or
// not. Loaded the first time an editor is shown; it is bundled with the page,
// so nothing is fetched from a network.
//
// `onChange` reports the user's edits only: a value set from outside replaces
// the text without calling it back.

import { useEffect, useRef } from "react";
import { basicSetup } from "codemirror";
import { Compartment, EditorState, Prec, type Extension } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { indentUnit } from "@codemirror/language";
import { json } from "@codemirror/lang-json";
import { python } from "@codemirror/lang-python";
import { sql } from "@codemirror/lang-sql";
import { oneDark } from "@codemirror/theme-one-dark";
import { inDesktopWindow } from "../api";

export type CodeLanguage = "json" | "sql" | "python";

export interface CodeEditorProps {
  value: string;
  onChange?: (text: string) => void;
  /** When given, Ctrl/Cmd+Enter in the editor calls it, and F5 too unless
   *  `runOnF5` is false. */
  onRun?: () => void;
  runOnF5?: boolean;
  onReady?: (view: EditorView) => void;
  readOnly: boolean;
  height: string;
  /** Fixed for the editor's life: a new language needs a new instance. */
  language: CodeLanguage;
  tabSize: number;
  /** Long lines wrap instead of scrolling sideways. */
  wrap: boolean;
  dark: boolean;
  fontSize: number;
  className: string;
  testId: string;
}

function lookFor(dark: boolean, fontSize: number) {
  return [
    dark ? oneDark : [],
    EditorView.theme({
      "&": { height: "100%", fontSize: `${fontSize}px` },
      ".cm-scroller": { fontFamily: "var(--font-mono)", overflow: "auto" },
    }),
  ];
}

const editability = (readOnly: boolean) => [EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)];

const LANGUAGES: Record<CodeLanguage, () => Extension> = { json, sql, python };

/** F5 (when `f5`) and Ctrl/Cmd+Enter run, ahead of every other binding.
 *  Inside the desktop window the shell consumes F5 and emits the run event,
 *  so the editor's own F5 must not run the statement a second time. */
function runKeys(run: () => boolean, f5: boolean): Extension {
  return Prec.highest(
    keymap.of([
      ...(f5 ? [{ key: "F5", run: () => (inDesktopWindow() ? true : run()) }] : []),
      { key: "Mod-Enter", run },
    ]),
  );
}

export default function CodeEditor(props: CodeEditorProps) {
  const { value, readOnly, height, dark, fontSize } = props;
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const look = useRef(new Compartment());
  const edit = useRef(new Compartment());
  const latest = useRef(props);
  latest.current = props;
  // Set while a value from outside is written in, which is no user edit.
  const external = useRef(false);

  useEffect(() => {
    const { language, tabSize, wrap, onRun, runOnF5 = true } = latest.current;
    const run = () => {
      latest.current.onRun?.();
      return true;
    };
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          onRun ? runKeys(run, runOnF5) : [],
          basicSetup,
          LANGUAGES[language](),
          EditorState.tabSize.of(tabSize),
          indentUnit.of(" ".repeat(tabSize)),
          wrap ? EditorView.lineWrapping : [],
          look.current.of(lookFor(dark, fontSize)),
          edit.current.of(editability(readOnly)),
          EditorView.updateListener.of((u) => {
            if (u.docChanged && !external.current) latest.current.onChange?.(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    latest.current.onReady?.(v);
    return () => {
      v.destroy();
      view.current = null;
    };
    // The editor is created once; later prop changes are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: look.current.reconfigure(lookFor(dark, fontSize)) });
  }, [dark, fontSize]);

  useEffect(() => {
    view.current?.dispatch({ effects: edit.current.reconfigure(editability(readOnly)) });
  }, [readOnly]);

  // A value set from outside replaces the text, unless it is the text already.
  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) {
      external.current = true;
      try {
        v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
      } finally {
        external.current = false;
      }
    }
  }, [value]);

  return <div className={props.className} ref={host} style={{ height }} data-testid={props.testId} />;
}
