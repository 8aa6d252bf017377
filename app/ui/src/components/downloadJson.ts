import { writeJson } from "../api/replyJson";

/** Offers a text as a download of the given type under the given file name,
 *  then releases the temporary object address. */
export function downloadText(fileName: string, type: string, text: string): void {
  const blob = new Blob([text], { type });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}

/** Offers a value as a JSON download (two-space indentation; long integers
 *  with all their digits). */
export function downloadJson(fileName: string, value: unknown): void {
  downloadText(fileName, "application/json", writeJson(value, 2));
}
