import type { Page } from "playwright-core";
import { waitText } from "../wait";

/** A dialog of the SQL views (a confirmation, a name prompt), found on the
 *  whole page as a person reads it: two dialogs may be open at once. */
export class SqlDialog {
  constructor(readonly page: Page) {}

  field = (label: string) => this.page.getByLabel(label);
  button = (name: string, exact = false) => this.page.getByRole("button", { name, exact });
  text = (text: string) => this.page.getByText(text);
  /** The statement the dialog will send, as it shows it. */
  preview = () => this.page.locator(".sql-preview").textContent();
  previewBox = () => this.page.locator(".sql-preview");

  async click(name: string, exact = false) {
    await this.button(name, exact).click();
  }
}

/** "New table" and "Edit Table {name}". */
export class TableDialog extends SqlDialog {
  async addColumn() {
    await this.click("+ Add column");
  }
}

/** "Manage indexes…": the columns as chips, Unique, the new index's name. */
export class IndexesDialog extends SqlDialog {
  async toggleColumn(name: string) {
    await this.page.locator(".chip", { hasText: name }).click();
  }
}

/** The procedure viewer and the SQL and Gannet procedure editors. */
export class ProcedureDialog extends SqlDialog {
  /** The procedure editor's text area, once it holds `text`. */
  editorWith = (text: string) => this.page.locator(".proc-editor .cm-content", { hasText: text });
  editorText = () => this.page.locator(".proc-editor .cm-content").innerText();
  /** The "Body" part of the viewer. */
  body = () => this.page.getByRole("heading", { name: "Body" }).or(this.page.locator(".dialog-section", { hasText: "Body" })).first();
}

/** "Import CSV / JSON". */
export class ImportDialog extends SqlDialog {
  async chooseFile() {
    await this.click("Choose file…");
  }

  async import() {
    await this.click("Import", true);
  }

  async existingTable() {
    await this.page.getByRole("radio", { name: "Existing table" }).check();
  }

  waitProgress = (text: string) => waitText(this.page, ".import-progress", text);
}
