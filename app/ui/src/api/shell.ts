// Services of the shell on the command channel (names with a colon): native
// dialogs, the window's theme and the system secret store.

import { invoke } from "./bridge";
import { args } from "./commands";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** Native open dialog: the chosen path, the chosen paths (multiple), or null
 *  when cancelled. The options object is frozen before it is handed over. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const frozen = Object.freeze({ ...options });
  return invoke("dialog:open", args(
    ["title", frozen.title],
    ["directory", frozen.directory],
    ["multiple", frozen.multiple],
    ["filters", frozen.filters],
  ));
}

/** Native save dialog: the chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const frozen = Object.freeze({ ...options });
  return invoke("dialog:save", args(["title", frozen.title], ["defaultPath", frozen.defaultPath], ["filters", frozen.filters]));
}

/** Tells the window whether the page shows its dark theme, so that what GTK
 *  draws itself (the open list of a select box, the menu bar) follows it. */
export const setWindowTheme = (dark: boolean) => invoke<null>("shell:theme", { dark });

/** Whether a system secret store can keep secrets; false when asking fails. */
export async function secretAvailable(): Promise<boolean> {
  try {
    return (await invoke<boolean>("secret:available")) === true;
  } catch {
    return false;
  }
}

export const secretGet = (key: string) => invoke<string | null>("secret:get", { key });
export const secretSet = (key: string, secret: string) => invoke<null>("secret:set", { key, secret });
export const secretDelete = (key: string) => invoke<null>("secret:delete", { key });
