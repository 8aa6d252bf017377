// Saved connections in local storage ("halden-connections"). A password is
// never written there: when the user asks to remember it, it goes to the
// system secret store under `secretKey(id)`.

import { readJson, writeText } from "../../providers/storage";

export const CONNECTIONS_KEY = "halden-connections";
export const DEFAULT_PORT = 4444;

export type ConnectionMode = "client" | "embedded";

export interface SavedConnection {
  id: string;
  name: string;
  mode: ConnectionMode;
  host: string;
  port: number;
  username: string;
  path: string;
}

export interface ConnectionForm {
  mode: ConnectionMode;
  path: string;
  host: string;
  port: string;
  username: string;
  saveAs: string;
}

export const secretKey = (id: string) => `halden-connection:${id}`;

let idCounter = 0;

/** "c", the time in milliseconds in base 36, then a per-page counter in base
 *  36, so two ids made in the same millisecond still differ. */
export function newConnectionId(now: number = Date.now()): string {
  return `c${now.toString(36)}${(idCounter++).toString(36)}`;
}

/** The port field read as a decimal integer (NaN when it holds none). */
export function readPort(text: string): number {
  return parseInt(text, 10);
}

/** The name of a new entry: "Save as" trimmed, else the directory's last
 *  segment ("embedded" when it is empty) or host:port. */
export function defaultName(form: ConnectionForm): string {
  const given = form.saveAs.trim();
  if (given) return given;
  if (form.mode === "embedded") {
    const last = form.path.slice(form.path.lastIndexOf("/") + 1);
    return last || "embedded";
  }
  return `${form.host}:${form.port}`;
}

export function connectionFromForm(form: ConnectionForm, id: string = newConnectionId()): SavedConnection {
  return {
    id,
    name: defaultName(form),
    mode: form.mode,
    host: form.host,
    port: readPort(form.port) || DEFAULT_PORT,
    username: form.username,
    path: form.path,
  };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The stored list; anything unreadable gives an empty list. Entries are read
 *  field by field, so a password left in the store by hand is never used. */
export function readSavedConnections(): SavedConnection[] {
  const raw = readJson<unknown[]>(CONNECTIONS_KEY, [], Array.isArray);
  return raw.filter(isRecord).map((e) => ({
    id: text(e.id),
    name: text(e.name),
    mode: e.mode === "embedded" ? "embedded" : "client",
    host: text(e.host),
    port: typeof e.port === "number" ? e.port : DEFAULT_PORT,
    username: text(e.username),
    path: text(e.path),
  }));
}

export function writeSavedConnections(list: SavedConnection[]): void {
  writeText(CONNECTIONS_KEY, JSON.stringify(list));
}

/** The second line of a saved row. */
export function connectionDetail(c: SavedConnection): string {
  if (c.mode === "embedded") return c.path;
  return `${c.username ? `${c.username}@` : ""}${c.host}:${c.port}`;
}
