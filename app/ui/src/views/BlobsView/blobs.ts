// Pure helpers of the blobs view.

import { isJsonObject, type Json } from "../../api";

export const DEFAULT_CONTENT_TYPE = "application/octet-stream";
export const LIST_LIMIT = 100;
export const SEARCH_LIMIT = 20;

export const contentTypeByExtension: Readonly<Record<string, string>> = Object.freeze({
  txt: "text/plain",
  json: "application/json",
  csv: "text/csv",
  html: "text/html",
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  pdf: "application/pdf",
  zip: "application/zip",
});

/** The content type of an extension, or undefined when the table has none
 *  (inherited names such as "constructor" included). */
export function contentTypeOf(extension: string): string | undefined {
  return Object.hasOwn(contentTypeByExtension, extension) ? contentTypeByExtension[extension] : undefined;
}

/** The standard base64 form (padded) of the text's UTF-8 bytes. */
export function textToBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

/** A size as "n B", "n.n KB" or "n.n MB"; empty text when it is no number. */
export function formatObjectSize(size: unknown): string {
  const n = typeof size === "number" ? size : parseInt(String(size), 10);
  if (!Number.isFinite(n)) return "";
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/** The part of a path or key after its last separator, or the whole text
 *  when that part is empty. */
export function lastPart(text: string, separators: RegExp): string {
  const parts = text.split(separators);
  const last = parts[parts.length - 1];
  return last === "" ? text : last;
}

/** The file name of a chosen path: after the last "/" or "\". */
export const fileNameOf = (path: string) => lastPart(path, /[/\\]/);

/** The name a saved object is offered under: the key after its last "/". */
export const saveNameOf = (key: string) => lastPart(key, /\//);

/** The extension of a file name in lower case: after its last point, or the
 *  whole name when it has none. */
export function extensionOf(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  return (dot < 0 ? fileName : fileName.slice(dot + 1)).toLowerCase();
}

/** "Modified": the first "T" as a blank, the first "Z" removed. */
export function modifiedText(createdAt: unknown): string {
  return typeof createdAt === "string" ? createdAt.replace("T", " ").replace("Z", "") : "";
}

export interface ObjectRow {
  key: string;
  contentType: string;
  size: string;
  modified: string;
}

/** A row of `list_objects` or `search_objects` as the table shows it. */
export function objectRow(value: Json): ObjectRow {
  const o = isJsonObject(value) ? value : {};
  const key = typeof o.key === "string" ? o.key : typeof o.name === "string" ? o.name : "";
  return {
    key,
    contentType: typeof o.content_type === "string" ? o.content_type : "",
    size: formatObjectSize(o.size),
    modified: modifiedText(o.created_at),
  };
}
