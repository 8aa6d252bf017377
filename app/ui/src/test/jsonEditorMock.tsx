// CodeMirror needs layout that jsdom lacks; in view tests a textarea stands
// in for JsonEditor:
//   vi.mock("../../components/JsonEditor", () => import("../../test/jsonEditorMock"));

export function JsonEditor({ value, onChange }: { value: string; onChange?: (t: string) => void }) {
  return <textarea aria-label="JSON editor" value={value} onChange={(e) => onChange?.(e.target.value)} />;
}
