export { inDesktopWindow, invoke, listenEvent, installEventDispatcher, setTransport, type Args, type CallOptions, type Transport } from "./bridge";
export { getCurrentDb, setCurrentDb } from "./currentDb";
export * from "./commands";
export * from "./shell";
export { isJsonNumeric, isJsonObject, JsonNumber, readJson, sameNumber, writeJson } from "./replyJson";
