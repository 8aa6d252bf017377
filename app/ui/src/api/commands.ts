// One typed function per application command. Each builds its argument object
// in a fixed key order and leaves out every key whose value is absent; `db` is
// the database the caller names where it takes one (a view sending to the
// database its rows were read from), else the current database (absent while
// none is chosen).

import { invoke, type Args } from "./bridge";
import { getCurrentDb } from "./currentDb";
import type { JsonNumber } from "./replyJson";

/** A JSON value. An integer outside ±(2^53−1) read from a document is a
 *  bigint, another number whose text JavaScript's number would change ("2.0",
 *  "1.50") a JsonNumber (see replyJson.ts); the command client writes both
 *  back as JSON numbers with their texts. */
export type Json = null | boolean | number | bigint | JsonNumber | string | Json[] | { [key: string]: Json };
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
}

export interface DashboardStats {
  collections: CollectionStat[];
  total_docs: number;
  total_storage_bytes: number;
}

export interface FindParams {
  collection: string;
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

const db = (database?: string): [string, unknown] => ["db", database || getCurrentDb()];
const call = <T>(cmd: string, ...pairs: [string, unknown][]) => invoke<T>(cmd, args(...pairs));
/** A call whose reply carries documents: their long integers arrive as
 *  BigInts and other numbers JavaScript would write otherwise ("2.0") with
 *  their texts, so that they are shown and saved back unchanged. */
const documentCall = <T>(cmd: string, ...pairs: [string, unknown][]) =>
  invoke<T>(cmd, args(...pairs), { longIntegers: "bigint" });

// Connection
export const openEmbedded = (path: string) => call<ConnectionStatus>("open_embedded", ["path", path]);
export const connectRemote = (host: string, port: number, username?: string, password?: string) =>
  call<ConnectionStatus>("connect_remote", ["host", host], ["port", port], ["username", username], ["password", password]);
export const disconnect = () => call<null>("disconnect");

// Databases, collections, dashboard
export const getDashboardStats = () => call<DashboardStats>("get_dashboard_stats");
export const listDatabases = () => call<string[]>("list_databases");
export const createDatabase = (name: string) => call<string>("create_database", ["name", name]);
export const dropDatabase = (name: string) => call<string>("drop_database", ["name", name]);
export const listCollections = () => call<string[]>("list_collections", db());
export const createCollection = (name: string) => call<string>("create_collection", ["name", name], db());
export const dropCollection = (name: string, database?: string) =>
  call<string>("drop_collection", ["name", name], db(database));

// Documents and aggregation
export const findDocuments = (params: FindParams, database?: string) =>
  documentCall<Json[]>("find_documents", ["params", params], db(database));
export const insertDocument = (collection: string, doc: Json, database?: string) =>
  documentCall<Json>("insert_document", ["collection", collection], ["doc", doc], db(database));
export const updateDocuments = (collection: string, query: Json, update: Json, database?: string) =>
  documentCall<Json>("update_documents", ["collection", collection], ["query", query], ["update", update], db(database));
export const deleteDocuments = (collection: string, query: Json, database?: string) =>
  documentCall<Json>("delete_documents", ["collection", collection], ["query", query], db(database));
export const countDocuments = (collection: string, query?: Json, database?: string) =>
  call<number>("count_documents", ["collection", collection], ["query", query], db(database));
export const runAggregation = (collection: string, pipeline: Json) =>
  documentCall<Json[]>("run_aggregation", ["collection", collection], ["pipeline", pipeline], db());

// Indexes
export const listIndexes = (collection: string) => call<Json>("list_indexes", ["collection", collection]);
export const createIndex = (collection: string, field: string) =>
  call<string>("create_index", ["collection", collection], ["field", field]);
export const createUniqueIndex = (collection: string, field: string) =>
  call<string>("create_unique_index", ["collection", collection], ["field", field]);
export const createCompositeIndex = (collection: string, fields: string[]) =>
  call<string>("create_composite_index", ["collection", collection], ["fields", fields]);
export const createTextIndex = (collection: string, fields: string[]) =>
  call<string>("create_text_index", ["collection", collection], ["fields", fields]);
export const dropIndex = (collection: string, index: string) =>
  call<string>("drop_index", ["collection", collection], ["index", index]);

// Raw commands and SQL
export const executeRawCommand = (command: Json) => documentCall<Json>("execute_raw_command", ["command", command]);
/** Integers outside ±(2^53−1) in the reply (a BIGINT key, a last insert id)
 *  arrive as strings holding their decimal text, so that they are shown and
 *  sent back unrounded. */
export const runSql = (sql: string, params?: Json[], database?: string) =>
  invoke<Json>("run_sql", args(["sql", sql], ["params", params], ["db", database || getCurrentDb()]), { longIntegers: "text" });

// Gannet compiler
export const gannetDetect = (gannetPath?: string) => call<string | null>("gannet_detect", ["gannetPath", gannetPath]);
export const gannetCompile = (source: string, gannetPath?: string) =>
  call<string>("gannet_compile", ["source", source], ["gannetPath", gannetPath]);

// Files
export const readFileText = (path: string) => call<string>("read_file_text", ["path", path]);
export const readFileBase64 = (path: string) => call<string>("read_file_base64", ["path", path]);
export const writeFileBase64 = (path: string, base64Data: string) =>
  call<null>("write_file_base64", ["path", path], ["base64Data", base64Data]);

// Object storage
export const listBuckets = () => call<string[]>("list_buckets");
export const createBucket = (name: string) => call<string>("create_bucket", ["name", name]);
export const deleteBucket = (name: string) => call<string>("delete_bucket", ["name", name]);
export const listObjects = (bucket: string, prefix?: string, limit?: number) =>
  call<Json[]>("list_objects", ["bucket", bucket], ["prefix", prefix], ["limit", limit]);
export const putObject = (
  bucket: string,
  key: string,
  dataB64: string,
  contentType?: string,
  metadata?: Record<string, string>,
) =>
  call<Json>(
    "put_object",
    ["bucket", bucket],
    ["key", key],
    ["dataB64", dataB64],
    ["contentType", contentType],
    ["metadata", metadata],
  );
export const getObject = (bucket: string, key: string) => call<Json>("get_object", ["bucket", bucket], ["key", key]);
export const deleteObject = (bucket: string, key: string) =>
  call<string>("delete_object", ["bucket", bucket], ["key", key]);
export const searchObjects = (query: string, bucket?: string, limit?: number) =>
  call<Json[]>("search_objects", ["query", query], ["bucket", bucket], ["limit", limit]);

// Marrow key-value server
export const marrowConnect = (host: string, port: number) => call<Json>("marrow_connect", ["host", host], ["port", port]);
export const marrowDisconnect = () => call<null>("marrow_disconnect");
export const marrowStatus = () => call<Json>("marrow_status");
export const marrowScan = (cursor: string, pattern: string) =>
  call<Json>("marrow_scan", ["cursor", cursor], ["pattern", pattern]);
/** `keyBase64`: the key's own bytes, when its name is not UTF-8 (the text
 *  then only names it for people); `offset` and `count`: one page of the
 *  value. */
export const marrowGet = (key: string, options: { keyBase64?: string; offset?: number; count?: number } = {}) =>
  call<Json>("marrow_get", ["key", key], ["key_base64", options.keyBase64], ["offset", options.offset], ["count", options.count]);
export const marrowDel = (key: string, keyBase64?: string) => call<Json>("marrow_del", ["key", key], ["key_base64", keyBase64]);
/** `argvBase64`: as long as `argv`; a base64 text there is that argument's
 *  bytes, in place of its text. */
export const marrowExec = (argv: string[], argvBase64?: (string | null)[]) =>
  call<Json>("marrow_exec", ["args", argv], ["args_base64", argvBase64]);
