// The CodeMirror editor behind JsonEditor; loaded the first time an editor is
// shown. It is bundled with the page: nothing is fetched from a network.

import { useEffect, useRef } from "react";
import { basicSetup } from "codemirror";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { indentUnit } from "@codemirror/language";
import { json } from "@codemirror/lang-json";
import { oneDark } from "@codemirror/theme-one-dark";

export interface CodeEditorProps {
  value: string;
  onChange?: (text: string) => void;
  readOnly: boolean;
  height: string;
  dark: boolean;
  fontSize: number;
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

function editability(readOnly: boolean) {
  return [EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)];
}

export default function CodeEditor({ value, onChange, readOnly, height, dark, fontSize }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const look = useRef(new Compartment());
  const edit = useRef(new Compartment());
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          basicSetup,
          json(),
          EditorState.tabSize.of(2),
          indentUnit.of("  "),
          EditorView.lineWrapping,
          look.current.of(lookFor(dark, fontSize)),
          edit.current.of(editability(readOnly)),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) onChangeRef.current?.(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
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
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
    }
  }, [value]);

  return <div className="code-editor" ref={host} style={{ height }} data-testid="json-editor" />;
}
