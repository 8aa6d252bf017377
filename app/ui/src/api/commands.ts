// One typed function per application command. Each builds its argument object
// in a fixed key order and leaves out every key whose value is absent.
//
// Every command that reaches a database or a server takes its full target as
// its first argument (see target.ts): the connection, and where the command
// takes one the database ("db", left out for the connection's default), the
// collection or table. A target whose connection is no longer the current one
// is refused before anything is sent. Nothing here reads what is current
// when a request is sent.

import { invoke, type Args, type CallOptions } from "./bridge";
import { isJsonObject, JsonNumber, type JsonText } from "./replyJson";
import {
  CONNECTION_CLOSED,
  Connection,
  connections,
  MarrowConnection,
  marrowConnections,
  lostMarrow,
  rememberLostMarrow,
  type CollectionTarget,
  type DbTarget,
  type DefaultDbCollectionTarget,
} from "./target";

/** A JSON value. An integer outside ±(2^53−1) read from a document is a
 *  bigint, another number whose text JavaScript's number would change ("2.0",
 *  "1.50") a JsonNumber, a JSON cell of an SQL reply a JsonText (see
 *  replyJson.ts); the command client writes them back with their texts. */
export type Json = null | boolean | number | bigint | JsonNumber | JsonText | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface ConnectionStatus {
  connected: boolean;
  mode: string;
  detail: string;
}

export interface CollectionStat {
  name: string;
  doc_count: number;
  storage_bytes: number;
  /** Why the collection could not be counted (doc_count is then 0). */
  count_error?: string;
}

export interface DashboardStats {
  collections: CollectionStat[];
  total_docs: number;
  total_storage_bytes: number;
}

/** The find of `find_documents` but its collection, which the target names. */
export interface FindParams {
  query?: Json;
  skip?: number;
  limit?: number;
  sort?: Json;
}

/** Builds an argument object from [key, value] pairs in order, leaving out
 *  the pairs whose value is undefined. */
export function args(...pairs: [string, unknown][]): Args {
  const out: Args = {};
  for (const [key, value] of pairs) if (value !== undefined) out[key] = value;
  return out;
}

/** The optional database key: the target's database, absent for the
 *  connection's default (an empty name included). */
const db = (target: DbTarget): [string, unknown] => ["db", target.db || undefined];
/** A call that reaches no database (files, the compiler). */
const call = <T>(cmd: string, ...pairs: [string, unknown][]) => invoke<T>(cmd, args(...pairs));
/** Calls over a connection, each refused when it is no longer the current
 *  one, their replies read with `options`. */
const sender =
  (options?: CallOptions) =>
  <T>(conn: Connection, cmd: string, ...pairs: [string, unknown][]) =>
    connections.send(conn, () => invoke<T>(cmd, args(...pairs), options));
const on = sender();
/** For calls whose replies carry documents: their long integers arrive as
 *  BigInts and other numbers JavaScript would write otherwise ("2.0") with
 *  their texts, so that they are shown and saved back unchanged. */
const documentsOn = sender({ longIntegers: "bigint" });
/** For SQL: integers outside ±(2^53−1) in the reply (a BIGINT key, a last
 *  insert id) and every other number JavaScript would write otherwise (a
 *  DECIMAL 12345678901234567.89) arrive as JsonNumbers with their texts, so
 *  that they are shown, exported and sent back unrounded. */
const sqlOn = sender({ longIntegers: "text" });
/** A call over a Marrow connection. The application closes its connection
 *  when a request cannot be written or a reply read (a time-out, a broken
 *  stream): after any failure it is asked whether it still holds one, and
 *  when it does not, `conn` is closed too, with the reason the application
 *  gives (the failure that closed it; else this call's), so that the page
 *  shows it disconnected instead of sending more calls to be refused. A call
 *  that was waiting behind the one that failed fails with "not connected",
 *  and may be answered first: that is not the reason. */
async function onMarrow<T>(conn: MarrowConnection, cmd: string, ...pairs: [string, unknown][]): Promise<T> {
  try {
    return await marrowConnections.send(conn, () => invoke<T>(cmd, args(...pairs)));
  } catch (e) {
    if (e !== CONNECTION_CLOSED) await checkMarrowHeld(conn, typeof e === "string" ? e : String(e));
    throw e;
  }
}

async function checkMarrowHeld(conn: MarrowConnection, failure: string) {
  let reply: Json;
  try {
    reply = await marrowConnections.query(() => call<Json>("marrow_status"));
  } catch {
    return; // Unknown: the connection stays as it is.
  }
  if (isJsonObject(reply) && reply.connected === false && marrowConnections.get() === conn) {
    conn.markLost(typeof reply.lost === "string" ? reply.lost : failure);
    marrowConnections.lose(conn);
    rememberLostMarrow(conn);
  }
}

/** The connection the application closed for `reason`, closed: the page's
 *  own when it saw it closed, else one whose server is not known (the page
 *  was reloaded since). */
function lostConnection(reason: string): MarrowConnection {
  const last = lostMarrow();
  if (last?.lost === reason) return last;
  const gone = new MarrowConnection("");
  gone.markLost(reason);
  gone.close();
  return gone;
}

// Connection: a successful connect or open makes the new current
// connection (the previous one is closed); Disconnect closes the current one
// before its request is sent.
export const openEmbedded = (path: string) =>
  connections.open(() => call<ConnectionStatus>("open_embedded", ["path", path]), (status) => new Connection(status));
export const connectRemote = (host: string, port: number, username?: string, password?: string) =>
  connections.open(
    () => call<ConnectionStatus>("connect_remote", ["host", host], ["port", port], ["username", username], ["password", password]),
    (status) => new Connection(status),
  );
export const disconnect = () => connections.close(() => call<null>("disconnect"));

// Databases, collections, dashboard
export const getDashboardStats = (conn: Connection) => on<DashboardStats>(conn, "get_dashboard_stats");
export const listDatabases = (conn: Connection) => on<string[]>(conn, "list_databases");
export const createDatabase = (conn: Connection, name: string) => on<string>(conn, "create_database", ["name", name]);
export const dropDatabase = (conn: Connection, name: string) => on<string>(conn, "drop_database", ["name", name]);
export const listCollections = (target: DbTarget) => on<string[]>(target.connection, "list_collections", db(target));
export const createCollection = (target: DbTarget, name: string) =>
  on<string>(target.connection, "create_collection", ["name", name], db(target));
export const dropCollection = (target: CollectionTarget) =>
  on<string>(target.connection, "drop_collection", ["name", target.collection], db(target));

// Documents and aggregation
export const findDocuments = (target: CollectionTarget, params: FindParams = {}) =>
  documentsOn<Json[]>(
    target.connection,
    "find_documents",
    ["params", args(["collection", target.collection], ["query", params.query], ["skip", params.skip], ["limit", params.limit], ["sort", params.sort])],
    db(target),
  );
export const insertDocument = (target: CollectionTarget, doc: Json) =>
  documentsOn<Json>(target.connection, "insert_document", ["collection", target.collection], ["doc", doc], db(target));
export const updateDocuments = (target: CollectionTarget, query: Json, update: Json) =>
  documentsOn<Json>(target.connection, "update_documents", ["collection", target.collection], ["query", query], ["update", update], db(target));
export const deleteDocuments = (target: CollectionTarget, query: Json) =>
  documentsOn<Json>(target.connection, "delete_documents", ["collection", target.collection], ["query", query], db(target));
export const countDocuments = (target: CollectionTarget, query?: Json) =>
  on<number>(target.connection, "count_documents", ["collection", target.collection], ["query", query], db(target));
export const runAggregation = (target: CollectionTarget, pipeline: Json) =>
  documentsOn<Json[]>(target.connection, "run_aggregation", ["collection", target.collection], ["pipeline", pipeline], db(target));

// Indexes. Their requests carry no database name: they reach the
// connection's default database, and the type of their target says so.
export const listIndexes = (target: DefaultDbCollectionTarget) =>
  on<Json>(target.connection, "list_indexes", ["collection", target.collection]);
export const createIndex = (target: DefaultDbCollectionTarget, field: string) =>
  on<string>(target.connection, "create_index", ["collection", target.collection], ["field", field]);
export const createUniqueIndex = (target: DefaultDbCollectionTarget, field: string) =>
  on<string>(target.connection, "create_unique_index", ["collection", target.collection], ["field", field]);
export const createCompositeIndex = (target: DefaultDbCollectionTarget, fields: string[]) =>
  on<string>(target.connection, "create_composite_index", ["collection", target.collection], ["fields", fields]);
export const createTextIndex = (target: DefaultDbCollectionTarget, fields: string[]) =>
  on<string>(target.connection, "create_text_index", ["collection", target.collection], ["fields", fields]);
export const dropIndex = (target: DefaultDbCollectionTarget, index: string) =>
  on<string>(target.connection, "drop_index", ["collection", target.collection], ["index", index]);

// Raw commands and SQL
export const executeRawCommand = (conn: Connection, command: Json) =>
  documentsOn<Json>(conn, "execute_raw_command", ["command", command]);
/** A parameter as a statement takes it: a long integer read from a reply
 *  goes back as its decimal text, as one typed into a grid does. */
const sqlParam = (v: Json): Json => (v instanceof JsonNumber && /^-?\d{16,}$/.test(v.text) ? v.text : v);
export const runSql = (target: DbTarget, sql: string, params?: Json[]) =>
  sqlOn<Json>(target.connection, "run_sql", ["sql", sql], ["params", params?.map(sqlParam)], db(target));

// Gannet compiler
export const gannetDetect = (gannetPath?: string) => call<string | null>("gannet_detect", ["gannetPath", gannetPath]);
export const gannetCompile = (source: string, gannetPath?: string) =>
  call<string>("gannet_compile", ["source", source], ["gannetPath", gannetPath]);

// Files
export const readFileText = (path: string) => call<string>("read_file_text", ["path", path]);
export const readFileBase64 = (path: string) => call<string>("read_file_base64", ["path", path]);
export const writeFileBase64 = (path: string, base64Data: string) =>
  call<null>("write_file_base64", ["path", path], ["base64Data", base64Data]);

// Object storage, on the connection's server
export const listBuckets = (conn: Connection) => on<string[]>(conn, "list_buckets");
export const createBucket = (conn: Connection, name: string) => on<string>(conn, "create_bucket", ["name", name]);
export const deleteBucket = (conn: Connection, name: string) => on<string>(conn, "delete_bucket", ["name", name]);
export const listObjects = (conn: Connection, bucket: string, prefix?: string, limit?: number) =>
  on<Json[]>(conn, "list_objects", ["bucket", bucket], ["prefix", prefix], ["limit", limit]);
export const putObject = (
  conn: Connection,
  bucket: string,
  key: string,
  dataB64: string,
  contentType?: string,
  metadata?: Record<string, string>,
) =>
  on<Json>(
    conn,
    "put_object",
    ["bucket", bucket],
    ["key", key],
    ["dataB64", dataB64],
    ["contentType", contentType],
    ["metadata", metadata],
  );
export const getObject = (conn: Connection, bucket: string, key: string) =>
  on<Json>(conn, "get_object", ["bucket", bucket], ["key", key]);
export const deleteObject = (conn: Connection, bucket: string, key: string) =>
  on<string>(conn, "delete_object", ["bucket", bucket], ["key", key]);
export const searchObjects = (conn: Connection, query: string, bucket?: string, limit?: number) =>
  on<Json[]>(conn, "search_objects", ["query", query], ["bucket", bucket], ["limit", limit]);

// Marrow key-value server: its connection is apart from the database's.
/** Connects; the reply's detail (else host and port) names the connection. */
export const marrowConnect = (host: string, port: number) =>
  marrowConnections.open(
    () => call<Json>("marrow_connect", ["host", host], ["port", port]),
    (reply) => {
      const detail = isJsonObject(reply) ? reply.detail : undefined;
      return new MarrowConnection(typeof detail === "string" && detail !== "" ? detail : `${host}:${port}`);
    },
  );
export const marrowDisconnect = () => marrowConnections.close(() => call<null>("marrow_disconnect"));
/** The connection the backend holds (from an earlier visit of the view):
 *  the page's current one when it has the same detail, else a new one. When
 *  it holds none because a command's failure closed the last one, that
 *  connection, closed and lost for that failure (the page's own when it
 *  closed it, else one whose server is not known: the page was reloaded
 *  since); else null. */
export const marrowStatus = async (): Promise<MarrowConnection | null> => {
  const reply = await marrowConnections.query(() => call<Json>("marrow_status"));
  const connected = isJsonObject(reply) && reply.connected === true;
  const detail = connected && typeof reply.detail === "string" ? reply.detail : "";
  const held = marrowConnections.adopt(
    connected ? detail : null,
    (d) => new MarrowConnection(d),
    (c) => c.detail,
  );
  if (held === null && isJsonObject(reply) && typeof reply.lost === "string") return lostConnection(reply.lost);
  return held;
};
export const marrowScan = (conn: MarrowConnection, cursor: string, pattern: string) =>
  onMarrow<Json>(conn, "marrow_scan", ["cursor", cursor], ["pattern", pattern]);
/** `keyBase64`: the key's own bytes, when its name is not UTF-8 (the text
 *  then only names it for people); `offset` and `count`: one page of the
 *  value. */
export const marrowGet = (
  conn: MarrowConnection,
  key: string,
  options: { keyBase64?: string; offset?: number; count?: number } = {},
) =>
  onMarrow<Json>(conn, "marrow_get", ["key", key], ["key_base64", options.keyBase64], ["offset", options.offset], ["count", options.count]);
export const marrowDel = (conn: MarrowConnection, key: string, keyBase64?: string) =>
  onMarrow<Json>(conn, "marrow_del", ["key", key], ["key_base64", keyBase64]);
/** `argvBase64`: as long as `argv`; a base64 text there is that argument's
 *  bytes, in place of its text. */
export const marrowExec = (conn: MarrowConnection, argv: string[], argvBase64?: (string | null)[]) =>
  onMarrow<Json>(conn, "marrow_exec", ["args", argv], ["args_base64", argvBase64]);
