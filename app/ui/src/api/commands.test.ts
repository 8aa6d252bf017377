import { afterEach, describe, expect, it, vi } from "vitest";
import * as api from ".";
import { mockBackend } from "../test/mockBackend";
import { adoptToken, setTransport } from "./bridge";

afterEach(() => {
  api.setCurrentDb(undefined);
  setTransport(undefined);
});

describe("command client", () => {
  // Each case: the call, the command name, the argument object as sent.
  const cases: [string, () => Promise<unknown>, string, string][] = [
    ["open_embedded", () => api.openEmbedded("/d"), "open_embedded", '{"path":"/d"}'],
    ["connect_remote full", () => api.connectRemote("h", 4444, "u", "p"), "connect_remote", '{"host":"h","port":4444,"username":"u","password":"p"}'],
    ["connect_remote anonymous", () => api.connectRemote("h", 1), "connect_remote", '{"host":"h","port":1}'],
    ["connect_remote empty port", () => api.connectRemote("h", NaN, "u"), "connect_remote", '{"host":"h","port":null,"username":"u"}'],
    ["disconnect", () => api.disconnect(), "disconnect", "{}"],
    ["get_dashboard_stats", () => api.getDashboardStats(), "get_dashboard_stats", "{}"],
    ["list_databases", () => api.listDatabases(), "list_databases", "{}"],
    ["create_database", () => api.createDatabase("x"), "create_database", '{"name":"x"}'],
    ["list_collections", () => api.listCollections(), "list_collections", '{"db":"sales"}'],
    ["create_collection", () => api.createCollection("c"), "create_collection", '{"name":"c","db":"sales"}'],
    ["drop_collection", () => api.dropCollection("c"), "drop_collection", '{"name":"c","db":"sales"}'],
    [
      "find_documents",
      () => api.findDocuments({ collection: "c", query: { a: 1 }, skip: 50, limit: 50, sort: { _id: -1 } }),
      "find_documents",
      '{"params":{"collection":"c","query":{"a":1},"skip":50,"limit":50,"sort":{"_id":-1}},"db":"sales"}',
    ],
    ["insert_document", () => api.insertDocument("c", { a: 1 }), "insert_document", '{"collection":"c","doc":{"a":1},"db":"sales"}'],
    [
      "update_documents",
      () => api.updateDocuments("c", { _id: 7 }, { $set: { a: 2 } }),
      "update_documents",
      '{"collection":"c","query":{"_id":7},"update":{"$set":{"a":2}},"db":"sales"}',
    ],
    ["delete_documents", () => api.deleteDocuments("c", { _id: 7 }), "delete_documents", '{"collection":"c","query":{"_id":7},"db":"sales"}'],
    ["count_documents no query", () => api.countDocuments("c"), "count_documents", '{"collection":"c","db":"sales"}'],
    ["count_documents", () => api.countDocuments("c", {}), "count_documents", '{"collection":"c","query":{},"db":"sales"}'],
    ["run_aggregation", () => api.runAggregation("c", []), "run_aggregation", '{"collection":"c","pipeline":[],"db":"sales"}'],
    ["list_indexes", () => api.listIndexes("c"), "list_indexes", '{"collection":"c"}'],
    ["create_composite_index", () => api.createCompositeIndex("c", ["a", "b"]), "create_composite_index", '{"collection":"c","fields":["a","b"]}'],
    ["drop_index", () => api.dropIndex("c", "i"), "drop_index", '{"collection":"c","index":"i"}'],
    ["run_sql current db", () => api.runSql("select 1"), "run_sql", '{"sql":"select 1","db":"sales"}'],
    ["run_sql given db", () => api.runSql("select ?", [1], "x"), "run_sql", '{"sql":"select ?","params":[1],"db":"x"}'],
    ["gannet_compile", () => api.gannetCompile("s"), "gannet_compile", '{"source":"s"}'],
    ["write_file_base64", () => api.writeFileBase64("/p", "QQ=="), "write_file_base64", '{"path":"/p","base64Data":"QQ=="}'],
    [
      "put_object",
      () => api.putObject("b", "k", "QQ==", "text/plain", { a: "1" }),
      "put_object",
      '{"bucket":"b","key":"k","dataB64":"QQ==","contentType":"text/plain","metadata":{"a":"1"}}',
    ],
    ["list_objects", () => api.listObjects("b", undefined, 0), "list_objects", '{"bucket":"b","limit":0}'],
    ["search_objects", () => api.searchObjects("q", "b"), "search_objects", '{"query":"q","bucket":"b"}'],
    ["marrow_scan", () => api.marrowScan("0", "*"), "marrow_scan", '{"cursor":"0","pattern":"*"}'],
    ["marrow_exec", () => api.marrowExec(["GET", "k"]), "marrow_exec", '{"args":["GET","k"]}'],
  ];

  it.each(cases)("%s sends its keys in order", async (_label, call, cmd, json) => {
    api.setCurrentDb("sales");
    const backend = mockBackend(Object.fromEntries(cases.map(([, , c]) => [c, null])));
    await call();
    expect(backend.calls).toHaveLength(1);
    expect(backend.calls[0].cmd).toBe(cmd);
    expect(backend.calls[0].json).toBe(json);
  });

  it("leaves db out while no database is chosen (the empty name included)", async () => {
    const backend = mockBackend({ list_collections: [], count_documents: 0 });
    api.setCurrentDb("");
    await api.listCollections();
    await api.countDocuments("c", { a: 1 });
    expect(backend.calls.map((c) => c.json)).toEqual(["{}", '{"collection":"c","query":{"a":1}}']);
  });

  it("resolves with data and rejects with the error text itself", async () => {
    mockBackend({ count_documents: 3, drop_collection: () => Promise.reject("collection busy") });
    await expect(api.countDocuments("c")).resolves.toBe(3);
    await expect(api.dropCollection("c")).rejects.toBe("collection busy");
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

    await expect(api.listCollections()).rejects.toBe("not connected");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/invoke");
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>)["X-Halden-Token"]).toBe("abc");
    expect(init.body).toBe('{"cmd":"list_collections","args":{}}');
    vi.unstubAllGlobals();
  });

  it("reads the reply's text, long integers of SQL replies as their decimal text", async () => {
    const reply = '{"ok":true,"data":[{"columns":["id"],"rows":[[9007199254740993],[7]],"last_insert_id":-12345678901234567890}]}';
    vi.stubGlobal("fetch", vi.fn(async () => new Response(reply)));
    setTransport(undefined);
    await expect(api.runSql("SELECT id FROM t")).resolves.toEqual([
      { columns: ["id"], rows: [["9007199254740993"], [7]], last_insert_id: "-12345678901234567890" },
    ]);
    // The document commands read them as BigInts; others round them.
    await expect(api.findDocuments({ collection: "c" })).resolves.toEqual([
      { columns: ["id"], rows: [[9007199254740993n], [7]], last_insert_id: -12345678901234567890n },
    ]);
    await expect(api.invoke("find_documents")).resolves.toEqual([{ columns: ["id"], rows: [[9007199254740992], [7]], last_insert_id: -12345678901234567000 }]);
    vi.unstubAllGlobals();
  });

  it("gives every document command's long integers as BigInts, other numbers with their texts, and writes them back", async () => {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => new Response('{"ok":true,"data":{"n":-9007199254740993,"f":1.50}}'));
    vi.stubGlobal("fetch", fetchMock);
    setTransport(undefined);
    const doc = { n: 9007199254740993n, a: [12345678901234567890n, new api.JsonNumber("2.0")] };
    const calls: [string, () => Promise<unknown>, string][] = [
      ["find_documents", () => api.findDocuments({ collection: "c", query: doc }), '{"params":{"collection":"c","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}}'],
      ["insert_document", () => api.insertDocument("c", doc), '{"collection":"c","doc":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}'],
      ["update_documents", () => api.updateDocuments("c", doc, { $set: doc }), '{"collection":"c","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]},"update":{"$set":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}}'],
      ["delete_documents", () => api.deleteDocuments("c", doc), '{"collection":"c","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}'],
      ["run_aggregation", () => api.runAggregation("c", [{ $match: doc }]), '{"collection":"c","pipeline":[{"$match":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}]}'],
      ["execute_raw_command", () => api.executeRawCommand({ cmd: "find", query: doc }), '{"command":{"cmd":"find","query":{"n":9007199254740993,"a":[12345678901234567890,2.0]}}}'],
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
    await expect(api.listDatabases()).resolves.toEqual(["halden"]);
    await expect(api.invoke("nope")).rejects.toBe("command nope not found");
    await expect(api.invoke("garbled")).rejects.toBe("invalid reply from the application");
    await expect(api.runSql("SELECT 1")).resolves.toEqual([{ rows: [["9007199254740993"]] }]);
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
