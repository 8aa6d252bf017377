import type { Page } from "playwright-core";
import { fillEditor } from "./editor";

/** The collections view at "/collections" with its dialogs. */
export class CollectionsPage {
  constructor(readonly page: Page) {}

  list = () => this.page.getByRole("list", { name: "Collections" });
  listNames = () => this.list().locator(".list-name").allTextContents();
  rows = () => this.page.locator(".document-table tbody tr");
  position = () => this.page.locator(".pager-position");
  total = () => this.page.locator(".collections-main .toolbar .muted");
  filterError = () => this.page.locator(".collections-main .form-error");
  dialog = () => this.page.getByRole("dialog");

  async choose(name: string) {
    await this.list().getByRole("button", { name, exact: true }).click();
  }

  /** The cells of one column, in row order. */
  async column(name: string): Promise<string[]> {
    const headers = await this.page.locator(".document-table thead th").allTextContents();
    const index = headers.indexOf(name);
    if (index < 0) return [];
    return this.page.locator(`.document-table tbody tr td:nth-child(${index + 1})`).allTextContents();
  }

  async filter(text: string) {
    await this.page.getByLabel("Filter").fill(text);
    await this.page.getByRole("button", { name: "Find" }).click();
  }

  async clearFilter() {
    await this.page.getByRole("button", { name: "Clear" }).click();
  }

  async next() {
    await this.page.getByTitle("Next").click();
  }

  /** Replaces the text of the open dialog's JSON editor. */
  async setEditorText(text: string) {
    await fillEditor(this.page, this.dialog(), text);
  }

  editorText = () => this.dialog().locator(".cm-content").innerText();

  async insert(json: string) {
    await this.page.getByRole("button", { name: "Insert", exact: true }).click();
    await this.setEditorText(json);
    await this.dialog().getByRole("button", { name: "Insert" }).click();
  }

  async openRow(cellText: string) {
    await this.rows().filter({ hasText: cellText }).first().click();
  }

  async dialogButton(name: string) {
    await this.dialog().getByRole("button", { name, exact: true }).click();
  }

  async createCollection(name: string) {
    await this.page.getByTitle("Create collection").click();
    await this.page.getByLabel("Collection Name").fill(name);
    await this.dialogButton("Create");
  }

  async dropCollection(name: string) {
    await this.list().locator(".list-row", { hasText: name }).getByTitle("Drop collection").click();
    await this.dialogButton("Drop");
  }
}
