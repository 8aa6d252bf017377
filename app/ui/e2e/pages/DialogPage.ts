import type { Locator, Page } from "playwright-core";
import { fillEditor } from "./editor";

/** The open dialog: its buttons, fields, texts and JSON editor. The views'
 *  dialogs without steps of their own (confirmations, prompts, the document
 *  dialogs) are driven through it; the others extend it. */
export class DialogPage {
  constructor(readonly page: Page) {}

  root = () => this.page.getByRole("dialog");
  button = (name: string, exact = false) => this.root().getByRole("button", { name, exact });
  field = (label: string) => this.root().getByLabel(label);
  text = (text: string | RegExp, exact?: boolean) => this.root().getByText(text, exact === undefined ? undefined : { exact });

  async click(name: string, exact = false) {
    await this.button(name, exact).click();
  }

  /** The text of the dialog's code editor, line breaks included. */
  editorText = () => this.root().locator(".cm-content").innerText();
  editor = () => this.root().locator(".cm-content");

  async setEditor(text: string) {
    await fillEditor(this.page, this.root(), text);
  }

  async waitClosed() {
    await this.root().waitFor({ state: "detached" });
  }

  /** Fills a field and presses Enter in it. */
  async submitField(label: string, text: string) {
    await this.field(label).fill(text);
    await this.field(label).press("Enter");
  }

  /** A part of the dialog, found by CSS. */
  part = (selector: string): Locator => this.root().locator(selector);
}
