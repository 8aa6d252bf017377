import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from ".";
import { mockBackend } from "../test/mockBackend";
import { adoptToken, setTransport } from "./bridge";

let conn: api.Connection;
let marrow: api.MarrowConnection;
beforeEach(async () => {
  conn = api.installConnection({ connected: true, mode: "client", detail: "h:1" });
  mockBackend({ marrow_connect: { detail: "m:6379" } });
  marrow = await api.marrowConnect("m", 6379);
});

afterEach(() => {
  api.resetConnections();
  setTransport(undefined);
});

/** A database of the current connection, a collection of it, and one of the
 *  connection's default database. */
const sales = () => ({ connection: conn, db: "sales" });
const salesC = () => ({ ...sales(), collection: "c" });
const defaultC = () => ({ connection: conn, collection: "c" });

describe("command client", () => {
  // Each case: the call, the command name, the argument object as sent.
  const cases: [string, () => Promise<unknown>, string, string][] = [
    ["open_embedded", () => api.openEmbedded("/d"), "open_embedded", '{"path":"/d"}'],
    ["connect_remote full", () => api.connectRemote("h", 4444, "u", "p"), "connect_remote", '{"host":"h","port":4444,"username":"u","password":"p"}'],
    ["connect_remote anonymous", () => api.connectRemote("h", 1), "connect_remote", '{"host":"h","port":1}'],
    ["connect_remote empty port", () => api.connectRemote("h", NaN, "u"), "connect_remote", '{"host":"h","port":null,"username":"u"}'],
    ["disconnect", () => api.disconnect(), "disconnect", "{}"],
    ["get_dashboard_stats", () => api.getDashboardStats(conn), "get_dashboard_stats", "{}"],
    ["list_databases", () => api.listDatabases(conn), "list_databases", "{}"],
    ["create_database", () => api.createDatabase(conn, "x"), "create_database", '{"name":"x"}'],
    ["list_collections", () => api.listCollections(sales()), "list_collections", '{"db":"sales"}'],
    ["list_collections default", () => api.listCollections({ connection: conn }), "list_collections", "{}"],
    ["create_collection", () => api.createCollection(sales(), "c"), "create_collection", '{"name":"c","db":"sales"}'],
    ["drop_collection", () => api.dropCollection(salesC()), "drop_collection", '{"name":"c","db":"sales"}'],
    [
      "find_documents",
      () => api.findDocuments(salesC(), { query: { a: 1 }, skip: 50, limit: 50, sort: { _id: -1 } }),
      "find_documents",
      '{"params":{"collection":"c","query":{"a":1},"skip":50,"limit":50,"sort":{"_id":-1}},"db":"sales"}',
    ],
    ["insert_document", () => api.insertDocument(salesC(), { a: 1 }), "insert_document", '{"collection":"c","doc":{"a":1},"db":"sales"}'],
    [
      "update_documents",
      () => api.updateDocuments(salesC(), { _id: 7 }, { $set: { a: 2 } }),
      "update_documents",
      '{"collection":"c","query":{"_id":7},"update":{"$set":{"a":2}},"db":"sales"}',
    ],
    ["delete_documents", () => api.deleteDocuments(salesC(), { _id: 7 }), "delete_documents", '{"collection":"c","query":{"_id":7},"db":"sales"}'],
    ["count_documents no query", () => api.countDocuments(salesC()), "count_documents", '{"collection":"c","db":"sales"}'],
    ["count_documents", () => api.countDocuments(salesC(), {}), "count_documents", '{"collection":"c","query":{},"db":"sales"}'],
    ["run_aggregation", () => api.runAggregation(salesC(), []), "run_aggregation", '{"collection":"c","pipeline":[],"db":"sales"}'],
    ["list_indexes", () => api.listIndexes(defaultC()), "list_indexes", '{"collection":"c"}'],
    ["create_composite_index", () => api.createCompositeIndex(defaultC(), ["a", "b"]), "create_composite_index", '{"collection":"c","fields":["a","b"]}'],
    ["drop_index", () => api.dropIndex(defaultC(), "i"), "drop_index", '{"collection":"c","index":"i"}'],
    ["run_sql default db", () => api.runSql({ connection: conn }, "select 1"), "run_sql", '{"sql":"select 1"}'],
    ["run_sql given db", () => api.runSql({ connection: conn, db: "x" }, "select ?", [1]), "run_sql", '{"sql":"select ?","params":[1],"db":"x"}'],
    ["gannet_compile", () => api.gannetCompile("s"), "gannet_compile", '{"source":"s"}'],
    ["write_file_base64", () => api.writeFileBase64("/p", "QQ=="), "write_file_base64", '{"path":"/p","base64Data":"QQ=="}'],
    [
      "put_object",
      () => api.putObject(conn, "b", "k", "QQ==", "text/plain", { a: "1" }),
      "put_object",
      '{"bucket":"b","key":"k","dataB64":"QQ==","contentType":"text/plain","metadata":{"a":"1"}}',
    ],
    ["list_objects", () => api.listObjects(conn, "b", undefined, 0), "list_objects", '{"bucket":"b","limit":0}'],
    ["search_objects", () => api.searchObjects(conn, "q", "b"), "search_objects", '{"query":"q","bucket":"b"}'],
    ["marrow_scan", () => api.marrowScan(marrow, "0", "*"), "marrow_scan", '{"cursor":"0","pattern":"*"}'],
    ["marrow_exec", () => api.marrowExec(marrow, ["GET", "k"]), "marrow_exec", '{"args":["GET","k"]}'],
  ];

  it.each(cases)("%s sends its keys in order", async (_label, call, cmd, json) => {
    const backend = mockBackend(Object.fromEntries(cases.map(([, , c]) => [c, c.startsWith("connect") || c === "open_embedded" ? { connected: true, mode: "client", detail: "x" } : null])));
    await call();
    expect(backend.calls).toHaveLength(1);
    expect(backend.calls[0].cmd).toBe(cmd);
    expect(backend.calls[0].json).toBe(json);
  });

  it("leaves db out for the connection's default database (the empty name included)", async () => {
    const backend = mockBackend({ list_collections: [], count_documents: 0 });
    await api.listCollections({ connection: conn, db: "" });
    await api.countDocuments({ connection: conn, collection: "c" }, { a: 1 });
    expect(backend.calls.map((c) => c.json)).toEqual(["{}", '{"collection":"c","query":{"a":1}}']);
  });

  it("resolves with data and rejects with the error text itself", async () => {
    mockBackend({ count_documents: 3, drop_collection: () => Promise.reject("collection busy") });
    await expect(api.countDocuments(salesC())).resolves.toBe(3);
    await expect(api.dropCollection(salesC())).rejects.toBe("collection busy");
  });
});

describe("HTTP transport", () => {
  it("takes the token from the start URL into session storage and posts the call with it", async () => {
    window.history.replaceState(null, "", "/collections?token=abc&x=1");
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) =>
      new Response(JSON.stringify({ ok: false, error: "not connected" })),
    );
    vi.stubGlobal("fetch", fetchMock);
    setTransport(undefined);
    expect(adoptToken()).toBe("abc");
    expect(window.location.pathname + window.location.search).toBe("/collections?x=1");
    expect(sessionStorage.getItem("halden-test-token")).toBe("abc");

    await expect(api.listCollections({ connection: conn })).rejects.toBe("not connected");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/invoke");
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>)["X-Halden-Token"]).toBe("abc");
    expect(init.body).toBe('{"cmd":"list_collections","args":{}}');
    vi.unstubAllGlobals();
  });

  it("reads the reply's text, long integers of SQL replies as numbers kept with their decimal text", async () => {
    const reply = '{"ok":true,"data":[{"columns":["id"],"rows":[[9007199254740993],[7]],"last_insert_id":-12345678901234567890}]}';
    vi.stubGlobal("fetch", vi.fn(async () => new Response(reply)));
    setTransport(undefined);
    await expect(api.runSql({ connection: conn }, "SELECT id FROM t")).resolves.toEqual([
      { columns: ["id"], rows: [[new api.JsonNumber("9007199254740993")], [7]], last_insert_id: new api.JsonNumber("-12345678901234567890") },
    ]);
    // The document commands read them as BigInts; others round them.
    await expect(api.findDocuments(defaultC())).resolves.toEqual([
      { columns: ["id"], rows: [[9007199254740993n], [7]], last_insert_id: -12345678901234567890n },
    ]);
    await expect(api.invoke("find_documents")).resolves.toEqual([{ columns: ["id"], rows: [[9007199254740992], [7]], last_insert_id: -12345678901234567000 }]);
    // A decimal a double does not hold keeps its text, and a parameter
    // holding it is written with that text; a long integer goes back as its
    // decimal text, as one typed into a grid does.
    const decimals = vi.fn(async (_url: string, _init: RequestInit) =>
      new Response('{"ok":true,"data":[{"rows":[[12345678901234567.89,0.30000000000000001,-9007199254740993]]}]}'),
    );
    vi.stubGlobal("fetch", decimals);
    const [{ rows }] = (await api.runSql({ connection: conn }, "SELECT k, f, n FROM t")) as [{ rows: api.Json[][] }];
    expect(rows).toEqual([["12345678901234567.89", "0.30000000000000001", "-9007199254740993"].map((t) => new api.JsonNumber(t))]);
    await api.runSql({ connection: conn }, "DELETE FROM t WHERE k = ? AND n = ?", [rows[0][0], rows[0][2]]);
    expect(decimals.mock.calls.at(-1)![1].body).toBe(
      '{"cmd":"run_sql","args":{"sql":"DELETE FROM t WHERE k = ? AND n = ?","params":[12345678901234567.89,"-9007199254740993"]}}',
    );
    vi.unstubAllGlobals();
  });

  it("gives every document command's long integers as BigInts, other numbers with their texts, and writes them back", async () => {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => new Response('{"ok":true,"data":{"n":-9007199254740993,"f":1.50}}'));
    vi.stubGlobal("fetch", fetchMock);
    setTransport(undefined);
    const doc = { n: 9007199254740993n, a: [12345678901234567890n, new api.JsonNumber("2.0")] };
    const calls: [string, () => Promise<unknown>, string][] = [
      ["find_documents", () => api.findDocuments(defaultC(), { query: doc }), '{"params":{"collection":"c","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}}'],
      ["insert_document", () => api.insertDocument(defaultC(), doc), '{"collection":"c","doc":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}'],
      ["update_documents", () => api.updateDocuments(defaultC(), doc, { $set: doc }), '{"collection":"c","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]},"update":{"$set":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}}'],
      ["delete_documents", () => api.deleteDocuments(defaultC(), doc), '{"collection":"c","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}'],
      ["run_aggregation", () => api.runAggregation(defaultC(), [{ $match: doc }]), '{"collection":"c","pipeline":[{"$match":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}]}'],
      ["execute_raw_command", () => api.executeRawCommand(conn, { cmd: "find", query: doc }), '{"command":{"cmd":"find","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}}'],
    ];
    for (const [cmd, call, args] of calls) {
      await expect(call()).resolves.toEqual({ n: -9007199254740993n, f: new api.JsonNumber("1.50") });
      expect(fetchMock.mock.calls.at(-1)![1].body).toBe(`{"cmd":"${cmd}","args":${args}}`);
    }
    vi.unstubAllGlobals();
  });

  it("turns a refused request into an error text", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 403 })));
    setTransport(undefined);
    await expect(api.disconnect()).rejects.toBe("request failed: HTTP 403");
    vi.unstubAllGlobals();
  });
});

describe("webkit transport", () => {
  it("is chosen when the shell's handler exists, sends the call as JSON text and unwraps the answers", async () => {
    const postMessage = vi.fn(async (m: string | { cmd: string }) => {
      const cmd = typeof m === "string" ? (JSON.parse(m) as { cmd: string }).cmd : m.cmd;
      if (cmd === "find_documents") return '{"ok":true,"data":[{"zip":1,"street":"x"}]}';
      if (cmd === "list_databases") return { ok: true, data: ["halden"] };
      if (cmd === "garbled") return "{not json";
      if (cmd === "run_sql") return '{"ok":true,"data":[{"rows":[[9007199254740993]]}]}';
      return `{"ok":false,"error":"command ${cmd} not found"}`;
    });
    window.webkit = { messageHandlers: { halden: { postMessage } } };
    setTransport(undefined);
    // An envelope in JSON text keeps the order of a document's members.
    const docs = (await api.invoke("find_documents", { params: { collection: "c" } })) as object[];
    expect(Object.keys(docs[0])).toEqual(["zip", "street"]);
    // An envelope object is read as well.
    await expect(api.listDatabases(conn)).resolves.toEqual(["halden"]);
    await expect(api.invoke("nope")).rejects.toBe("command nope not found");
    await expect(api.invoke("garbled")).rejects.toBe("invalid reply from the application");
    await expect(api.runSql({ connection: conn }, "SELECT 1")).resolves.toEqual([{ rows: [[new api.JsonNumber("9007199254740993")]] }]);
    expect(postMessage.mock.calls[0][0]).toBe('{"cmd":"find_documents","args":{"params":{"collection":"c"}}}');
    delete window.webkit;
  });
});

describe("shell services", () => {
  it("openDialog and saveDialog send their options as the service arguments", async () => {
    const backend = mockBackend({ "dialog:open": "/data", "dialog:save": null });
    await expect(api.openDialog({ directory: true, multiple: false })).resolves.toBe("/data");
    await expect(api.saveDialog({ defaultPath: "a.bin" })).resolves.toBeNull();
    expect(backend.calls.map((c) => [c.cmd, c.json])).toEqual([
      ["dialog:open", '{"directory":true,"multiple":false}'],
      ["dialog:save", '{"defaultPath":"a.bin"}'],
    ]);
  });

  it("secretAvailable is false when the service fails", async () => {
    mockBackend({});
    await expect(api.secretAvailable()).resolves.toBe(false);
    mockBackend({ "secret:available": true });
    await expect(api.secretAvailable()).resolves.toBe(true);
  });

  it("listenEvent delivers emitted events until unsubscribed", async () => {
    api.installEventDispatcher();
    const seen: unknown[] = [];
    const stop = await api.listenEvent("run-sql-shortcut", (p) => seen.push(p));
    window.__haldenEmit!("run-sql-shortcut", null);
    window.__haldenEmit!("other", 1);
    stop();
    window.__haldenEmit!("run-sql-shortcut", null);
    expect(seen).toEqual([null]);
  });
});
