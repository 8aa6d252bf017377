import type { Page } from "playwright-core";
import { waitCount, waitText } from "../wait";
import { DialogPage } from "./DialogPage";
import { fillEditor } from "./editor";

const ROWS = ".document-table tbody tr";

/** The query console at "/query" and its "Edit Document" dialog. */
export class QueryConsolePage {
  constructor(readonly page: Page) {}

  editor = () => this.page.locator(".console-top [data-testid=json-editor]");
  editorText = () => this.editor().locator(".cm-content").innerText();
  editorLineCount = () => this.editor().locator(".cm-line").count();
  emptyState = () => this.page.getByText("Run a command to see results");
  runButton = () => this.page.getByRole("button", { name: "Run (Ctrl+Enter)" });
  history = () => this.page.getByLabel("History");
  historyOptions = () => this.page.locator(".history-select option");
  resultToolbar = () => this.page.locator(".console-results .toolbar");
  elapsed = () => this.resultToolbar().locator(".mono");
  resultBody = () => this.page.locator(".console-results .result-body");
  resultTree = () => this.page.locator(".console-results .json-view, .console-results [class*=json]").first();
  rows = () => this.page.locator(ROWS);
  modeButton = (name: "Table" | "JSON") => this.page.getByRole("button", { name, exact: true });
  view = () => this.page.locator(".console-view");
  top = () => this.page.locator(".console-top");
  divider = () => this.page.getByRole("separator");
  editDialog = () => new DialogPage(this.page);

  /** The history as local storage holds it. */
  storedHistory = () =>
    this.page.evaluate(() => JSON.parse(localStorage.getItem("halden-query-history") ?? "[]") as string[]);

  async setCommand(text: string) {
    await fillEditor(this.page, this.editor(), text);
  }

  /** Control (Command) with Enter, which runs the command anywhere in the view. */
  async runKey() {
    await this.page.keyboard.press("ControlOrMeta+Enter");
  }

  async run(text: string) {
    await this.setCommand(text);
    await this.runKey();
  }

  waitRows = (n: number) => waitCount(this.page, ROWS, n);
  /** Until the history choice's first entry reads `title` ("History (n)"). */
  waitHistory = (title: string) => waitText(this.page, ".history-select option", title);
}
