// The CodeMirror editor behind SqlEditor, in SQL or Python mode; loaded the
// first time an SQL editor is shown and bundled with the page.

import { useEffect, useRef } from "react";
import { basicSetup } from "codemirror";
import { Compartment, EditorState, Prec } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { indentUnit } from "@codemirror/language";
import { sql } from "@codemirror/lang-sql";
import { python } from "@codemirror/lang-python";
import { oneDark } from "@codemirror/theme-one-dark";
import { inDesktopWindow } from "../../api";

export interface SqlCodeMirrorProps {
  value: string;
  onChange?: (text: string) => void;
  onRun?: () => void;
  onReady?: (view: EditorView) => void;
  readOnly: boolean;
  height: string;
  language: string;
  tabSize: number;
  dark: boolean;
  fontSize: number;
}

function look(dark: boolean, fontSize: number) {
  return [
    dark ? oneDark : [],
    EditorView.theme({
      "&": { height: "100%", fontSize: `${fontSize}px` },
      ".cm-scroller": { fontFamily: "var(--font-mono)", overflow: "auto" },
    }),
  ];
}

const editability = (readOnly: boolean) => [EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)];

export default function SqlCodeMirror(props: SqlCodeMirrorProps) {
  const { value, readOnly, height, language, tabSize, dark, fontSize } = props;
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const lookC = useRef(new Compartment());
  const editC = useRef(new Compartment());
  const latest = useRef(props);
  latest.current = props;
  // Set while a value from outside is written in, which is no user edit.
  const external = useRef(false);

  useEffect(() => {
    const run = () => {
      latest.current.onRun?.();
      return true;
    };
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          Prec.highest(
            keymap.of([
              // Inside the desktop window the shell consumes F5 and emits the
              // run event, so the editor's own F5 must not run the statement a
              // second time.
              { key: "F5", run: () => (inDesktopWindow() ? true : run()) },
              { key: "Mod-Enter", run },
            ]),
          ),
          basicSetup,
          language === "python" ? python() : sql(),
          EditorState.tabSize.of(tabSize),
          indentUnit.of(" ".repeat(tabSize)),
          lookC.current.of(look(dark, fontSize)),
          editC.current.of(editability(readOnly)),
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
    // One editor per mount; the language is fixed for its life (a new
    // language makes a new instance, see SqlEditor) and the rest is applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: lookC.current.reconfigure(look(dark, fontSize)) });
  }, [dark, fontSize]);

  useEffect(() => {
    view.current?.dispatch({ effects: editC.current.reconfigure(editability(readOnly)) });
  }, [readOnly]);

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

  return <div className="code-editor sql-code-editor" ref={host} style={{ height }} data-testid="sql-editor" />;
}
