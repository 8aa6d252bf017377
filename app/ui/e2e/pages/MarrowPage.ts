import type { Page } from "playwright-core";
import { waitCount, waitText } from "../wait";
import { DialogPage } from "./DialogPage";

const KV_ROWS = ".kv-table tbody tr";

/** The "New key" dialog: a type, the key and the first value. */
export class NewKeyDialog extends DialogPage {
  async type(name: "string" | "hash" | "list" | "set" | "zset") {
    await this.click(name, true);
  }
}

/** The Marrow browser at "/marrow": the connection form, the key list and
 *  the chosen key with its editor. */
export class MarrowPage {
  constructor(readonly page: Page) {}

  connectHint = () => this.page.getByText("Connect to the Marrow port (RESP / Redis protocol)");
  host = () => this.page.getByLabel("Host");
  port = () => this.page.getByLabel("Port");
  noKeys = () => this.page.getByText("No keys — press Scan");
  noKey = () => this.page.getByText("Select a key");
  unsupported = () => this.page.getByText("Unsupported type");
  pattern = () => this.page.getByLabel("Pattern");
  keyCount = () => this.page.locator("[data-testid=key-count]");
  loadMore = () => this.page.getByRole("button", { name: "Load more" });
  keyList = () => this.page.getByRole("list", { name: "Keys" });
  keyRow = (key: string) => this.keyList().getByRole("listitem").filter({ hasText: new RegExp(`^${key}$`) });
  /** A key whose name is not UTF-8, by its name as shown (with U+FFFD). */
  binaryKeyRow = (shown: string) => this.keyList().getByRole("listitem").filter({ hasText: new RegExp(`^${shown}binary$`) });
  header = () => this.page.locator(".key-header");
  /** A field of the view by its label ("String value", "New field", "TTL seconds", ...). */
  field = (label: string) => this.page.getByLabel(label);
  button = (name: string, exact = false) => this.page.getByRole("button", { name, exact });
  /** The key's table of fields, elements or members. */
  kv = () => this.page.locator(".kv-table");
  kvRows = () => this.page.locator(KV_ROWS);
  kvRow = (text: string) => this.page.locator(".kv-table tr", { hasText: text });
  /** The notes that say why something cannot be changed here. */
  notes = () => this.page.getByRole("note");
  /** The position of the shown page of a big value ("1–100 of 100,000"). */
  pagePosition = () => this.page.locator(".key-editor .pager-position");
  dialog = () => new DialogPage(this.page);
  newKeyDialog = () => new NewKeyDialog(this.page);

  async connect(host: string, port: number | string) {
    await this.host().fill(host);
    await this.port().fill(String(port));
    await this.button("Connect", true).click();
  }

  async scan() {
    await this.button("Scan", true).click();
  }

  /** Scans again with `pattern`, by Enter in the field. */
  async filter(pattern: string) {
    await this.pattern().fill(pattern);
    await this.pattern().press("Enter");
  }

  async choose(key: string) {
    await this.keyRow(key).click();
    await waitText(this.page, ".key-name", key);
  }

  /** The row of the key named exactly `key`, blanks included (text
   *  matching would fold blanks, and with them "a " into "a"). */
  async keyRowExactly(key: string) {
    const names = await this.keyList().getByRole("listitem").evaluateAll((rows) => rows.map((r) => r.textContent));
    const at = names.indexOf(key);
    if (at < 0) throw new Error(`no key row named ${JSON.stringify(key)} among ${JSON.stringify(names)}`);
    return this.keyList().getByRole("listitem").nth(at);
  }

  /** Until the key name over the editor is exactly `key`, blanks included. */
  waitKeyNameExactly = (key: string) =>
    this.page.waitForFunction((k) => document.querySelector(".key-name")?.textContent === k, key);

  /** Until the key name over the editor reads `key`. */
  waitKeyName = (key: string) => waitText(this.page, ".key-name", key);
  waitKeyCount = (text: string) => waitText(this.page, "[data-testid=key-count]", text);
  waitKvRows = (n: number) => waitCount(this.page, KV_ROWS, n);

  /** Until the editor's Save is enabled again after a save. */
  async waitSaved() {
    await this.page.waitForFunction(() => !(document.querySelector(".key-editor .btn-primary") as HTMLButtonElement).disabled);
  }

  /** Types into the open in-place input and commits it with Enter. */
  async editValue(text: string) {
    await this.field("Edit value").fill(text);
    await this.field("Edit value").press("Enter");
  }

  /** Presses "Load more" until it is gone, each time waiting for the count
   *  to change or the button to go. */
  async loadAll() {
    while ((await this.loadMore().count()) > 0) {
      const before = await this.keyCount().textContent();
      await this.loadMore().click();
      await this.page.waitForFunction(
        (b) =>
          document.querySelector("[data-testid=key-count]")?.textContent !== b ||
          !Array.from(document.querySelectorAll("button")).some((x) => x.textContent === "Load more"),
        before,
      );
    }
  }

  async disconnect() {
    await this.page.locator(".marrow-main").getByRole("button", { name: "Disconnect" }).click();
  }

  async openNewKey() {
    await this.page.getByTitle("New key").click();
  }
}
