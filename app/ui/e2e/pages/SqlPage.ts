import type { Page } from "playwright-core";
import { waitCount, waitText } from "../wait";

/** The SQL workbench at "/sql": tree, tabs, editor and result pane. The
 *  grids are named by a selector: ".sql-grid" for a query result,
 *  ".table-browser" for a browse tab. */
export class SqlPage {
  constructor(readonly page: Page) {}

  /** Opens the start page and connects to the fake server as ann/secret. */
  async connectRemote(url: string, port: number) {
    await this.page.goto(url);
    await this.page.getByLabel("Host").fill("127.0.0.1");
    await this.page.getByLabel("Port").fill(String(port));
    await this.page.getByLabel("Username").fill("ann");
    await this.page.getByLabel("Password", { exact: true }).fill("secret");
    await this.page.getByRole("button", { name: "Connect", exact: true }).click();
    await this.page.waitForURL("**/sql");
  }

  // ---- the schema tree and its menus

  tree = () => this.page.locator(".schema-tree");
  dbRow = (name: string) => this.page.locator(".tree-db-row", { has: this.page.locator(".tree-name", { hasText: name }) });
  tableName = (name: string) =>
    this.page.locator(".tree-table .tree-name").filter({ hasText: new RegExp(`^${name}$`) });
  groupLabel = (text: string) => this.page.locator(".tree-group-label", { hasText: text });
  leaf = (text?: string) => this.page.locator(".tree-leaf", text === undefined ? undefined : { hasText: text });
  procedure = (name: string) => this.page.locator(".tree-proc", { hasText: name });
  procedureName = (name: string) => this.page.locator(".tree-proc .tree-name", { hasText: name });
  menuItems = () => this.page.getByRole("menuitem").allTextContents();

  async menu(name: string) {
    await this.page.getByRole("menuitem", { name }).click();
  }

  /** Right-clicks a table and chooses a menu entry. */
  async tableMenu(table: string, entry: string) {
    await this.tableName(table).click({ button: "right" });
    await this.menu(entry);
  }

  /** Right-clicks a database and chooses a menu entry. */
  async databaseMenu(db: string, entry: string) {
    await this.dbRow(db).click({ button: "right" });
    await this.menu(entry);
  }

  async newDatabase() {
    await this.tree().getByTitle("New database").click();
  }

  // ---- the tabs and the editor

  tabCount = () => this.page.evaluate(() => document.querySelectorAll(".query-tab").length);
  activeTab = (text: string) => this.page.locator(".query-tab.active", { hasText: text });
  /** An editor whose text holds `text`. */
  editorWith = (text: string) => this.page.locator(".cm-content", { hasText: text });
  history = () => this.page.getByLabel("History");
  historyOptions = () => this.history().locator("option").allTextContents();
  storedHistory = () => this.page.evaluate(() => localStorage.getItem("halden-sql-history"));

  /** Replaces the active tab's text as if typed (no bracket completion). */
  async setSql(text: string) {
    const content = this.page.locator(".sql-editor-box .cm-content");
    await content.click();
    await this.page.keyboard.press("Control+a");
    await this.page.keyboard.press("Delete");
    await this.page.keyboard.insertText(text);
  }

  async run() {
    await this.page.getByRole("button", { name: "Run (F5)" }).click();
  }

  /** Focuses the editor and presses the keys in turn. */
  async pressInEditor(...keys: string[]) {
    await this.page.locator(".cm-content").click();
    for (const key of keys) await this.page.keyboard.press(key);
  }

  /** The shell's F5: the event the desktop window emits. */
  async emitRunShortcut() {
    await this.page.evaluate(() =>
      (window as unknown as { __haldenEmit(n: string, p: unknown): void }).__haldenEmit("run-sql-shortcut", null),
    );
  }

  // ---- the result pane

  resultSets = () => this.page.locator(".result-sets button");
  elapsed = () => this.page.locator(".result-elapsed");
  readOnlyLines = () => this.page.locator(".read-only-line");
  keyHeading = () => this.page.locator(".sql-grid th", { hasText: "🔑" });

  async chooseResultSet(name: string) {
    await this.page.locator(".result-sets button", { hasText: name }).click();
  }

  waitResultSets = (n: number) => waitCount(this.page, ".result-sets button", n);
  waitSummary = (text: string) => waitText(this.page, ".result-summary", text);
  waitSummaryLine = (text: string) => waitText(this.page, ".result-summary-line", text);
  waitError = (text: string) => waitText(this.page, ".sql-error", text);
  waitNotices = (n: number) => waitCount(this.page, ".result-notice", n);
  waitReadOnlyLine = (text: string) => waitText(this.page, ".read-only-line", text);
  waitElapsed = () => this.page.waitForFunction(() => document.querySelector(".result-elapsed") !== null);

  // ---- the grids

  /** A body cell (1-based row and column, as CSS counts them). */
  cell = (grid: string, row: number, col: number) => this.page.locator(`${grid} tbody tr:nth-child(${row}) td:nth-child(${col})`);
  waitCell = (grid: string, row: number, col: number, text: string) =>
    waitText(this.page, `${grid} tbody tr:nth-child(${row}) td:nth-child(${col})`, text);
  waitRows = (grid: string, n: number) => waitCount(this.page, `${grid} tbody tr`, n);
  waitPosition = (text: string) => waitText(this.page, ".pager-position", text);

  async pagerButton(title: "First" | "Previous" | "Next" | "Last") {
    await this.page.getByTitle(title).click();
  }

  /** Double-clicks a cell (0-based row and column of the body), types `text`
   *  and commits it with Enter. */
  async editCell(grid: string, row: number, col: number, text: string) {
    const cell = this.page.locator(`${grid} tbody tr`).nth(row).locator("td").nth(col);
    await cell.dblclick();
    const input = cell.getByLabel("Cell value");
    await input.fill(text);
    await input.press("Enter");
    await input.waitFor({ state: "detached" });
  }

  // ---- a browse tab

  waitBrowserCount = (text: string) => waitText(this.page, ".browser-count", text);
  /** An input of the new row, by its column. */
  newRowField = (column: string) => this.page.getByLabel(column);
  noRows = () => this.page.getByText("No rows");

  async addRow() {
    await this.page.getByRole("button", { name: "+ Add row" }).click();
  }

  async deleteRow() {
    await this.page.getByTitle("Delete row").click();
  }

  /** The space in pixels between a note and the element just above it:
   *  negative when the note is drawn over that element. */
  noteGap(note: string): Promise<number> {
    return this.page.locator(note).evaluate((el) => {
      const above = el.previousElementSibling!.getBoundingClientRect();
      return el.getBoundingClientRect().top - above.bottom;
    });
  }
}
