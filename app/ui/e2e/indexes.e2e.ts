// Index names in the indexes view end to end: a drop names an index by its
// name alone, so the engine refuses a second index under a name already held,
// and the view never lets Drop on one row remove another index. Chromium
// against the test host; what the collection holds afterwards is read back
// with `list_indexes`.

import { writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findTestHost, screenshotThemes, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { ConnectionPage } from "./pages/ConnectionPage";
import { DialogPage } from "./pages/DialogPage";
import { IndexesPage } from "./pages/IndexesPage";
import { LayoutPage } from "./pages/LayoutPage";
import { waitCount } from "./wait";

const hostBinary = findTestHost();
const missing = hostBinary ? null : "no halden_test_host built";
if (missing) console.warn(`e2e: ${missing}; the index name tests are skipped`);

interface Listed {
  name: string;
  index_type: string;
  fields: string[];
  unique: boolean;
}

describe.skipIf(missing !== null)("index names: one index per name, and Drop drops the row's index", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let dataDir: string;
  let oldDir: string;

  const layout = () => new LayoutPage(page);
  const dialog = () => new DialogPage(page);
  const view = () => new IndexesPage(page);
  const toast = (text: string | RegExp) => layout().toast(text).last().waitFor();
  const listed = (collection: string) => host.invoke<Listed[]>("list_indexes", { collection });
  const kinds = async (collection: string) => (await listed(collection)).map((i) => `${i.name}:${i.index_type}`);
  /** The Drop button of the row whose type badge reads `type`. */
  const dropRow = (type: string) => view().rows().filter({ has: page.locator(".badge", { hasText: type }) }).getByRole("button", { name: "Drop" });

  async function openIndexes(collection: string) {
    await layout().open("Dashboard");
    await layout().open("Indexes");
    await view().choose(collection);
  }

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    dataDir = path.join(host.dataRoot, "data");
    oldDir = path.join(host.dataRoot, "old");

    // A directory as an earlier version left it: a collection whose index
    // definitions list a unique index on "a_b" and a composite index on
    // ("a", "b"), both named "a_b", in the file that version wrote (no copy,
    // no index caches). Its records are written through the commands, and
    // the directory is closed (by opening the other one) before the file is.
    await host.invoke("open_embedded", { path: oldDir });
    await host.invoke("insert_document", { collection: "legacy", doc: { a: 1, b: 2, a_b: "x" } });
    await host.invoke("insert_document", { collection: "legacy", doc: { a: 1, b: 3, a_b: "y" } });
    await host.invoke("open_embedded", { path: dataDir });
    writeFileSync(
      path.join(oldDir, "legacy.idx"),
      '{"version":1,"indexes":[{"name":"a_b","index_type":"unique","fields":["a_b"],"unique":true},' +
        '{"name":"a_b","index_type":"composite","fields":["a","b"],"unique":false}]}',
    );

    await host.invoke("insert_document", { collection: "named", doc: { a: 1, b: 2, a_b: 3 } });
    ({ browser, page } = await openEmbedded(host, dataDir));
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
  });

  it("refuses an index under a name another index of the collection holds, and creates nothing", async () => {
    await openIndexes("named");
    await view().noIndexes().waitFor();
    await view().create("named", "field", "a_b");
    await toast("Index created on named (a_b)");
    await view().waitRows(1);

    await view().create("named", "composite", "a, b");
    await toast("index already exists: a_b");
    await screenshotThemes(page, "indexes-create-refused");
    // The dialog stays with its text; nothing was created.
    expect(await view().dialog().part("#index-fields").inputValue()).toBe("a, b");
    await dialog().click("Cancel");
    expect(await listed("named")).toEqual([{ name: "a_b", index_type: "field", fields: ["a_b"], unique: false }]);
    await view().waitRows(1);

    // The other way round in another collection: the composite first.
    await host.invoke("create_composite_index", { collection: "named2", fields: ["a", "b"] });
    await expect(host.invoke("create_unique_index", { collection: "named2", field: "a_b" })).rejects.toThrow("index already exists: a_b");
    expect(await kinds("named2")).toEqual(["a_b:composite"]);
  });

  it("a directory holding two indexes of one name opens; Drop on either row never drops the other", async () => {
    await layout().disconnect();
    await new ConnectionPage(page).connectEmbedded(oldDir);
    await openIndexes("legacy");
    await view().waitRows(2);
    expect(await kinds("legacy")).toEqual(["a_b:unique", "a_b:composite"]);
    // The unique index is in force.
    await expect(host.invoke("insert_document", { collection: "legacy", doc: { a: 9, b: 9, a_b: "x" } })).rejects.toThrow(
      "unique constraint violated: field 'a_b' value already exists",
    );

    // Drop on the composite row: the drop of "a_b" would remove the unique
    // index, listed first. Nothing is dropped.
    await dropRow("composite").click();
    await dialog().text('Drop index "a_b"?').waitFor();
    await dialog().click("Drop");
    await toast(
      'Nothing was dropped: the unique index on a_b is also named "a_b" and would be dropped instead. Drop it first to drop this one.',
    );
    await screenshotThemes(page, "indexes-drop-refused");
    expect(await layout().toast(/^Index .+ dropped from /).count()).toBe(0);
    await dialog().waitClosed();
    expect(await kinds("legacy")).toEqual(["a_b:unique", "a_b:composite"]);
    await view().waitRows(2);

    // Drop on the unique row drops it, then the composite row drops the composite.
    await dropRow("unique").click();
    await dialog().click("Drop");
    await toast("Index a_b dropped from legacy");
    await view().waitRows(1);
    expect(await listed("legacy")).toEqual([{ name: "a_b", index_type: "composite", fields: ["a", "b"], unique: false }]);
    await dropRow("composite").click();
    await dialog().click("Drop");
    await view().noIndexes().waitFor();
    expect(await listed("legacy")).toEqual([]);
  });

  it("a row whose index another client replaced since the list loaded is not dropped", async () => {
    await view().create("legacy", "field", "c");
    await toast("Index created on legacy (c)");
    await view().waitRows(1);
    // Another client drops the field index on "c" and makes a composite index
    // on ("c") in its place: the same name, another index.
    await host.invoke("drop_index", { collection: "legacy", index: "c" });
    await host.invoke("create_composite_index", { collection: "legacy", fields: ["c"] });
    await waitCount(page, "[data-testid=toast]", 0);

    await dropRow("field").click();
    await dialog().click("Drop");
    await toast('Nothing was dropped: the index "c" changed since the list was loaded. It is now the composite index on c.');
    expect(await layout().toast(/^Index .+ dropped from /).count()).toBe(0);
    expect(await kinds("legacy")).toEqual(["c:composite"]);
    // The list shows the index as it is now.
    await view().rows().filter({ has: page.locator(".badge", { hasText: "composite" }) }).waitFor();
  });
});
